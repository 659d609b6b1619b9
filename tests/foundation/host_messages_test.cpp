// Messages: catalog texts with printf-style arguments, the host's directives ("%*s" bounded
// by its length, "%Nz" indent, "%n" new line), buffers filled within their capacity, user
// text never taken as a format, and a missing text reported with its catalog and number.
#include <gtest/gtest.h>

#include <cstring>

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
