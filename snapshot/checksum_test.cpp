/*
 * Checks both entry points against fixed check values and against each other on every length from
 * 0 to 200, including a checksum continued across a split.
 */
#include "snapshot/checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace NQuarvo {
namespace {

TEST(Crc32cTest, KnownValues) {
  struct SCase {
    std::string text;
    std::uint32_t crc;
  };
  // The check value of the algorithm's definition, and the 32-byte test
  // patterns of the iSCSI standard that defines its use.
  const SCase cases[] = {
      {"", 0},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xFF'), 0x62A8AB43u},
  };
  for (const SCase& tested : cases) {
    // Traced by size because the texts may be unprintable bytes.
    SCOPED_TRACE(tested.text.size());
    EXPECT_EQ(Crc32c(0, tested.text.data(), tested.text.size()), tested.crc);
    EXPECT_EQ(Crc32cByTable(0, tested.text.data(), tested.text.size()), tested.crc);
  }
}

TEST(Crc32cTest, InstructionAndTableAgreeOnEveryLengthAndSplit) {
  std::vector<unsigned char> bytes(200);
  std::uint32_t seed = 12345;
  for (unsigned char& byte : bytes) {
    // A fixed pseudo-random sequence, so any failure reproduces. Each byte takes the top bits of
    // the state.
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(seed >> 24);
  }
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const std::uint32_t whole = Crc32cByTable(0, bytes.data(), length);
    ASSERT_EQ(Crc32c(0, bytes.data(), length), whole) << length;
    // Splitting at a third makes the chained call cross word boundaries. For length 20 the parts
    // are 6 and 14, so the second part has a 6-byte tail.
    const std::size_t split = length / 3;
    ASSERT_EQ(Crc32c(Crc32c(0, bytes.data(), split), bytes.data() + split, length - split), whole)
        << length;
  }
}

}  // namespace
}  // namespace NQuarvo
