// What the server accepts from a worker before it uses a result: a sealed
// memfd no larger than the answer bound, mapped only after its size is
// checked, whose bytes start as the requested format's do.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "imagehost/workers/result_mapping.h"
#include "imagehost/workers/result_signature.h"
#include "imagehost/workers/unique_fd.h"

namespace NImageHost {
namespace {

// A memfd of size bytes (written up to written, the rest a hole), sealed
// against shrinking and writing.
CUniqueFd SealedMemfd(std::size_t size, const std::string& written) {
  CUniqueFd memory(memfd_create("result-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(memory.IsOpen());
  EXPECT_EQ(write(memory.Get(), written.data(), written.size()),
            static_cast<ssize_t>(written.size()));
  EXPECT_EQ(ftruncate(memory.Get(), static_cast<off_t>(size)), 0);
  EXPECT_EQ(fcntl(memory.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
  return memory;
}

TEST(ResultMappingTest, MapsOnlyWithinTheAnswerBound) {
  struct SCase {
    std::size_t size;
    std::size_t claimed;
    std::uint64_t bound;
    bool mapped;
  };
  constexpr std::size_t kSparse = 990u * 1000u * 1000u;
  for (const SCase& test : {SCase{100, 100, 100, true}, SCase{101, 101, 100, false},
                            // A sparse result far past the bound is refused
                            // before a byte of it is mapped.
                            SCase{kSparse, kSparse, 64u * 1000u * 1000u, false},
                            SCase{100, 99, 100, false}, SCase{0, 0, 100, false}}) {
    SCOPED_TRACE(std::to_string(test.size) + " bytes, " + std::to_string(test.claimed) +
                 " claimed, bound " + std::to_string(test.bound));
    const CUniqueFd memory = SealedMemfd(test.size, "");
    CResultMapping mapping;
    EXPECT_EQ(mapping.Map(memory.Get(), test.claimed, test.bound), test.mapped);
    EXPECT_EQ(mapping.Size(), test.mapped ? test.size : 0u);
  }
}

TEST(ResultSignatureTest, BytesMustStartAsTheRequestedFormat) {
  using namespace std::string_literals;
  struct SCase {
    std::string bytes;
    std::optional<EImageFormat> format;
    bool accepted;
  };
  const std::string png = "\x89PNG\r\n\x1a\n...."s;
  const std::string webp = "RIFF\x10\0\0\0WEBPVP8 "s;
  for (const SCase& test : {
           SCase{png, EImageFormat::kPng, true},
           SCase{"\xff\xd8\xff\xe0"s, EImageFormat::kJpeg, true},
           SCase{"GIF89a.."s, EImageFormat::kGif, true},
           SCase{"BM......"s, EImageFormat::kBmp, true},
           SCase{"II*\0...."s, EImageFormat::kTiff, true},
           SCase{"MM\0*...."s, EImageFormat::kTiff, true},
           SCase{webp, EImageFormat::kWebp, true},
           // Another format than the one asked for, a cut signature, none.
           SCase{png, EImageFormat::kJpeg, false},
           SCase{"RIFF\x10\0\0\0WAVE"s, EImageFormat::kWebp, false},
           SCase{"\x89PNG"s, EImageFormat::kPng, false},
           SCase{"not an image"s, std::nullopt, false},
           SCase{""s, std::nullopt, false},
           // The source's own format: any format the server encodes.
           SCase{webp, std::nullopt, true},
       }) {
    SCOPED_TRACE(test.bytes);
    EXPECT_EQ(StartsAsFormat(reinterpret_cast<const std::uint8_t*>(test.bytes.data()),
                             test.bytes.size(), test.format),
              test.accepted);
  }
}

}  // namespace
}  // namespace NImageHost
