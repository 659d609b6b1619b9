// The format pool of the threaded level pass (see format_pool.h).
#include "levelize/format_pool.h"

#include <algorithm>
#include <cstring>

#include "host/module_globals.h"
#include "host/host_ops.h"
#include "host/host_session.h"
#include "qor/abi/dataset.h"

namespace {

constexpr std::int32_t kOtherEncoding = 2;
constexpr char16_t kFormatExtension[] = u"zqefmt";
constexpr char16_t kEncodingKey[] = u"ZQNLS.OBX_SESSION_CEI";

// Asks for at least one element, so a count of 0 still yields a valid pointer. The zero fill
// matters: destroy_format_pool tells made entries from unmade ones by null pointers and zero
// numbers.
template <typename T>
T* pool_array(HostNamedPool* memory, std::int64_t n) {
  return static_cast<T*>(memory->allocate(memory, static_cast<std::int64_t>(sizeof(T)) * std::max<std::int64_t>(n, 1), kNamedPoolZeroFill));
}

// Cleans up a partly built pool. Only the local pointer is cleared by the destroy call, so callers
// return the null given here.
FormatPool* fail(FormatPool* pool, std::int32_t* status, std::int32_t code) {
  *status = code;
  destroy_format_pool(&pool);
  return nullptr;
}

}  // namespace

FormatPool* create_format_pool(void* data_set, const std::uint32_t* variable_numbers,
                               const std::int32_t* display_widths, std::int32_t count,
                               std::int32_t threads, std::int32_t* status) {
  if (variable_numbers == nullptr || display_widths == nullptr || count < 1 || threads < 1) {
    *status = kFormatPoolBadArguments;
    return nullptr;
  }
  HostKernel* kernel = module_kernel();
  static const std::int32_t kPoolParameters[4] = {0, 1024, 0, 0};
  HostNamedPool* memory = kernel->create_named_pool(kernel, kPoolParameters, nullptr, "Format pool");
  if (memory == nullptr) {
    *status = kFormatPoolFailed;
    return nullptr;
  }
  // The FormatPool structure lives inside the memory pool it owns. Until it exists there is
  // nothing for fail() to work on, so the next failure destroys the memory directly.
  auto* pool = pool_array<FormatPool>(memory, 1);
  if (pool == nullptr) {
    memory->destroy(memory);
    *status = kFormatPoolFailed;
    return nullptr;
  }
  pool->memory = memory;
  pool->data_set = data_set;
  // The counts are set before the arrays are allocated, because destroy_format_pool loops over
  // them even after an early failure.
  pool->thread_count = threads;
  pool->variable_count = count;
  pool->display_widths = pool_array<std::int32_t>(memory, count);
  pool->variable_numbers = pool_array<std::uint32_t>(memory, count);
  pool->formatters = pool_array<ThreadFormatter>(memory, threads);
  if (pool->display_widths == nullptr || pool->variable_numbers == nullptr || pool->formatters == nullptr) {
    return fail(pool, status, kFormatPoolFailed);
  }
  std::int64_t size = sizeof pool->encoding;
  // The 21 is the length of kEncodingKey in characters without its terminator, as 6 is for
  // kFormatExtension below; each must change with its text.
  if (kernel->config_value(kernel, kEncodingKey, 21, 3, &pool->encoding, &size) != 0) {
    return fail(pool, status, kFormatPoolNoEncoding);
  }
  pool->extension = kernel->load_extension(kernel, kFormatExtension, 6, 0);
  if (pool->extension == nullptr) return fail(pool, status, kFormatPoolFailed);
  for (std::int32_t j = 0; j < count; ++j) {
    pool->variable_numbers[j] = variable_numbers[j];
    // Widths below 1 are raised to 1, so widths 0, 8 and 12 are kept as 1, 8 and 12, with 12 as
    // the largest.
    pool->display_widths[j] = std::max(display_widths[j], 1);
    pool->largest_display_width = std::max(pool->largest_display_width, pool->display_widths[j]);
  }
  void* session = host_closure_session_handle();
  for (std::int32_t t = 0; t < threads; ++t) {
    ThreadFormatter& slot = pool->formatters[t];
    slot.owner = pool;
    slot.instances = pool_array<FormatInstance*>(memory, count);
    // One buffer serves all variables of a worker, hence the largest width. Each formatted value
    // overwrites the one before, so it must be used or copied first.
    slot.output = pool_array<char>(memory, pool->largest_display_width);
    if (slot.instances == nullptr || slot.output == nullptr) return fail(pool, status, kFormatPoolFailed);
    for (std::int32_t j = 0; j < count; ++j) {
      // One call per worker and variable gives each worker its own instance. The number is passed
      // from the pool's own array, which lives as long as the instances.
      slot.instances[j] = host_create_formatters(session, pool->encoding, data_set, kDeclareVariablesCode,
                                                 &pool->variable_numbers[j], 1, 0, pool->extension);
      if (slot.instances[j] == nullptr) return fail(pool, status, kFormatPoolFailed);
    }
  }
  *status = kFormatPoolMade;
  return pool;
}

// Accepts a null cell, a null pool or a partly built one. Instances go first, then the variables
// are declared again, then the extension is released, and the memory holding all the bookkeeping
// goes last.
void destroy_format_pool(FormatPool** pool_cell) {
  FormatPool* pool = pool_cell != nullptr ? *pool_cell : nullptr;
  if (pool == nullptr) return;
  void* session = host_closure_session_handle();
  for (std::int32_t t = 0; pool->formatters != nullptr && t < pool->thread_count; ++t) {
    ThreadFormatter& slot = pool->formatters[t];
    for (std::int32_t j = 0; slot.instances != nullptr && j < pool->variable_count; ++j) {
      if (slot.instances[j] != nullptr) host_release_formatter(session, slot.instances[j], nullptr, nullptr);
      slot.instances[j] = nullptr;
    }
  }
  // The host hands the last instance made for a variable to its descriptor as well; with
  // the instances gone the variables are declared again for the formatted record view.
  for (std::int32_t j = 0; pool->variable_numbers != nullptr && j < pool->variable_count; ++j) {
    // A number still 0 was never filled in, because creation failed before reaching that variable,
    // so it is skipped.
    if (pool->variable_numbers[j] != 0) host_declare_variables(pool->data_set, kDeclareVariablesCode, &pool->variable_numbers[j], 1);
  }
  if (pool->extension != nullptr) pool->extension->release(pool->extension);
  // The pointer is copied out because the pool structure lies in this memory; after the destroy
  // call only the caller's cell may be touched.
  HostNamedPool* memory = pool->memory;
  memory->destroy(memory);
  *pool_cell = nullptr;
}

// The caller sets the slot's input first. A non-null text selects character formatting, so it must
// be null for the number to be used.
std::int32_t format_class_value(ThreadFormatter* slot, std::int32_t j) {
  if (slot == nullptr || slot->owner == nullptr) return 1;
  const FormatPool& pool = *slot->owner;
  if (j < 0 || j >= pool.variable_count) return 2;
  // Cleared before the remaining checks, so returns 3 and 4 leave no stale length; the returns
  // above leave the slot as it was.
  slot->output_length = 0;
  FormatInstance* instance = slot->instances[j];
  if (instance == nullptr) return 1;
  if (instance->output_code == kOtherEncoding || instance->input_code == kOtherEncoding) return 4;
  const std::int32_t width = pool.display_widths[j];
  const std::int32_t n =
      slot->text == nullptr
          ? instance->format_number(instance, slot->number, width, slot->output, width)
          : instance->format_text(instance, slot->text, slot->text_length, width, slot->output, width);
  if (n <= 0) return 3;
  // Short results are padded with blanks to the full width: 3 bytes at width 8 get 5 blanks. The
  // output has no terminator, and its length is always the display width on success.
  if (n < width) std::memset(slot->output + n, ' ', static_cast<std::size_t>(width - n));
  slot->output_length = width;
  return 0;
}
