// The source time: whole seconds of the modification time, and a
// fingerprint below them that moves with anything that says the content
// may have changed.
#include "imagehost/workers/source_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/file_time.h"

namespace NImageHost {
namespace {

constexpr std::uint64_t kSecond = NQuarvo::NPlatform::kFileTimeUnitsPerSecond;

struct stat SampleStat() {
  struct stat info {};
  info.st_mtim = {1577836800, 250000000};
  info.st_ctim = {1577836900, 125000000};
  info.st_size = 4096;
  info.st_ino = 1234;
  info.st_dev = 56;
  return info;
}

TEST(SourceTimeTest, KeepsTheModificationTimesSecondAndIsTheSameForTheSameFile) {
  const struct stat info = SampleStat();
  EXPECT_EQ(SourceTimeOf(info) / kSecond,
            UnixTimeToFileTime(info.st_mtim.tv_sec, info.st_mtim.tv_nsec) / kSecond);
  EXPECT_EQ(SourceTimeOf(info), SourceTimeOf(SampleStat()));
}

TEST(SourceTimeTest, ChangesWithEachPartThatSaysTheFileMayHaveChanged) {
  const std::uint64_t base = SourceTimeOf(SampleStat());
  const std::vector<std::function<void(struct stat&)>> changes = {
      [](struct stat& info) { info.st_mtim.tv_nsec += 100; },
      [](struct stat& info) { info.st_ctim.tv_sec += 1; },
      [](struct stat& info) { info.st_ctim.tv_nsec += 1; },
      [](struct stat& info) { info.st_size += 1; },
      [](struct stat& info) { info.st_ino += 1; },
  };
  for (std::size_t index = 0; index < changes.size(); ++index) {
    struct stat changed = SampleStat();
    changes[index](changed);
    const std::uint64_t time = SourceTimeOf(changed);
    EXPECT_NE(time, base) << "change " << index;
    EXPECT_EQ(time / kSecond, base / kSecond) << "change " << index;
  }
  // The same file seen through another device number (after a reboot or a
  // remount) keeps its source time, so a restored cache still answers it.
  struct stat remounted = SampleStat();
  remounted.st_dev += 1;
  EXPECT_EQ(SourceTimeOf(remounted), base);
  struct stat later = SampleStat();
  later.st_mtim.tv_sec += 1;
  EXPECT_EQ(SourceTimeOf(later) / kSecond, base / kSecond + 1);
}

// Before 1970 the second is still the one below the time, as Last-Modified
// and If-Modified-Since compare it.
TEST(SourceTimeTest, ASourceFrom1969KeepsItsSecond) {
  struct stat info = SampleStat();
  info.st_mtim = {-1, 0};
  EXPECT_EQ(SourceTimeOf(info) / kSecond, UnixTimeToFileTime(-1, 0) / kSecond);
}

}  // namespace
}  // namespace NImageHost
