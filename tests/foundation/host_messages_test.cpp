// Messages: catalog texts with printf-style arguments, the host's directives ("%*s" bounded
// by its length, "%Nz" indent, "%n" new line), buffers filled within their capacity, user
// text never taken as a format, and a missing text reported with its catalog and number.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_ops.h"
#include "host_fixture.h"

namespace {

class Messages : public HostFixture {};

struct FormatCase {
  const char* name;
  std::string (*format)();
  const char* expected;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

const FormatCase kFormats[] = {
    {"integers_and_doubles",
     [] {
       char b[64];
       int n = host_format_text(b, sizeof b, "%d|%5.2f|%lld|%x", -3, 2.5, 1LL << 40, 255u);
       return std::string(b, static_cast<std::size_t>(n));
     },
     "-3| 2.50|1099511627776|ff"},
    {"length_bounded_text",
     [] {
       char b[64];
       int n = host_format_text(b, sizeof b, "[%*s]", 3, "ABCDEF");  // not NUL-terminated at 3
       return std::string(b, static_cast<std::size_t>(n));
     },
     "[ABC]"},
    {"length_bounded_short_text_padded",
     [] {
       char b[64];
       int n = host_format_text(b, sizeof b, "[%*s]", 4, "AB");
       return std::string(b, static_cast<std::size_t>(n));
     },
     "[AB  ]"},
    {"indent_directive",
     [] {
       char b[64];
       int n = host_format_text(b, sizeof b, "%3zX");
       return std::string(b, static_cast<std::size_t>(n));
     },
     "   X"},
    {"user_text_is_not_a_format",
     [] {
       char b[64];
       int n = host_format_text(b, sizeof b, "%s", "%s%n%d");
       return std::string(b, static_cast<std::size_t>(n));
     },
     "%s%n%d"},
    {"capacity_bounds_the_copy",
     [] {
       char b[8];
       std::memset(b, '#', sizeof b);
       int n = host_format_text(b, 4, "%s", "abcdefgh");
       return std::to_string(n) + std::string(b, 5);
     },
     "4abcd#"},
    {"catalog_message_formatted",
     [] {
       char b[128];
       int n = host_format_message(b, sizeof b, 1, 1, 12, 34);
       return std::string(b, static_cast<std::size_t>(n));
     },
     "Uncalled host slot 12/34: the host does not provide this operation."},
};

class Formatting : public Messages, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Formatting, FormatsAsTheHostDoes) { EXPECT_EQ(GetParam().format(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, Formatting, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Messages, IssuedMessageGoesToTheLogWithItsSeverity) {
  host_issue_message(856, 27);
  EXPECT_NE(log.str().find("NOTE: Only one usable observation"), std::string::npos) << log.str();
  ASSERT_EQ(host_issued_messages(rt).size(), 1u);
  EXPECT_EQ(host_issued_messages(rt)[0].severity, "NOTE");
}

TEST_F(Messages, MissingTextPrintsCatalogAndNumberAndIsCounted) {
  host_issue_message(856, 9999, 1, 2);
  EXPECT_NE(log.str().find("856/9999"), std::string::npos) << log.str();
  EXPECT_EQ(host_missing_text_count(rt), 1);
  const char* text = nullptr;
  std::int32_t length = 0;
  EXPECT_LT(host_message_text(856, 9999, &text, &length), 0);
  host_clear_messages(rt);  // the fixture fails a test that leaves a missing text behind
}

TEST_F(Messages, MessageTextGivesTheRawTextAndLength) {
  const char* text = nullptr;
  std::int32_t length = 0;
  ASSERT_EQ(host_message_text(856, 10, &text, &length), 0);
  EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), "No usable observations: the BY group is not fitted.");
}

// A plain log line is a note of the step: logged with its prefix (without the indent of its
// format) and kept with the step's messages; a line that carries its own prefix keeps it.
TEST_F(Messages, DiagnosticNoteAndLogLine) {
  host_diagnostic_note("pivot %d failed", 7);
  host_log_line("%3zplain %s", "line");
  host_log_line("%s", "WARNING: own prefix");
  EXPECT_NE(log.str().find("ERROR: Internal diagnostic: pivot 7 failed"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("\nNOTE: plain line\nWARNING: own prefix\n"), std::string::npos) << log.str();
  const auto& messages = host_issued_messages(rt);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].severity, "NOTE");
  EXPECT_EQ(messages[1].text, "plain line");
  EXPECT_EQ(messages[2].severity, "WARNING");
  EXPECT_EQ(messages[2].text, "own prefix");
}

TEST_F(Messages, TraceLineIsBuiltAndEnded) {
  host_trace_string(0, "SEM");
  host_trace_text(0, "effect", 6, 5);
  host_trace_integer(0, 42, 5, -1);
  host_trace_end_line(0);
  host_trace_printf(0, "x=%d%n", 3);
  EXPECT_NE(log.str().find("TRACE: SEM  effect   42\n"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("TRACE: x=3\n"), std::string::npos) << log.str();
}

}  // namespace

namespace {

// Every row of every area's catalog file is well-formed and defined once.
TEST(Catalog, EveryRowIsSound) {
  for (const std::string& problem : host_catalog_problems()) ADD_FAILURE() << problem;
}

}  // namespace

namespace {

// Every ERROR of every catalog, issued in a step that then ends normally, leaves a failing
// step status: a step that wrote an ERROR line never ends with status 0. Each message gets
// arguments of the types its directives read.
enum class ArgumentKind { kText, kCutText, kInt, kDouble, kLongLong, kUnsigned };

std::vector<ArgumentKind> argument_kinds(std::string_view text) {
  std::vector<ArgumentKind> kinds;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '%') {
      i = j;
      continue;
    }
    bool star = false;
    while (j < text.size() && std::strchr("-0123456789.*", text[j]) != nullptr) star = star || text[j++] == '*';
    int longs = 0;
    while (j < text.size() && text[j] == 'l') ++longs, ++j;
    if (j >= text.size()) break;
    const char c = text[j];
    if (c == 's') {
      kinds.push_back(star ? ArgumentKind::kCutText : ArgumentKind::kText);
    } else if (c == 'g' || c == 'f' || c == 'e') {
      kinds.push_back(ArgumentKind::kDouble);
    } else if (c == 'X' || c == 'x' || c == 'u') {
      kinds.push_back(longs > 0 ? ArgumentKind::kLongLong : ArgumentKind::kUnsigned);
    } else if (c == 'd' || c == 'i') {
      kinds.push_back(longs > 0 ? ArgumentKind::kLongLong : ArgumentKind::kInt);
    }
    i = j;
  }
  return kinds;
}

struct ErrorEntry {
  int message_set;
  int number;
  std::vector<ArgumentKind> kinds;
};

ErrorEntry g_issued_error;

// Issues g_issued_error with arguments of its kinds, appended one at a time.
template <int Left, typename... A>
void issue_with(std::size_t at, A... args) {
  if constexpr (Left == 0) {
    host_issue_message(g_issued_error.message_set, g_issued_error.number, args...);
  } else {
    if (at == g_issued_error.kinds.size()) {
      host_issue_message(g_issued_error.message_set, g_issued_error.number, args...);
      return;
    }
    switch (g_issued_error.kinds[at]) {
      case ArgumentKind::kText: return issue_with<Left - 1>(at + 1, args..., "x");
      case ArgumentKind::kCutText: return issue_with<Left - 1>(at + 1, args..., 1, "x");
      case ArgumentKind::kInt: return issue_with<Left - 1>(at + 1, args..., 1);
      case ArgumentKind::kDouble: return issue_with<Left - 1>(at + 1, args..., 1.5);
      case ArgumentKind::kLongLong: return issue_with<Left - 1>(at + 1, args..., 1LL);
      case ArgumentKind::kUnsigned: return issue_with<Left - 1>(at + 1, args..., 1u);
    }
  }
}

TEST_F(Messages, EveryErrorOfEveryCatalogFailsItsStep) {
  std::vector<ErrorEntry> errors;
  const std::filesystem::path folder = std::filesystem::path(QOR_SOURCE_DIR) / "platform/host/catalog";
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    if (file.path().extension() != ".tsv") continue;
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> fields;
      for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      // A name before the severity (kTooLarge) is the procedure's name of the message.
      if (fields.size() > 2 && fields[2].size() > 1 && fields[2][0] == 'k') fields.erase(fields.begin() + 2);
      if (fields.size() < 4 || fields[2] != "ERROR") continue;
      errors.push_back({std::stoi(fields[0]), std::stoi(fields[1]), argument_kinds(fields[3])});
    }
  }
  ASSERT_GT(errors.size(), 150u);
  for (const ErrorEntry& e : errors) {
    ASSERT_LE(e.kinds.size(), 4u) << e.message_set << "/" << e.number;
    g_issued_error = e;
    host_clear_messages(rt);
    const StepResult result = run_step([] {
      issue_with<4>(0);
      return 0;
    });
    ASSERT_EQ(host_issued_messages(rt).size(), 1u) << e.message_set << "/" << e.number;
    EXPECT_EQ(host_issued_messages(rt)[0].severity, "ERROR") << e.message_set << "/" << e.number;
    EXPECT_NE(result.status, 0) << e.message_set << "/" << e.number << ": " << host_issued_messages(rt)[0].text;
  }
  // And a line the module formats itself with the ERROR prefix.
  host_clear_messages(rt);
  EXPECT_NE(run_step([] {
              host_log_line("%s", "ERROR: own prefix");
              return 0;
            }).status,
            0);
  // A step without an ERROR keeps status 0.
  host_clear_messages(rt);
  EXPECT_EQ(run_step([] {
              host_issue_message(856, 27);
              return 0;
            }).status,
            0);
}

}  // namespace
