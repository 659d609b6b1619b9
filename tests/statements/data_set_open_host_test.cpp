// The readers' data-set services inside a stand-in host: a named secondary input opened through
// the host's open operation, with names matched without regard to case (the exact file
// first, else the one file that differs only in case; two such files are refused; the input
// data set itself is refused), and the number of variables of the input data set from the
// reread preparation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/module_globals.h"
#include "parse/effects/parse_services.h"
#include "qor/host/dataset_service.h"
#include "qor/host/host.h"

namespace {

namespace fs = std::filesystem;

class ReaderDataSets : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor_reader_sets_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    write("trial.csv", "y,a,b,x\n1,1,2,0.5\n");
    write("parms.csv", "Estimate\n1\n2\n");
    write("Mixed.csv", "CovP1,CovP2\n1,2\n");
    write("dup.csv", "Estimate\n1\n");
    write("DUP.csv", "Estimate\n2\n");
    write("Exact.csv", "Estimate\n3\n");
    write("EXACT.csv", "Estimate\n4\n");
    HostConfig config;
    config.data_dir = dir_.string();
    config.log = &log_;
    config.out = &out_;
    std::string error;
    rt_ = host_create_runtime(config, &error);
    ASSERT_NE(rt_, nullptr) << error;
    install_module_globals(host_interface(rt_), &module_handle_);
    input_ = host_open_input_data_set("trial");
    ASSERT_NE(input_, nullptr);
  }
  void TearDown() override {
    install_module_globals(nullptr, nullptr);
    host_destroy_runtime(rt_);
    fs::remove_all(dir_);
  }

  void write(const char* name, const char* text) { std::ofstream(dir_ / name) << text; }

  std::string message_ids() const {
    std::string out;
    for (const IssuedMessage& m : host_issued_messages(rt_)) {
      if (!out.empty()) out += " ";
      out += std::to_string(m.message_set) + "/" + std::to_string(m.number);
    }
    return out;
  }

  fs::path dir_;
  std::ostringstream log_, out_;
  int module_handle_ = 0;
  HostRuntime* rt_ = nullptr;
  void* input_ = nullptr;
};

TEST_F(ReaderDataSets, OpensANamedInputWithoutRegardToCase) {
  struct Case {
    const char* name;
    bool opened;
    const char* messages;
    int variables;  // of the opened data set
  };
  const Case cases[] = {
      {"parms", true, "", 1},
      {"PARMS", true, "", 1},       // the one file that differs only in case
      {"mixed", true, "", 2},
      {"Exact", true, "", 1},       // the exact file wins over EXACT.csv
      {"Dup", false, "910/23", 0},  // dup.csv and DUP.csv: no one member to choose
      {"nothere", false, "910/4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_clear_messages(rt_);
    DataSetRequest request;
    std::memset(&request, 0, sizeof request);
    ASSERT_TRUE(host_fill_data_set_request(c.name, &request));
    const std::int32_t result = parse_services().open_data_set(input_, &request);
    EXPECT_EQ(result == 0, c.opened);
    EXPECT_EQ(request.data_set != nullptr, c.opened);
    EXPECT_EQ(message_ids(), c.messages);
    if (c.opened) {
      std::int32_t count = 0;
      parse_services().prepare_reread(request.data_set, &count);
      EXPECT_EQ(count, c.variables);
    }
  }
}

// The input data set itself, however it is named, is not opened a second time: the open says
// so and writes nothing (the reader names the option in its own message).
TEST_F(ReaderDataSets, RefusesTheInputDataSetItself) {
  for (const char* name : {"trial", "TRIAL", "work.trial"}) {
    SCOPED_TRACE(name);
    host_clear_messages(rt_);
    DataSetRequest request;
    std::memset(&request, 0, sizeof request);
    ASSERT_TRUE(host_fill_data_set_request(name, &request));
    const int open_before = host_open_data_set_count();
    EXPECT_EQ(parse_services().open_data_set(input_, &request), kOpenNamesTheInput);
    EXPECT_EQ(request.data_set, nullptr);
    EXPECT_EQ(message_ids(), "");
    EXPECT_EQ(host_open_data_set_count(), open_before);
  }
}

TEST_F(ReaderDataSets, CountsTheInputVariablesForAReread) {
  std::int32_t count = 0;
  parse_services().prepare_reread(input_, &count);
  EXPECT_EQ(count, 4);
}

}  // namespace
