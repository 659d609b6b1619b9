// A host runtime for tests of the data-set operations: the fixtures folder as the default
// library, a scratch folder as library OUT, the log kept in a string, and the module attached
// so that its stubs and closures reach this runtime.
#pragma once

#include <sstream>
#include <string>

#include "host/module_globals.h"
#include "qor/host/host.h"
#include "qor/host/op_registry.h"
#include "test_support.h"

namespace dataset_test {

class TestRuntime {
 public:
  TestRuntime() {
    HostConfig config;
    config.data_dir = fixtures().string();
    config.libraries = {{"OUT", scratch_.path().string()}};
    config.log = &log_;
    config.out = &out_;
    std::string error;
    rt_ = host_create_runtime(config, &error);
    install_module_globals(host_interface(rt_), &module_handle_);
  }
  ~TestRuntime() { host_destroy_runtime(rt_); }

  HostRuntime* rt() const { return rt_; }
  const ScratchFolder& scratch() const { return scratch_; }

  // The host's routine of operation Op, as the module's stub would reach it.
  template <typename Op>
  typename Op::Fn op() const {
    return reinterpret_cast<typename Op::Fn>(host_interface(rt_)->vectors[Op::vector][Op::slot]);
  }

  // (catalog, number) of every message issued so far.
  std::vector<std::pair<int, int>> message_ids() const {
    std::vector<std::pair<int, int>> ids;
    for (const IssuedMessage& m : host_issued_messages(rt_)) ids.emplace_back(m.message_set, m.number);
    return ids;
  }

 private:
  ScratchFolder scratch_;
  std::ostringstream log_;
  std::ostringstream out_;
  int module_handle_ = 0;
  HostRuntime* rt_ = nullptr;
};

}  // namespace dataset_test
