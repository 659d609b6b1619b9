// The levelization test harness (see levelize_harness.h).
#include "levelize_harness.h"

#include <filesystem>

#include "host/module_globals.h"
#include "host/host_ops.h"
#include "parse/text_utils.h"
#include "qor/host/dataset_service.h"

namespace levelize_test {

// Builds a levelization context by hand over a live host, so tests can drive levelization one BY
// group at a time. The constructor starts the runtime with its log and output captured in string
// streams. open() then turns a plan of names into descriptors and index lists, and next_group()
// must succeed before each levelize() call. The context and design hold raw pointers into the
// harness's own vectors and records, so those must stay put while the context is in use. levels(),
// combination() and message_ids() copy results out for assertions.
LevelizeHarness::LevelizeHarness() {
  HostConfig config;
  config.data_dir = std::filesystem::current_path().string();
  config.log = &log_;
  config.out = &out_;
  std::string error;
  rt_ = host_create_runtime(config, &error);
  install_module_globals(host_interface(rt_), &module_handle_);
}

// Levelization state goes first, while the data set and runtime still exist, and the runtime goes
// last. data_set_ is null when open() found nothing or forget_data_set() was called, and the close
// is then skipped.
LevelizeHarness::~LevelizeHarness() {
  release_levelization(&context_, 0xFF);
  if (data_set_ != nullptr) host_close_data_set(data_set_, 0);
  host_destroy_runtime(rt_);
}

VariableDescriptor* LevelizeHarness::find(const std::string& name) {
  std::uint32_t number = 0;
  if (host_find_variable(data_set_, name.c_str(), static_cast<std::int64_t>(name.size()), &number, 0) != 0) return nullptr;
  VariableDescriptor* d = nullptr;
  host_variable_descriptor(data_set_, number, &d);
  return d;
}

// Call once per harness: the vectors are appended to and never cleared. An early false leaves the
// data set open for the destructor to close.
bool LevelizeHarness::open(const std::string& member, const std::vector<std::string>& by, const DesignPlan& plan) {
  data_set_ = host_open_input_data_set(member);
  if (data_set_ == nullptr) return false;
  std::vector<HostByVariable> by_variables;
  for (const std::string& b : by) by_variables.push_back({b, false});
  if (!by.empty() && !host_set_by_variables(data_set_, by_variables, false)) return false;

  auto position_of = [&](const std::vector<std::string>& names, const std::string& name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<std::int32_t>(i);
    }
    return static_cast<std::int32_t>(-1);
  };
  std::vector<std::string> class_names;
  // ref_text points into these strings, and a short string keeps its characters inside the object,
  // so a reallocation would leave earlier pointers dangling. Every class pushes one entry, even
  // without a reference text, so the reserve is exact.
  ref_texts_.reserve(plan.classes.size());
  for (const ClassPlan& c : plan.classes) {
    ClassVariable v{};
    v.descriptor = find(c.name);
    if (v.descriptor == nullptr) return false;
    v.order_code = c.order;
    v.descending = c.descending;
    v.ref = c.ref;
    ref_texts_.push_back(c.ref_text);
    v.ref_text = c.ref == kRefText ? ref_texts_.back().data() : nullptr;
    v.coding_kind = c.coding_kind;
    v.missing_level = c.missing_level;
    v.display_width = c.display_width;
    classes_.push_back(v);
    class_names.push_back(c.name);
  }
  for (const std::string& name : plan.continuous) {
    ContinuousVariable v{};
    v.descriptor = find(name);
    if (v.descriptor == nullptr) return false;
    continuous_.push_back(v);
  }
  // Four lists per effect: crossed, nested, both together, and continuous. names_ is reserved for
  // the same reason as ref_texts_, since e.name points into it.
  lists_.reserve(plan.effects.size() * 4);
  names_.reserve(plan.effects.size());
  for (const EffectPlan& s : plan.effects) {
    ModelEffect e{};
    names_.push_back(s.name);
    e.name = names_.back().data();
    auto list = [&](const std::vector<std::string>& names, const std::vector<std::string>& from) {
      lists_.emplace_back();
      for (const std::string& n : names) lists_.back().push_back(position_of(from, n));
      return lists_.back().data();
    };
    e.crossed_count = static_cast<std::int32_t>(s.crossed.size());
    e.crossed = list(s.crossed, class_names);
    e.nested_count = static_cast<std::int32_t>(s.nested.size());
    e.nested = list(s.nested, class_names);
    // Crossed classes come before nested ones. Crossed {A} with nested {B} gives class_count 2 and
    // the positions of A, then B.
    std::vector<std::string> all = s.crossed;
    all.insert(all.end(), s.nested.begin(), s.nested.end());
    e.class_count = static_cast<std::int32_t>(all.size());
    e.classes = list(all, class_names);
    e.continuous_count = static_cast<std::int32_t>(s.continuous.size());
    e.continuous = list(s.continuous, plan.continuous);
    effects_.push_back(e);
  }
  row_states_.resize(effects_.size());
  for (const std::string& name : plan.responses) {
    VariableRecord r{find(name), 0};
    if (r.descriptor == nullptr) return false;
    responses_.push_back(r);
  }
  // The pointer handed back is to a member record, so it lasts as long as the harness. An empty
  // name gives null, meaning the role is not used.
  auto single = [&](const std::string& name, VariableRecord& record) -> VariableRecord* {
    if (name.empty()) return nullptr;
    record.descriptor = find(name);
    return record.descriptor != nullptr ? &record : nullptr;
  };

  // Array addresses are taken only now that the vectors have their final size; a later push_back
  // could invalidate them.
  design_.class_count = static_cast<std::int32_t>(classes_.size());
  design_.classes = classes_.data();
  design_.continuous_count = static_cast<std::int32_t>(continuous_.size());
  design_.continuous = continuous_.data();
  design_.effect_count = static_cast<std::int32_t>(effects_.size());
  design_.effects = effects_.data();
  design_.row_states = row_states_.data();
  design_.default_order = 'M';
  design_.flags = plan.flags;
  design_.flags2 = plan.flags2;

  access_.data_set = data_set_;
  context_.data_access = &access_;
  context_.design = &design_;
  context_.response_count = static_cast<std::int32_t>(responses_.size());
  context_.responses = responses_.data();
  context_.weights = single(plan.weight, weight_);
  context_.frequency = single(plan.frequency, frequency_);
  context_.extra_a = single(plan.extra_a, extra_a_);
  context_.extra_b = single(plan.extra_b, extra_b_);
  context_.extra_c = single(plan.extra_c, extra_c_);
  return true;
}

bool LevelizeHarness::next_group() {
  // This mask lacks bit 0x10, which the destructor's 0xFF includes. The release runs even when no
  // further group follows, so read a group's results before calling again.
  if (!first_group_) release_levelization(&context_, 0xEF);
  first_group_ = false;
  if (host_next_by_group(data_set_) == 0) return false;
  host_create_session_pool(&access_.group_pool, 0, 1024, 0x5004, nullptr);
  // The count checks matter because an empty vector's data() may be null.
  if (design_.class_count > 0) design_.classes[0].level_count = 0;
  if (design_.continuous_count > 0) design_.continuous[0].range_status = 0;
  return true;
}

std::vector<std::string> LevelizeHarness::levels(int k) const {
  const ClassVariable& v = design_.classes[k];
  std::vector<std::string> out;
  for (int i = 0; i < v.level_count; ++i) {
    out.emplace_back(v.level_texts[i], static_cast<std::size_t>(trimmed_length(v.level_texts[i], v.display_width)));
  }
  return out;
}

std::vector<std::int32_t> LevelizeHarness::combination(int e, int row) const {
  // Rows lie end to end, class_count entries each: with two classes, row 3 starts at entry 6. The
  // product is formed in 64 bits so large tables do not overflow.
  const ModelEffect& effect = design_.effects[e];
  const std::int32_t* p = effect.combination_table + static_cast<std::int64_t>(row) * effect.class_count;
  return {p, p + effect.class_count};
}

std::vector<std::pair<int, int>> LevelizeHarness::message_ids() const {
  std::vector<std::pair<int, int>> ids;
  for (const IssuedMessage& m : host_issued_messages(rt_)) ids.emplace_back(m.message_set, m.number);
  return ids;
}

}  // namespace levelize_test
