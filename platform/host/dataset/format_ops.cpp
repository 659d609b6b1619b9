// Host operations of format instances ("zqefmt"): one instance per variable and thread, made
// from the variable's descriptor and stored in it; released once whatever the caller repeats
// (a descriptor's instance is also the last thread's, and both get released).

#include "core/runtime_internal.h"
#include "dataset/dataset_ops.h"
#include "dataset/dataset_session.h"
#include "dataset/format_instance.h"
#include "qor/host/extensions.h"

namespace qor::host::dataset {

namespace {

FormatInstance* create_formatters_op(void*, std::int64_t, void* handle, std::int32_t, const std::uint32_t* number,
                                     std::int32_t count, std::int64_t, HostExtension*) {
  InputDataSet* ds = find_input(handle);
  if (ds == nullptr || number == nullptr || count < 1 || *number < 1 || *number > ds->table.columns.size()) {
    return nullptr;
  }
  FormatInstance* instance = create_format_instance(ds->table.columns[*number - 1]);
  DataSetSession& s = dataset_session();
  std::lock_guard lock(s.mutex);
  s.formats.insert(instance);
  ds->descriptors[*number - 1].format_instance = instance;
  return instance;
}

void release_formatter_op(void*, FormatInstance* instance, void*, void*) {
  DataSetSession& s = dataset_session();
  std::lock_guard lock(s.mutex);
  if (s.formats.erase(instance) == 0) return;
  for (auto& [handle, ds] : s.inputs) {
    for (VariableDescriptor& d : ds->descriptors) {
      if (d.format_instance == instance) d.format_instance = nullptr;
    }
  }
  release_format_instance(instance);
}

// The "zqefmt" extension object: the instances do the work, so it only needs its release.
struct FormatExtension {
  HostExtension abi{};
};

void release_format_extension(HostExtension* extension) { delete reinterpret_cast<FormatExtension*>(extension); }

HostExtension* create_format_extension(HostRuntime*) {
  auto* e = new FormatExtension;
  e->abi.release = &release_format_extension;
  return &e->abi;
}

}  // namespace

void install_format_operations(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_create_formatters>(rt, &create_formatters_op);
  host_register_op<op::host_release_formatter>(rt, &release_formatter_op);
}

}  // namespace qor::host::dataset

QOR_HOST_EXTENSION(zqefmt, qor::host::dataset::create_format_extension);
