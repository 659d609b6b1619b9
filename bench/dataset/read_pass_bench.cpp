// Benchmark of the data-set service: writes a CSV file of N rows x 10 columns (7 numeric with
// full-precision values, an integer CLASS-like column, two short character columns), then
// measures (1) opening it as a data set (one parse into typed columns) and (2) one pass over
// every row through a record view of all ten variables. Prints times and peak memory.
//   dataset_read_bench [rows (default 1000000)] [folder (default $TMPDIR or /tmp)]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "../common/bench_support.h"
#include "dataset/input_data_set.h"
#include "dataset/numeric_text.h"
#include "dataset/record_view.h"
#include "qor/host/dataset_service.h"
#include "qor/host/host.h"
#include "qor/host/op_registry.h"

namespace qd = qor::host::dataset;

namespace {

void write_file(const std::filesystem::path& path, long rows) {
  std::FILE* f = create_bench_file(path);
  std::mt19937_64 random(20261214);
  std::normal_distribution<double> normal(50.0, 12.0);
  std::string line = "x1,x2,x3,x4,x5,x6,x7,block,site,treatment\n";
  std::fwrite(line.data(), 1, line.size(), f);
  const char* sites[] = {"north", "south", "east", "west"};
  for (long r = 0; r < rows; ++r) {
    line.clear();
    for (int c = 0; c < 7; ++c) {
      qd::append_number_text(line, normal(random));
      line += ',';
    }
    line += std::to_string(r % 97);
    line += ',';
    line += sites[r % 4];
    line += ",T";
    line += std::to_string(r % 12);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::filesystem::path folder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
  folder /= "qor-dataset-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  const auto csv = folder / "bench.csv";
  write_file(csv, rows);
  const double file_mib = static_cast<double>(std::filesystem::file_size(csv)) / (1024.0 * 1024.0);
  const double rss_before = peak_rss_mib();

  qd::LibraryRegistry libraries;
  libraries.set_default(folder);
  std::unique_ptr<qd::InputDataSet> ds;
  auto start = std::chrono::steady_clock::now();
  const auto status = qd::open_input_data_set(libraries, "bench", ds);
  const double read_seconds = seconds_since(start);
  if (!status.ok()) {
    std::fprintf(stderr, "open failed: message %d\n", status.number());
    return 1;
  }
  const double rss_after_read = peak_rss_mib();
  const std::size_t columns = ds->table.columns.size();

  // One pass: every row through a record view of the ten variables (stored values; the
  // character ones at their stored length), as the data pass reads observations.
  qd::RecordView* view = qd::create_record_view(*ds, 10);
  std::int32_t offset = 0;
  for (std::uint32_t v = 1; v <= 10; ++v) {
    const auto& column = ds->table.columns[v - 1];
    const std::int32_t width = column.type == qd::ColumnType::kNumeric ? 8 : column.length;
    qd::bind_view_variable(*view, v, static_cast<std::uintptr_t>(offset), width, kBindStored);
    offset += (width + 7) / 8 * 8;
  }
  qd::finish_view(*view);
  std::vector<char> buffer(static_cast<std::size_t>(offset));
  double checksum = 0;
  long seen = 0;
  start = std::chrono::steady_clock::now();
  qd::next_by_group(*ds);
  while (qd::read_next_row(*ds) != nullptr) {
    qd::fetch_view_record(*view, buffer.data());
    double x1 = 0;
    std::memcpy(&x1, buffer.data(), sizeof x1);
    checksum += x1;
    ++seen;
  }
  const double pass_seconds = seconds_since(start);
  qd::free_record_view(view);

  // A second pass as the level pass reads it: the three CLASS-like variables formatted
  // (block under BEST12., the character ones under $w.).
  qd::RecordView* formatted = qd::create_record_view(*ds, 3);
  qd::bind_view_variable(*formatted, 8, 0, 12, kBindFormatted);
  qd::bind_view_variable(*formatted, 9, 12, 5, kBindFormatted);
  qd::bind_view_variable(*formatted, 10, 17, 3, kBindFormatted);
  qd::finish_view(*formatted);
  char text[20];
  long formatted_rows = 0;
  start = std::chrono::steady_clock::now();
  qd::begin_pass(*ds);
  while (qd::read_next_row(*ds) != nullptr) {
    qd::fetch_view_record(*formatted, text);
    formatted_rows += text[11] != ' ';
  }
  const double formatted_seconds = seconds_since(start);
  qd::free_record_view(formatted);

  // The same pass as the module makes it: through the host's operation table.
  ds.reset();
  HostConfig config;
  config.data_dir = folder.string();
  std::string error;
  HostRuntime* rt = host_create_runtime(config, &error);
  namespace op = qor::host::op;
  const auto slot = [rt](int vector, int index) { return host_interface(rt)->vectors[vector][index]; };
  const auto next_group = reinterpret_cast<op::host_next_by_group::Fn>(slot(212, op::host_next_by_group::slot));
  const auto read_next = reinterpret_cast<op::host_read_next::Fn>(slot(212, op::host_read_next::slot));
  const auto create_view = reinterpret_cast<op::host_create_record_view::Fn>(slot(212, op::host_create_record_view::slot));
  const auto bind = reinterpret_cast<op::host_bind_view_variable::Fn>(slot(212, op::host_bind_view_variable::slot));
  const auto finish = reinterpret_cast<op::host_finish_view::Fn>(slot(212, op::host_finish_view::slot));
  const auto fetch = reinterpret_cast<op::host_fetch_view_record::Fn>(slot(212, op::host_fetch_view_record::slot));
  void* handle = host_open_input_data_set("bench");
  void* host_view = nullptr;
  create_view(handle, 10, &host_view);
  offset = 0;
  for (std::uint32_t v = 1; v <= 10; ++v) {
    const std::int32_t width = v <= 8 ? 8 : (v == 9 ? 5 : 3);
    bind(host_view, v, 0, static_cast<std::uintptr_t>(offset), width, kBindStored, 0, 0);
    offset += (width + 7) / 8 * 8;
  }
  finish(host_view);
  long host_rows = 0;
  start = std::chrono::steady_clock::now();
  next_group(handle);
  for (;;) {
    ReadRequest request{};
    request.reader = static_cast<DataSetReaderHeader*>(handle);
    read_next(&request);
    if (request.record == nullptr) break;
    fetch(host_view, buffer.data());
    ++host_rows;
  }
  const double host_seconds = seconds_since(start);
  host_destroy_runtime(rt);

  std::printf("rows %ld, columns %zu, file %.1f MiB\n", seen, columns, file_mib);
  std::printf("read into a data set: %.3f s (%.0f rows/s)\n", read_seconds, static_cast<double>(rows) / read_seconds);
  std::printf("one pass through a record view: %.3f s (%.0f rows/s)\n", pass_seconds, static_cast<double>(seen) / pass_seconds);
  std::printf("one pass formatting three CLASS values: %.3f s (%.0f rows/s)\n", formatted_seconds,
              static_cast<double>(formatted_rows) / formatted_seconds);
  std::printf("one pass through the host operations: %.3f s (%.0f rows/s)\n", host_seconds,
              static_cast<double>(host_rows) / host_seconds);
  std::printf("peak resident memory: %.1f MiB before the read, %.1f MiB after it\n",
              rss_before, rss_after_read);
  std::printf("checksum %.6f\n", checksum);
  std::filesystem::remove_all(folder);
  return 0;
}
