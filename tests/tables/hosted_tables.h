// A stand-in host runtime with the module attached to it and a stand-in table system
// active, for one test. The host's log goes to a string; ending the step throws
// HostStepEnd, so a test sees that nothing after a failure ran.
#pragma once

#include <sstream>
#include <string>

#include "host/module_globals.h"
#include "qor/host/host.h"
#include "qor/host/tables/table_host.h"

class HostedTables {
 public:
  explicit HostedTables(qor::tables::TableSystemOptions options) : system_(std::move(options)) {
    HostConfig config;
    config.log = &log_;
    config.out = &out_;
    std::string error;
    runtime_ = host_create_runtime(config, &error);
    install_module_globals(host_interface(runtime_), nullptr);
    qor::tables::activate_table_system(&system_);
  }
  ~HostedTables() {
    qor::tables::activate_table_system(nullptr);
    host_destroy_runtime(runtime_);
  }
  HostedTables(const HostedTables&) = delete;
  HostedTables& operator=(const HostedTables&) = delete;

  qor::tables::TableSystem& system() { return system_; }
  HostRuntime* runtime() { return runtime_; }
  std::string log() const { return log_.str(); }

 private:
  std::ostringstream log_;
  std::ostringstream out_;
  qor::tables::TableSystem system_;
  HostRuntime* runtime_ = nullptr;
};
