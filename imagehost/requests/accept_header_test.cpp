// The format=auto choice against what browsers and tools really send.
#include "imagehost/requests/accept_header.h"

#include <gtest/gtest.h>

#include <string>

namespace NImageHost {
namespace {

struct SAcceptCase {
  const char* name;
  std::string accept;
  EImageFormat chosen;
};

// Lets gtest show a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const SAcceptCase& tested, std::ostream* out) {
  *out << tested.name;
}

class AcceptHeaderTest : public ::testing::TestWithParam<SAcceptCase> {};

// Only ChooseAutoFormat is called; ChooseAutoFormatWithoutAvif is reached through it whenever AVIF
// is not chosen.
TEST_P(AcceptHeaderTest, ChoosesTheSmallestFormatTheClientNames) {
  EXPECT_EQ(ChooseAutoFormat(GetParam().accept), GetParam().chosen);
}

// Appends whole copies of piece until the text reaches the given size, so the result can run past
// it by up to one piece less a byte.
std::string Repeated(const std::string& piece, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) {
    text += piece;
  }
  return text;
}

// Each case pairs a browser's, a tool's or a crafted header with its expected choice. The two
// large cases check that the scan copes with a very long header. One has a long run of other types
// before image/avif. The other is made only of separators, whose empty ranges name no type, so the
// result stays kAuto.
INSTANTIATE_TEST_SUITE_P(
    Browsers, AcceptHeaderTest,
    ::testing::Values(
        SAcceptCase{"Chrome", "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8",
                    EImageFormat::kAvif},
        SAcceptCase{"Firefox", "image/avif,image/webp,*/*", EImageFormat::kAvif},
        SAcceptCase{"FirefoxBeforeAvif", "image/webp,*/*", EImageFormat::kWebp},
        SAcceptCase{"Safari",
                    "image/webp,image/avif,image/jxl,image/heic,image/heic-sequence,"
                    "video/*;q=0.8,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5",
                    EImageFormat::kAvif},
        SAcceptCase{"SafariBeforeWebp",
                    "image/png,image/svg+xml,image/*;q=0.8,video/*;q=0.8,*/*;q=0.5",
                    EImageFormat::kAuto},
        SAcceptCase{"Curl", "*/*", EImageFormat::kAuto},
        SAcceptCase{"Empty", "", EImageFormat::kAuto},
        SAcceptCase{"ImageWildcardAlone", "image/*", EImageFormat::kAuto},
        SAcceptCase{"AvifRefusedWebpTaken", "image/avif;q=0,image/webp", EImageFormat::kWebp},
        SAcceptCase{"BothRefused", "image/webp;q=0, image/avif;q=0.000, */*", EImageFormat::kAuto},
        SAcceptCase{"RefusalWinsOverAListing", "image/avif, image/avif;q=0", EImageFormat::kAuto},
        SAcceptCase{"SmallestQualityStillAccepts", "image/avif;q=0.001", EImageFormat::kAvif},
        SAcceptCase{"LowQualityAvifStillFirst", "image/avif;q=0.1,image/webp;q=1",
                    EImageFormat::kAvif},
        SAcceptCase{"MalformedQualityRefuses", "image/avif;q=1.5,image/webp;q=0.9",
                    EImageFormat::kWebp},
        SAcceptCase{"CaseAndSpaces", " IMAGE/AVIF ; Q=0.9 ", EImageFormat::kAvif},
        SAcceptCase{"OtherParametersIgnored", "image/webp;level=2;q=0.5", EImageFormat::kWebp},
        SAcceptCase{"ALongerNameIsAnotherType", "image/avifs,image/webpx", EImageFormat::kAuto},
        SAcceptCase{"HundredKilobytesThenAvif",
                    Repeated("text/html;q=0.9, ", 100'000) + "image/avif", EImageFormat::kAvif},
        SAcceptCase{"HundredKilobytesOfCommas", Repeated(",;=", 100'000), EImageFormat::kAuto}),
    [](const ::testing::TestParamInfo<SAcceptCase>& tested) {
      // The case's name becomes the test's suffix, so names must stay unique and made of letters,
      // digits and underscores.
      return std::string(tested.param.name);
    });

}  // namespace
}  // namespace NImageHost
