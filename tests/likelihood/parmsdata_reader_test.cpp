// Inside a stand-in host: PARMSDATA= read in either form ("Estimate" wins over "Est", CovP one
// point per record), the search over the records with its messages for short ends (95, 96),
// the BLUP road's all-missing data (97) and no point (89), and the objective's LOGNOTE traces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

#include "host/module_globals.h"
#include "state/proc_state.h"
#include "estimate/parms_grid.h"
#include "estimate/reml_objective.h"
#include "estimate/parmsdata_reader.h"
#include "host/host_ops.h"
#include "layout_fixtures.h"
#include "qor/abi/missing_value.h"
#include "parse/statements/statement_records.h"
#include "qor/host/dataset_service.h"
#include "qor/host/host.h"

namespace {

class LikelihoodHost : public ::testing::Test {
 protected:
  void SetUp() override {
    HostConfig config;
    config.data_dir = std::string(QOR_SOURCE_DIR) + "/tests/likelihood/data";
    config.log = &log_;
    config.out = &out_;
    std::string error;
    rt_ = host_create_runtime(config, &error);
    ASSERT_NE(rt_, nullptr) << error;
    install_module_globals(host_interface(rt_), &module_handle_);
    std::memset(state_.get(), 0, sizeof(ProcState));
    state_->options.input_data_set = host_open_input_data_set("oneway");
    ASSERT_NE(state_->options.input_data_set, nullptr);
  }
  void TearDown() override { host_destroy_runtime(rt_); }

  bool issued(int number) const {
    for (const IssuedMessage& m : host_issued_messages(rt_))
      if (m.message_set == 856 && m.number == number) return true;
    return false;
  }

  std::ostringstream log_, out_;
  int module_handle_ = 0;
  HostRuntime* rt_ = nullptr;
  std::unique_ptr<ProcState> state_ = std::make_unique<ProcState>();
};

TEST_F(LikelihoodHost, ReadsEitherFormIntoRecords) {
  const double m = missing_value();
  struct Case {
    const char* data_set;
    std::int32_t count;
    bool single;
    std::vector<std::vector<double>> records;
  };
  const Case cases[] = {
      {"parms_est", 2, true, {{0.5}, {1.5}, {2}, {1}}},
      {"parms_covp", 2, false, {{0.5, 1.5}, {2, 1}, {3, m}}},
      {"parms_both", 2, true, {{4}, {5}}},  // "Estimate" wins over "Est"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_set);
    void* ds = host_open_input_data_set(c.data_set);
    ASSERT_NE(ds, nullptr);
    // The stand-in reads a data set only inside a current group; a real prepared data set is
    // one group from its first record.
    ASSERT_EQ(host_next_by_group(ds), 1);
    ParmsDataRecords read;
    ASSERT_EQ(read_parmsdata_records(ds, c.count, &read), 0);
    EXPECT_EQ(read.single_form, c.single);
    ASSERT_EQ(read.records.size(), c.records.size());
    for (std::size_t r = 0; r < c.records.size(); ++r) {
      ASSERT_EQ(read.records[r].size(), c.records[r].size());
      for (std::size_t k = 0; k < c.records[r].size(); ++k) {
        if (is_missing(c.records[r][k])) {
          EXPECT_TRUE(is_missing(read.records[r][k]));
        } else {
          EXPECT_EQ(read.records[r][k], c.records[r][k]);
        }
      }
    }
  }
}

TEST_F(LikelihoodHost, ShortEndsAndMissingPointsEndTheGroup) {
  const CovParameterLayout two = layout_of({term_request(kCovVc, {2})});
  const CovParameterLayout three = layout_of({term_request(kCovVc, {2}), term_request(kCovVc, {3})});
  struct Case {
    const char* name;
    const CovParameterLayout* layout;
    std::vector<std::vector<double>> records;
    bool single, blup;
    int message;
  };
  const double m = missing_value();
  const Case cases[] = {
      {"Est, U=3, four records", &three, {{1}, {2}, {3}, {4}}, true, false, 96},
      {"Estimate, U=2, three records", &two, {{1}, {2}, {3}}, true, false, 95},
      {"BLUP, every point missing", &two, {{1, m}, {m, 2}}, false, true, 97},
      {"empty data set", &two, {}, false, false, 89},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->options.blup = c.blup ? 1 : 0;
    EXPECT_EQ(search_parms_records(state_->fit_context(), *c.layout, true, c.records, c.single), 1);
    EXPECT_TRUE(issued(c.message));
  }
}

// A PARMSDATA= data set that could not be opened when PARMS was read (reported then) leaves
// nothing to search: the group ends rather than start from other values, also when the
// statement lists values of its own.
TEST_F(LikelihoodHost, UnopenedParmsDataEndsTheGroup) {
  const CovParameterLayout two = layout_of({term_request(kCovVc, {2})});
  DataSetRequest request{};
  const double values[] = {1, 2};
  ParmsStatement parms{};
  parms.single_group = 1;
  parms.values = values;
  parms.value_count = 2;
  parms.parameter_count = 2;
  parms.data_set = &request;
  state_->options.parms = &parms;
  EXPECT_EQ(search_parms_grid(state_->fit_context(), two, true, GridNeighbours{}), 1);
  EXPECT_EQ(state_->results.fit_sums.minus2_loglik, 0.0);
  EXPECT_FALSE(issued(91));  // nothing is read from the request
}

}  // namespace

namespace {

// The LOGNOTE trace of an evaluation: none when log|C| is missing, 803 outside the optimizer,
// 806 while it runs.
TEST_F(LikelihoodHost, ObjectiveTraceUnderLognote) {
  ParameterBlock block{};
  state_->options.lognote = 1;
  state_->options.singres = 1.110223024625157e-12;
  state_->work.residual_scale = 1;
  state_->results.residual_variance = 2.0;
  state_->results.obs_used = 10;
  state_->work.rank_r = 10;
  state_->results.rank_x = 1;
  state_->results.rank_c = 3;
  state_->results.fit_sums.y_p_y = 18.0;

  state_->results.fit_sums.logdet_c = missing_value();
  compute_objective(state_->fit_context());
  EXPECT_TRUE(is_missing(state_->results.fit_sums.minus2_loglik));
  EXPECT_FALSE(issued(803));
  EXPECT_FALSE(issued(806));

  state_->results.fit_sums.logdet_c = 1.0;
  compute_objective(state_->fit_context());
  EXPECT_TRUE(issued(803));
  EXPECT_FALSE(issued(806));

  block.running = 1;
  block.shown_iteration = 4;
  state_->work.parameter_block = &block;
  compute_objective(state_->fit_context());
  EXPECT_TRUE(issued(806));
  EXPECT_FALSE(std::isnan(state_->results.fit_sums.minus2_loglik));
}

}  // namespace
