// The points of a run at which the test hook QOR_TEST_SIGNAL_AT=POINT:SIGNAL stops it with a
// signal, by the names the hook takes; the runner reads the hook, the host reaches the points.
#pragma once

#include <array>
#include <string_view>

enum class TestSignalPoint {
  kNone,
  kUtilityFile,     // the run's first utility file was made
  kBeforeRenames,   // a data set's files are about to be replaced: the replacement's record is written
  kBetweenRenames,  // the new side file is in place, the new CSV file not yet
  kAfterRenames,    // both are in place, the record not yet removed
};

struct TestSignalPointName {
  TestSignalPoint point;
  std::string_view name;
};

inline constexpr std::array<TestSignalPointName, 4> kTestSignalPointNames{{
    {TestSignalPoint::kUtilityFile, "utility-file"},
    {TestSignalPoint::kBeforeRenames, "before-renames"},
    {TestSignalPoint::kBetweenRenames, "between-renames"},
    {TestSignalPoint::kAfterRenames, "after-renames"},
}};
