// The watch dates a snapshot to the reading that first saw the count rise,
// whatever order readings from several threads arrive in.
#include "imagehost/module_host/snapshot_watch.h"

#include <gtest/gtest.h>

#include "imagehost/module_host/module_library.h"

namespace NImageHost {
namespace {

using std::chrono::seconds;

TEST(SnapshotWatchTest, AgeCountsFromTheReadingThatSawTheLatestRise) {
  const CSnapshotWatch::Clock::time_point start{};
  QuarvoCacheStatistics figures{};
  struct SStep {
    const char* what;
    int at;                     // seconds after start
    std::uint64_t written;      // what the module reports
    std::optional<double> age;  // the age asked for 1 s after the reading
  };
  const SStep steps[] = {
      {"nothing written yet", 0, 0, std::nullopt},
      {"the first snapshot", 5, 1, 1.0},
      {"no new one: the age grows", 9, 1, 5.0},
      {"a late reading of an older count is no rise", 10, 0, 6.0},
      {"two more since the last reading", 20, 3, 1.0},
      {"a module that writes none", 30, kQuarvoFieldUnknown, 11.0},
  };
  CSnapshotWatch watch;
  for (const SStep& step : steps) {
    SCOPED_TRACE(step.what);
    figures.snapshotsWritten = step.written;
    watch.Observe(figures, start + seconds(step.at));
    EXPECT_EQ(watch.AgeSeconds(start + seconds(step.at + 1)), step.age);
  }
  // A reading stamped earlier than the one that saw the latest rise (taken
  // first, reported last) never moves the time back.
  figures.snapshotsWritten = 4;
  watch.Observe(figures, start + seconds(40));
  figures.snapshotsWritten = 5;
  watch.Observe(figures, start + seconds(39));
  EXPECT_EQ(watch.AgeSeconds(start + seconds(41)), 1.0);
}

}  // namespace
}  // namespace NImageHost
