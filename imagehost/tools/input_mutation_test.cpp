// The filter check's damaged copies: reproducible from their seed (a
// failure names only the seed), and of every kind the check relies on.
#include "imagehost/tools/input_mutation.h"

#include <gtest/gtest.h>

#include <numeric>

namespace NImageHost {
namespace {

// Bytes first, first + 1, ..., wrapping past 255 in uint8_t, so neighbouring positions differ.
std::vector<std::uint8_t> Counting(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

TEST(InputMutationTest, ASeedGivesTheSameCopy) {
  const std::vector<std::uint8_t> source = Counting(300, 0);
  // At 5000 bytes the donor is longer than the 4096-byte cap, so splice lengths can reach that
  // cap.
  const std::vector<std::uint8_t> donor = Counting(5000, 7);
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    EXPECT_EQ(MutateInput(source, donor, seed), MutateInput(source, donor, seed)) << seed;
  }
}

TEST(InputMutationTest, CopiesAreCutGrownAndAltered) {
  const std::vector<std::uint8_t> source = Counting(300, 0);
  const std::vector<std::uint8_t> donor = Counting(5000, 7);
  int shorter = 0;
  int longer = 0;
  int altered = 0;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    const std::vector<std::uint8_t> copy = MutateInput(source, donor, seed);
    shorter += copy.size() < source.size();
    longer += copy.size() > source.size();
    // Counts copies that kept their size but not their bytes; each comparison adds 0 or 1.
    altered += copy.size() == source.size() && copy != source;
  }
  EXPECT_GT(shorter, 0);
  EXPECT_GT(longer, 0);
  EXPECT_GT(altered, 0);
}

TEST(InputMutationTest, EdgeSizes) {
  struct SCase {
    std::size_t source;
    std::size_t donor;
  };
  // Covers an empty source, an empty donor, single bytes, and a donor far longer than the source.
  for (const SCase test : {SCase{0, 10}, SCase{1, 0}, SCase{1, 1}, SCase{2, 10000}}) {
    SCOPED_TRACE(std::to_string(test.source) + " bytes, donor " + std::to_string(test.donor));
    for (std::uint64_t seed = 0; seed < 100; ++seed) {
      const std::vector<std::uint8_t> copy =
          MutateInput(Counting(test.source, 0), Counting(test.donor, 1), seed);
      if (test.source == 0) {
        EXPECT_TRUE(copy.empty());
      }
      // Only a splice grows a copy, and by at most its 4096-byte run cap.
      EXPECT_LE(copy.size(), test.source + 4096);
    }
  }
}

}  // namespace
}  // namespace NImageHost
