// What the image libraries say during a conversion reaches the log as one
// line, never stderr, and only real damage fails the conversion.
#include "imagehost/imaging/library_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagehost/imaging/image_conversion.h"
#include "imagehost/testing/conversion_fixtures.h"

namespace NImageHost {
namespace {

// Records what the conversion returned, every line it reported and anything written to stderr.
struct SOutcome {
  EConversionError error = EConversionError::kNone;
  std::vector<std::string> lines;
  std::string stderrText;
};

// Stderr is captured around the whole conversion, and every reported line is appended, so a test
// can require exactly one line.
SOutcome ConvertCapturingOutput(const std::vector<std::uint8_t>& source) {
  SImageRequest request;
  request.path = "scan.tiff";
  request.format = EImageFormat::kPng;
  SOutcome outcome;
  SConversionLimits limits{};
  limits.maxPixels = 1'000'000;
  limits.report = [&outcome](const std::string& line) { outcome.lines.push_back(line); };
  ::testing::internal::CaptureStderr();
  outcome.error = ConvertImage(source, request, limits).error;
  outcome.stderrText = ::testing::internal::GetCapturedStderr();
  return outcome;
}

TEST(LibraryMessagesTest, UnknownTiffTagsAreOneLogLineNotAnError) {
  ::testing::internal::CaptureStderr();
  const std::vector<std::uint8_t> tiff = NTesting::MakeTiffWithExif();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "writing the fixture";

  const SOutcome outcome = ConvertCapturingOutput(tiff);
  EXPECT_EQ(outcome.error, EConversionError::kNone);
  EXPECT_EQ(outcome.stderrText, "");
  ASSERT_EQ(outcome.lines.size(), 1u);
  EXPECT_EQ(outcome.lines[0].find('\n'), std::string::npos);
  // The reported line starts with the request's path and format; "more)" shows that several
  // unknown-tag complaints were folded into one line.
  EXPECT_NE(outcome.lines[0].find("scan.tiff?format=png: warning: libtiff: "), std::string::npos)
      << outcome.lines[0];
  EXPECT_NE(outcome.lines[0].find("more)"), std::string::npos) << outcome.lines[0];
}

TEST(LibraryMessagesTest, DamageFailsTheConversionWithOneLogLine) {
  std::vector<std::uint8_t> tiff = NTesting::MakeTiffWithExif();
  // Keep the header and directory (at the end, as FreeImage writes it) but
  // lose the strips' bytes.
  std::fill(tiff.begin() + 8, tiff.begin() + static_cast<long>(tiff.size() / 2), 0xFF);
  const SOutcome outcome = ConvertCapturingOutput(tiff);
  EXPECT_EQ(outcome.error, EConversionError::kCorrupt);
  EXPECT_EQ(outcome.stderrText, "");
  ASSERT_EQ(outcome.lines.size(), 1u);
  EXPECT_NE(outcome.lines[0].find(": error: "), std::string::npos) << outcome.lines[0];
}

TEST(LibraryMessagesTest, SummaryPrefersTheFirstDamageAndCountsTheRest) {
  // Constructing the collector registers it for this thread, so the direct calls below reach it.
  // The first damage is FreeImage's, followed by two other messages.
  const CLibraryMessages messages;
  RecordLibraryMessage("libtiff", false, "unknown tag 0x829a");
  RecordLibraryMessage("FreeImage", true, "Not enough data");
  RecordLibraryMessage("libtiff", false, "unknown tag 0x829d");
  EXPECT_TRUE(messages.Damaged());
  EXPECT_EQ(messages.Summary(), "error: FreeImage: Not enough data (and 2 more)");
}

}  // namespace
}  // namespace NImageHost
