// A levelization context over a CSV fixture in a live stand-in host: opens the data set with
// its BY variables, builds a design from named CLASS variables and effects (as the statement
// readers would), and steps through the BY groups the way the group set-up does.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "levelize/levelization.h"
#include "qor/host/host.h"

namespace levelize_test {

struct ClassPlan {
  std::string name;
  int order = 'M';          // ORDER code
  int descending = 0;
  int ref = 0;              // kRefFirst, kRefLast, kRefText or 0
  std::string ref_text;
  int coding_kind = 0;
  int missing_level = 0;
  int display_width = -1;   // -1: the format's width
};

struct EffectPlan {
  std::string name;
  std::vector<std::string> crossed;
  std::vector<std::string> nested;
  std::vector<std::string> continuous;
};

struct DesignPlan {
  std::vector<ClassPlan> classes;
  std::vector<std::string> continuous;
  std::vector<EffectPlan> effects;
  std::vector<std::string> responses;
  std::string weight;
  std::string frequency;
  std::string extra_a, extra_b, extra_c;
  std::uint8_t flags = kDesignNoStandardizing;
  std::uint8_t flags2 = 0;
};

class LevelizeHarness {
 public:
  LevelizeHarness();
  ~LevelizeHarness();

  // Opens the fixture `member` with BY variables (none: the whole data set is one group) and
  // builds the design. False when the data set or a variable is missing.
  bool open(const std::string& member, const std::vector<std::string>& by, const DesignPlan& plan);

  // Moves to the next BY group as the group set-up does (releases the previous group's state,
  // creates the group's pool, resets the first variables); false after the last group.
  bool next_group();

  LevelizeResult levelize() { return zlev(&context_); }

  LevelizationContext& context() { return context_; }
  DesignDescription& design() { return design_; }
  HostRuntime* runtime() const { return rt_; }
  void* data_set() const { return data_set_; }
  // The step's clean-up closed the data set: the harness must not close it again.
  void forget_data_set() { data_set_ = nullptr; }

  // Levels of CLASS variable k in level order, trimmed.
  std::vector<std::string> levels(int k) const;
  // Row of the combination table of effect e.
  std::vector<std::int32_t> combination(int e, int row) const;
  // (catalog, number) of every message issued so far.
  std::vector<std::pair<int, int>> message_ids() const;

 private:
  VariableDescriptor* find(const std::string& name);

  HostRuntime* rt_ = nullptr;
  int module_handle_ = 0;
  std::ostringstream log_;
  std::ostringstream out_;
  void* data_set_ = nullptr;
  bool first_group_ = true;
  LevelizationContext context_{};
  DataSetAccess access_{};
  DesignDescription design_{};
  std::vector<ClassVariable> classes_;
  std::vector<ContinuousVariable> continuous_;
  std::vector<ModelEffect> effects_;
  std::vector<EffectRowState> row_states_;
  std::vector<std::vector<std::int32_t>> lists_;
  std::vector<std::string> names_;
  std::vector<std::string> ref_texts_;
  std::vector<VariableRecord> responses_;
  VariableRecord weight_{}, frequency_{}, extra_a_{}, extra_b_{}, extra_c_{};
};

}  // namespace levelize_test
