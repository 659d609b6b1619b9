// The data-set operations as the module reaches them through the host table: BY groups and
// read requests, record views, descriptors and attributes, failures issued as catalog-910
// messages, output data sets kept or dropped with the step, and format instances.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>
#include <algorithm>

#include "dataset/parser_access.h"
#include "qor/abi/text_service.h"
#include "qor/host/dataset_service.h"
#include "runtime_support.h"

namespace {

namespace op = qor::host::op;
// The message set expected of each issued message, here and in the pairs that message_ids returns
// further down.
constexpr int kCatalog = 910;

// Collects y group by group through the host table. Setting the BY variable comes first, then
// next_group moves to a group, begin starts a pass over it and read_next delivers its rows.
TEST(DataSetOps, ByGroupsThroughReadRequests) {
  dataset_test::TestRuntime runtime;
  void* ds = host_open_input_data_set("by_sorted");
  ASSERT_NE(ds, nullptr);
  // Variables are numbered from 1 in these calls, so 1 is the first column, and the 3 given to
  // row_value below is the third.
  ASSERT_TRUE(host_set_by_numbers(ds, {{1, false}}, false));  // g
  const auto next_group = runtime.op<op::host_next_by_group>();
  const auto begin = runtime.op<op::host_begin_pass>();
  const auto read_next = runtime.op<op::host_read_next>();
  const auto row_value = runtime.op<op::host_row_numeric_value>();
  std::vector<std::vector<double>> groups;
  // next_group returns 0 once no group is left, which ends the loop after the third group.
  while (next_group(ds) != 0) {
    // Two passes per group: the second must deliver the same rows from the group's start.
    std::vector<double> first;
    std::vector<double> second;
    for (auto* ys : {&first, &second}) {
      // Each pass needs its own begin call: the first one leaves the reader at the group's end,
      // and begin takes it back to the group's first row.
      ASSERT_EQ(begin(ds, 66, 0), 1);
      for (;;) {
        // A fresh zeroed request is used for each row, so its record is null unless read_next
        // fills it in. A null record is the end-of-group signal that leaves the inner loop.
        ReadRequest request{};
        request.reader = static_cast<DataSetReaderHeader*>(ds);
        read_next(&request);
        if (request.record == nullptr) break;
        double y = 0;
        ASSERT_EQ(row_value(request.record, 3, &y, nullptr), 0);
        ys->push_back(y);
      }
    }
    EXPECT_EQ(first, second);
    groups.push_back(first);
  }
  // The six rows fall into groups of 3, 1 and 2. The middle group of a single row shows that a
  // change of BY value right after a group's first row is seen.
  EXPECT_EQ(groups, (std::vector<std::vector<double>>{{10, 11, 12}, {13}, {14, 15}}));
  runtime.op<op::host_close_data_set>()(ds, 0);
  // The count covers open data sets of the whole host, so 0 also shows that the read requests and
  // passes above left nothing else open.
  EXPECT_EQ(host_open_data_set_count(), 0);
}

// Runs one open data set through variable lookup, the descriptor's binary layout, a two-variable
// record view and the attribute calls. The view has to be created, bound and finished before a row
// is fetched through it.
TEST(DataSetOps, ViewsDescriptorsAndAttributes) {
  dataset_test::TestRuntime runtime;
  void* ds = host_open_input_data_set("by_sorted");
  ASSERT_NE(ds, nullptr);
  std::uint32_t number = 0;
  // The name is passed with its length, here 4 with the three padding blanks counted, and the
  // lookup still finds the variable. A status other than 0 means not found.
  ASSERT_EQ(runtime.op<op::host_find_variable>()(ds, "Y   ", 4, &number, 0), 0);
  EXPECT_EQ(number, 3u);
  EXPECT_NE(runtime.op<op::host_find_variable>()(ds, "nope", 4, &number, 0), 0);

  // The caller's 160-byte record receives the address of the host's descriptor.
  unsigned char record[160] = {};
  runtime.op<op::host_variable_descriptor>()(ds, 2, reinterpret_cast<VariableDescriptor**>(record));
  const VariableDescriptor* d = nullptr;
  // The address is copied out as bytes, because an unsigned char array need not be aligned for a
  // pointer.
  std::memcpy(&d, record, sizeof d);
  ASSERT_NE(d, nullptr);
  std::int32_t type = 0;
  // The type is read at byte offset 48 and not through the struct member, so this line pins the
  // descriptor's layout. Moving the field breaks callers that rely on the offset, and this check
  // with them.
  std::memcpy(&type, reinterpret_cast<const char*>(d) + 48, sizeof type);
  EXPECT_EQ(type, kVariableCharacter);

  void* view = nullptr;
  // The view is created for two bindings. Together they fill a 12-byte record: variable 3 as a
  // stored double in bytes 0 to 7, and variable 1 as formatted text in bytes 8 to 11.
  ASSERT_EQ(runtime.op<op::host_create_record_view>()(ds, 2, &view), 0);
  ASSERT_EQ(runtime.op<op::host_bind_view_variable>()(view, 3, 0, 0, 8, kBindStored, 0, 0), 0);
  ASSERT_EQ(runtime.op<op::host_bind_view_variable>()(view, 1, 0, 8, 4, kBindFormatted, 0, 0), 0);
  ASSERT_EQ(runtime.op<op::host_finish_view>()(view), 0);
  // No BY variable is set in this test, yet a group has to be entered before rows can be
  // requested.
  ASSERT_NE(runtime.op<op::host_next_by_group>()(ds), 0);
  ReadRequest request{};
  request.reader = static_cast<DataSetReaderHeader*>(ds);
  // The fetch below takes only the view and a buffer, so the row it delivers is the one this
  // request has just moved to.
  ASSERT_EQ(runtime.op<op::host_request_next>()(&request), 1);
  char row[12];
  ASSERT_EQ(runtime.op<op::host_fetch_view_record>()(view, row), 0);
  double y = 0;
  std::memcpy(&y, row, 8);
  EXPECT_EQ(y, 10);
  // The formatted binding gives right-aligned text of exactly 4 bytes with no terminating NUL,
  // hence the explicit length.
  EXPECT_EQ(std::string(row + 8, 4), "   1");
  runtime.op<op::host_free_record_view>()(view);
  EXPECT_NE(runtime.op<op::host_fetch_view_record>()(view, row), 0);  // a freed view is refused

  std::int64_t observations = 0;
  ASSERT_EQ(runtime.op<op::host_data_set_attribute>()(ds, kAttributeObservations, &observations), 0);
  EXPECT_EQ(observations, 6);
  // The library name comes back as 8 blank-padded bytes without a NUL. The member name, by
  // contrast, carries its own length.
  char library[8];
  ASSERT_EQ(runtime.op<op::host_data_set_attribute>()(ds, kAttributeLibrary, library), 0);
  EXPECT_EQ(std::string(library, 8), "WORK    ");
  MemberNameAttribute member{};
  ASSERT_EQ(runtime.op<op::host_data_set_attribute>()(ds, kAttributeMember, &member), 0);
  EXPECT_EQ(std::string(member.text, static_cast<std::size_t>(member.length)), "by_sorted");
  std::int32_t count = 0;
  runtime.op<op::host_prepare_reread>()(ds, &count);
  EXPECT_EQ(count, 3);
}

// The block read of a record view against the one-row read through the same view: several
// threads read the rows of each BY group at once, in ranges of 1, 7 and 64 rows, and every record
// equals the one the one-row fetch gives; a range past the group's end is cut there, and a bad
// range, a record too small for the bindings or an unfinished view gets a negative status.
TEST(DataSetOps, ViewRowBlocksMatchTheOneRowReadFromSeveralThreads) {
  dataset_test::TestRuntime runtime;
  // The sizes put the cut at a group's end to the test. In blocks of 64, 700 rows end in a block
  // of 60 and 1299 rows in one of 19; in blocks of 7, 1299 rows end in one of 4. The group of one
  // row gives only the first thread work.
  const int sizes[] = {700, 1, 1299};
  std::string csv = "g,x,c\n";
  int row = 0;
  for (int g = 0; g < 3; ++g) {
    // row runs on across the groups while i starts again, so the same position in two groups holds
    // different values and a read from the wrong group shows.
    for (int i = 0; i < sizes[g]; ++i, ++row) {
      // Every 11th x is missing, the others are multiples of 0.5. The length of c runs from 0 to 5
      // letters, so empty texts and texts that fill the whole 5-byte binding both occur.
      csv += std::to_string(g + 1) + "," + (row % 11 == 0 ? std::string(".") : std::to_string(row * 0.5)) + "," +
             std::string(static_cast<std::size_t>(row % 6), static_cast<char>('a' + row % 26)) + "\n";
    }
  }
  runtime.scratch().write("blocks.csv", csv);
  void* ds = host_open_input_data_set("OUT.blocks");
  ASSERT_NE(ds, nullptr);
  ASSERT_TRUE(host_set_by_numbers(ds, {{1, false}}, false));
  void* view = nullptr;
  ASSERT_EQ(runtime.op<op::host_create_record_view>()(ds, 3, &view), 0);
  const auto bind = runtime.op<op::host_bind_view_variable>();
  const auto read_rows = runtime.op<op::host_read_view_rows>();
  // The bindings leave gaps on purpose: x takes bytes 8 to 15, c bytes 16 to 20 and the formatted
  // x bytes 21 to 29. Bytes 0 to 7, 30 and 31 belong to no variable.
  constexpr std::int64_t kRecord = 32;
  ASSERT_EQ(bind(view, 2, 0, 8, 8, kBindStored, 0, 0), 0);      // x
  ASSERT_EQ(bind(view, 3, 0, 16, 5, kBindStored, 0, 0), 0);     // c
  char unfinished[kRecord];
  // Two variables are bound at this point, but a view cannot be read before host_finish_view,
  // whatever has been bound to it.
  EXPECT_LT(read_rows(view, 0, 1, unfinished, kRecord), 0);
  ASSERT_EQ(bind(view, 2, 0, 21, 9, kBindFormatted, 0, 0), 0);  // x formatted
  ASSERT_EQ(runtime.op<op::host_finish_view>()(view), 0);
  for (int g = 0; g < 3; ++g) {
    ASSERT_NE(runtime.op<op::host_next_by_group>()(ds), 0) << g;
    std::int64_t rows = -1;
    // The attribute describes the current group, so it is asked for after next_by_group. The -1
    // set before makes sure that the call has written a count.
    ASSERT_EQ(runtime.op<op::host_data_set_attribute>()(ds, kAttributeGroupObservations, &rows), 0);
    ASSERT_EQ(rows, sizes[g]);
    // The one-row read, record by record.
    std::vector<char> expected(static_cast<std::size_t>(rows * kRecord), '\0');
    ASSERT_EQ(runtime.op<op::host_begin_pass>()(ds, 66, 0), 1);
    for (std::int64_t i = 0; i < rows; ++i) {
      ReadRequest request{};
      request.reader = static_cast<DataSetReaderHeader*>(ds);
      ASSERT_EQ(runtime.op<op::host_request_next>()(&request), 1);
      // Row i goes to offset i * 32, the same place the block read gives it, so the two buffers
      // can be compared as a whole.
      ASSERT_EQ(runtime.op<op::host_fetch_view_record>()(view, expected.data() + i * kRecord), 0);
    }
    for (const std::int64_t block : {1, 7, 64}) {
      std::vector<char> got(expected.size(), '\0');
      constexpr int kThreads = 4;
      std::vector<std::int64_t> failures(kThreads, 0);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // The blocks are dealt out in turn. With blocks of 64 and 700 rows, thread 2 starts at
        // rows 128, 384 and 640, and its last range holds only 60 rows. No two threads write the
        // same part of got, so the buffer needs no lock.
        threads.emplace_back([&, t] {
          for (std::int64_t first = t * block; first < rows; first += kThreads * block) {
            const std::int64_t want = std::min(block, rows - first);
            // The full block is asked for even where fewer rows remain, so the returned count has
            // to be the cut one. Each thread counts in its own element of failures, which is read
            // only after the joins.
            if (read_rows(view, first, block, got.data() + first * kRecord, kRecord) != want) ++failures[t];
          }
        });
      }
      for (std::thread& t : threads) t.join();
      EXPECT_EQ(failures, std::vector<std::int64_t>(kThreads, 0)) << "group " << g << ", block " << block;
      // The comparison is made inside EXPECT_TRUE, so a mismatch reports the group and block
      // without printing both buffers, which reach 41568 bytes for the largest group.
      EXPECT_TRUE(got == expected) << "group " << g << ", block " << block;
    }
    // The pass itself is left where it was: the one-row read is at the group's end.
    ReadRequest request{};
    request.reader = static_cast<DataSetReaderHeader*>(ds);
    EXPECT_EQ(runtime.op<op::host_request_next>()(&request), 0) << g;
    std::vector<char> tail(static_cast<std::size_t>(10 * kRecord));
    // A range that starts on the last row gives 1 of the 10 rows. One that starts just past it
    // gives 0, which is an empty read and not an error, while a negative start is refused.
    EXPECT_EQ(read_rows(view, rows - 1, 10, tail.data(), kRecord), 1) << g;
    EXPECT_EQ(std::memcmp(tail.data(), expected.data() + (rows - 1) * kRecord, kRecord), 0) << g;
    EXPECT_EQ(read_rows(view, rows, 10, tail.data(), kRecord), 0) << g;
    EXPECT_LT(read_rows(view, -1, 1, tail.data(), kRecord), 0) << g;
    EXPECT_LT(read_rows(view, 0, 1, tail.data(), 29), 0) << g;  // the formatted x ends at 30
    EXPECT_LT(read_rows(view, 0, 1, nullptr, kRecord), 0) << g;
  }
  runtime.op<op::host_free_record_view>()(view);
  std::vector<char> freed(kRecord);
  EXPECT_LT(read_rows(view, 0, 1, freed.data(), kRecord), 0);  // a freed view is refused
  runtime.op<op::host_close_data_set>()(ds, 0);
}

// Each failing call must issue exactly one message, with the expected number, severity and text.
// The runtime is made anew for each case, so messages of an earlier case cannot be counted.
TEST(DataSetOps, FailuresIssueTheirMessages) {
  // A case without a BY variable is expected to fail at the open. One with a BY variable must open
  // and then fail when the variable is set.
  struct Case { const char* what; const char* name; const char* by; int number; const char* text_part; };
  const Case cases[] = {
      {"name with a separator", "a/b", nullptr, 2, "\"a/b\" is not valid"},
      {"missing file", "nosuch", nullptr, 4, "nosuch does not exist"},
      {"unknown library", "nolib.x", nullptr, 3, "NOLIB is not assigned"},
      {"unsorted data", "by_unsorted", "g", 10, "observation 3 is out of order (BY variable g)"},
      {"unknown BY variable", "by_sorted", "zz", 11, "zz is not in data set by_sorted"},
  };
  for (const Case& c : cases) {
    dataset_test::TestRuntime runtime;
    void* ds = host_open_input_data_set(c.name);
    if (c.by != nullptr) {
      ASSERT_NE(ds, nullptr) << c.what;
      EXPECT_FALSE(host_set_by_variables(ds, {{c.by, false}}, false)) << c.what;
    } else {
      EXPECT_EQ(ds, nullptr) << c.what;
    }
    const auto& messages = host_issued_messages(runtime.rt());
    // This has to stop the test on a mismatch, because the lines below index the first message.
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_EQ(messages[0].message_set, kCatalog) << c.what;
    EXPECT_EQ(messages[0].number, c.number) << c.what;
    EXPECT_EQ(messages[0].severity, "ERROR") << c.what;
    EXPECT_NE(messages[0].text.find(c.text_part), std::string::npos) << c.what << ": " << messages[0].text;
    EXPECT_EQ(host_missing_text_count(runtime.rt()), 0);
  }
}

// Step bodies for the output tests (a procedure main takes no arguments).
dataset_test::TestRuntime* g_runtime = nullptr;
// Kept outside the step body so that a test can look at the handle after the step has ended, and
// so that a longer step body can go on using it.
void* g_output = nullptr;
// The status the step body reports through the host. The body itself returns 0 whatever this
// holds.
int g_end_status = 0;
const char* g_output_name = nullptr;

// Writes a data set with one numeric variable and two rows. It neither checks a status nor closes
// the output: keeping or dropping the file is left to the end of the step. The caller must set
// g_runtime, g_output_name and g_end_status before the step runs.
int write_two_rows() {
  DataSetRequest request{};
  host_fill_data_set_request(g_output_name, &request);
  g_output = nullptr;
  g_runtime->op<op::host_create_output_data_set>()(&request, 1, 1, &g_output);
  VariableDescriptor d;
  // Only the name is filled in afterwards, so everything else about the variable, its type
  // included, is what this call sets.
  g_runtime->op<op::host_init_variable_descriptor>()(&d);
  std::memcpy(d.name, "Pred", 4);
  d.name_length = 4;
  double value = 0;
  // The output is given the address of value, not its content. The loop below counts with that
  // same variable, so the two observations hold 1 and 2.
  g_runtime->op<op::host_add_output_variable>()(g_output, &d, 0, &value, 0, 0, 0);
  g_runtime->op<op::host_open_output_data_set>()(g_output);
  for (value = 1; value <= 2; ++value) g_runtime->op<op::host_write_observation>()(g_output, 0);
  g_runtime->op<op::host_set_step_status>()(g_end_status, 0);
  return 0;
}

// Statuses 0 and 108 keep the output and 1012 drops it, although the step body does the same work
// each time. Only the status set at its end differs.
TEST(DataSetOps, OutputsAreKeptOnlyWhenTheStepSucceeds) {
  struct Case { const char* what; int end_status; bool kept; };
  const Case cases[] = {{"step ends with 0", 0, true}, {"warning status", 108, true}, {"step fails", 1012, false}};
  for (const Case& c : cases) {
    dataset_test::TestRuntime runtime;
    g_runtime = &runtime;
    g_end_status = c.end_status;
    g_output_name = "OUT.res";
    const StepResult result = host_run_step(runtime.rt(), HostStep{"TOVARIN", "", 1, {}}, &write_two_rows);
    EXPECT_EQ(result.status, c.end_status) << c.what;
    const auto path = runtime.scratch().path() / "res.csv";
    EXPECT_EQ(std::filesystem::exists(path), c.kept) << c.what;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(runtime.scratch().path())) files += entry.is_regular_file();
    // A kept output consists of two files, the CSV file and its schema file. A dropped one leaves
    // the folder empty.
    EXPECT_EQ(files, c.kept ? 2u : 0u) << c.what;  // no temporary file left behind
    EXPECT_EQ(host_open_data_set_count(), 0);
  }
  // runtime is a local of the loop body and is gone by now, so the pointer to it is cleared.
  g_runtime = nullptr;
}

// Opening the data set inside the step makes it an input of that step, which is what the output of
// the same name then collides with. The handle itself is not needed.
int write_over_the_input() {
  host_open_input_data_set("by_sorted");
  return write_two_rows();
}

TEST(DataSetOps, OutputOverAnOpenInputEndsTheStep) {
  dataset_test::TestRuntime runtime;
  g_runtime = &runtime;
  g_end_status = 0;
  g_output_name = "by_sorted";
  // The time stamp of the shared fixture is compared before and after, since replacing it would
  // also spoil the other tests that read by_sorted.
  const auto before = std::filesystem::last_write_time(dataset_test::fixtures() / "by_sorted.csv");
  const StepResult result = host_run_step(runtime.rt(), HostStep{"TOVARIN", "", 1, {}}, &write_over_the_input);
  // Here the host itself ends the step. A refused second open, tested further down, gives the same
  // status 1012 but lets the step body run to its end.
  EXPECT_TRUE(result.ended_by_host);
  EXPECT_EQ(result.status, 1012);
  // write_two_rows sets the handle to null before it creates the output, so a non-null handle
  // shows that the create call stored one before the step was ended.
  EXPECT_NE(g_output, nullptr);
  EXPECT_EQ(runtime.message_ids(), (std::vector<std::pair<int, int>>{{kCatalog, 12}}));
  EXPECT_EQ(std::filesystem::last_write_time(dataset_test::fixtures() / "by_sorted.csv"), before);
  g_runtime = nullptr;
}

TEST(DataSetOps, FormatInstancesFormatAndAreReleasedOnce) {
  dataset_test::TestRuntime runtime;
  void* ds = host_open_input_data_set("declared");
  ASSERT_NE(ds, nullptr);
  const std::uint32_t amount = 2;
  const auto create = runtime.op<op::host_create_formatters>();
  const auto release = runtime.op<op::host_release_formatter>();
  // Two instances are created for the same variable, as two threads would do. They are separate
  // objects, but the descriptor has room for only one of them.
  FormatInstance* a = create(nullptr, 20, ds, 70, &amount, 1, 0, nullptr);
  FormatInstance* b = create(nullptr, 20, ds, 70, &amount, 1, 0, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  VariableDescriptor* d = nullptr;
  runtime.op<op::host_variable_descriptor>()(ds, amount, &d);
  EXPECT_EQ(d->format_instance, b);  // the last thread's instance
  char out[8];
  // The return value is the number of bytes written, here the whole width of 8. The text has no
  // NUL, and its two decimals come from the format declared for the variable.
  ASSERT_EQ(a->format_number(a, 12.5, 8, out, sizeof out), 8);
  EXPECT_EQ(std::string(out, 8), "   12.50");
  // The thread's copy and the descriptor's copy of b are both released: b goes once.
  release(nullptr, b, nullptr, nullptr);
  release(nullptr, static_cast<FormatInstance*>(d->format_instance), nullptr, nullptr);
  EXPECT_EQ(d->format_instance, nullptr);
  release(nullptr, a, nullptr, nullptr);
  // A variable number that the data set does not have gives no instance.
  const std::uint32_t no_variable = 9;
  EXPECT_EQ(create(nullptr, 20, ds, 70, &no_variable, 1, 0, nullptr), nullptr);
}

}  // namespace

namespace {

// Checks that the service counts characters and not bytes, and that a prefix of two characters
// ends on a character boundary.
TEST(TextService, CountsAndCutsUtf8Characters) {
  dataset_test::TestRuntime runtime;
  HostKernel* kernel = host_interface(runtime.rt())->kernel;
  auto* nls = static_cast<HostNlsObject*>(kernel->nls_object);
  ASSERT_NE(nls, nullptr);
  HostNlsInfo info{};
  ASSERT_EQ(nls->describe_encoding(nls, 1, &info), 0);
  EXPECT_EQ(info.bytes_per_character, 4);
  HostTextService* service = nullptr;
  ASSERT_EQ(nls->create_text_service(nls, 1, 0, &service), 0);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->mode, 0);

  // first_two_bytes is the byte length of the first two characters. For h followed by é that is 1
  // + 2 = 3; for the empty text it is 0.
  struct Case { const char* text; int characters; std::int64_t first_two_bytes; };
  const Case cases[] = {
      {"abc", 3, 2},
      {"h\xC3\xA9llo", 5, 3},          // é: 2 bytes
      {"\xE2\x82\xAC\xE2\x82\xAC", 2, 6},  // two euro signs: 3 bytes each
      {"\xF0\x9F\x99\x82x", 2, 5},     // a 4-byte character, then x
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    const auto length = static_cast<std::int64_t>(std::strlen(c.text));
    // Starting at -1 tells a count of 0 that was written for the empty text from one that was
    // never written.
    std::int32_t count = -1;
    ASSERT_EQ(service->count_characters(service, c.text, length, &count, 0, 0), 0) << c.text;
    EXPECT_EQ(count, c.characters) << c.text;
    HostTextRequest request{};
    request.text = c.text;
    request.byte_length = length;
    request.byte_length_again = length;
    EXPECT_EQ(service->prefix_bytes(service, &request, 2, 0), c.first_two_bytes) << c.text;
  }
  service->release(service);

  // Format pools read the session encoding from this configuration key.
  const char16_t key[] = u"ZQNLS.OBX_SESSION_CEI";
  std::int64_t encoding = 0;
  std::int64_t size = 8;
  // 21 is the number of characters in the key without its terminator, and size gives the 8 bytes
  // of room in encoding.
  ASSERT_EQ(kernel->config_value(kernel, key, 21, 3, &encoding, &size), 0);
  EXPECT_EQ(encoding, host_interface(runtime.rt())->national_language->encoding);
}

}  // namespace

namespace {

int write_then_fail_to_open_again() {
  write_two_rows();
  // A second open of the same output is refused: the step goes on, but fails.
  g_runtime->op<op::host_open_output_data_set>()(g_output);
  return 0;
}

// The step body returns 0 and sets status 0, but the refused open outweighs both: the step ends
// with 1012 and the two rows already written are dropped.
TEST(DataSetOps, AFailedOutputOperationFailsTheStepAndDropsTheOutput) {
  dataset_test::TestRuntime runtime;
  g_runtime = &runtime;
  g_end_status = 0;
  g_output_name = "OUT.res";
  const StepResult result = host_run_step(runtime.rt(), HostStep{"TOVARIN", "", 1, {}}, &write_then_fail_to_open_again);
  EXPECT_FALSE(result.ended_by_host);
  EXPECT_EQ(result.status, 1012);
  EXPECT_EQ(runtime.message_ids(), (std::vector<std::pair<int, int>>{{kCatalog, 18}}));
  EXPECT_FALSE(std::filesystem::exists(runtime.scratch().path() / "res.csv"));
  g_runtime = nullptr;
}

}  // namespace

namespace {

namespace qd = qor::host::dataset;

// An input name gives an open data set, while an output name gives a DataSetRequest that only
// names the data set to be created. A refused name gives null and one message.
TEST(ParserAccess, DataSetsNamedInStatements) {
  dataset_test::TestRuntime runtime;
  void* input = qd::parser_open_data_set(runtime.rt(), "types", "", qd::kDirectionInput);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(qd::parser_variable_count(input), 5);
  // Here variables are counted from 0, unlike in the host table calls. The data set has 5 of them,
  // so index 5 is past the end and gives an empty name.
  EXPECT_EQ(qd::parser_variable_name(input, 1), "name");
  EXPECT_FALSE(qd::parser_variable_is_numeric(input, 1));
  EXPECT_TRUE(qd::parser_variable_is_numeric(input, 3));
  EXPECT_EQ(qd::parser_variable_name(input, 5), "");

  auto* output = static_cast<DataSetRequest*>(qd::parser_open_data_set(runtime.rt(), "out.Pred", "", qd::kDirectionOutput));
  ASSERT_NE(output, nullptr);
  // The library name is put in upper case, while the member keeps its spelling.
  EXPECT_STREQ(output->library, "OUT");
  EXPECT_STREQ(output->member, "Pred");
  EXPECT_EQ(qd::parser_variable_count(output), 0);
  auto* fallback = static_cast<DataSetRequest*>(qd::parser_default_data_set(runtime.rt(), qd::kDirectionOutput));
  ASSERT_NE(fallback, nullptr);
  EXPECT_STREQ(fallback->member, "DATA1");
  // There is no default input. Asking for one gives null without a message, as the exact list at
  // the end shows.
  EXPECT_EQ(qd::parser_default_data_set(runtime.rt(), qd::kDirectionInput), nullptr);

  EXPECT_EQ(qd::parser_open_data_set(runtime.rt(), "types", "(where=(x>1))", qd::kDirectionInput), nullptr);
  EXPECT_EQ(qd::parser_open_data_set(runtime.rt(), "../x", "", qd::kDirectionOutput), nullptr);
  // An output over the input being read is refused while the statement is read, under any
  // of its names.
  EXPECT_EQ(qd::parser_open_data_set(runtime.rt(), "TYPES", "", qd::kDirectionOutput), nullptr);
  EXPECT_EQ(qd::parser_open_data_set(runtime.rt(), "work.types", "", qd::kDirectionOutput), nullptr);
  // One message for each refused open, in the order of the calls: the option text, the bad name,
  // then the two spellings of the open input.
  EXPECT_EQ(runtime.message_ids(), (std::vector<std::pair<int, int>>{
                                       {kCatalog, 21}, {kCatalog, 1}, {kCatalog, 12}, {kCatalog, 12}}));
}

}  // namespace
