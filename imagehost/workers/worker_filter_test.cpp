// The filter against the calls real conversions make: every default source
// format, to every output format, then damaged copies of each, through the
// server's own worker with the filter reporting (not killing) any call it
// refuses. A refused call is a fault of the filter: an honest worker would
// have been killed for it.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/image_conversion.h"
#include "imagehost/testing/conversion_fixtures.h"
#include "imagehost/testing/hostile_fixtures.h"
#include "imagehost/tools/sample_images.h"
#include "imagehost/tools/synthetic_photo.h"
#include "imagehost/workers/unique_fd.h"
#include "imagehost/workers/worker_slot.h"

namespace NImageHost {
namespace {

namespace fs = std::filesystem;

constexpr EImageFormat kFormats[] = {EImageFormat::kPng, EImageFormat::kJpeg, EImageFormat::kGif,
                                     EImageFormat::kBmp, EImageFormat::kTiff, EImageFormat::kWebp};
// What each source is converted to: every output format.
constexpr EImageFormat kTargets[] = {EImageFormat::kPng, EImageFormat::kJpeg, EImageFormat::kGif,
                                     EImageFormat::kBmp, EImageFormat::kTiff, EImageFormat::kWebp,
                                     EImageFormat::kAvif};
// Damaged copies of each source; the seed keeps a failure reproducible.
constexpr int kMutations = 12;
constexpr unsigned kSeed = 26;

class WorkerFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("worker-filter-" + std::to_string(getpid()));
    fs::create_directories(m_dir);
    SWorkerSettings settings;
    settings.maxPixels = 50u * 1000u * 1000u;
    settings.maxFileBytes = 64u * 1000u * 1000u;
    settings.filterMode = EFilterMode::kReport;
    std::string error;
    settings.sourceFormats = *CSourceFormats::Parse("jpeg,png,gif,webp,tiff,bmp,avif", &error);
    m_slot = std::make_unique<CWorkerSlot>(QUARVO_TEST_WORKER, settings, m_never.Get());
  }
  void TearDown() override {
    m_slot.reset();
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  // Converts bytes as request asks in a fresh worker; what it refused, if
  // anything, is in the outcome's workerLog.
  SWorkerOutcome Convert(const std::vector<std::uint8_t>& bytes, std::optional<EImageFormat> to,
                         std::optional<int> width = 48) {
    const fs::path path = m_dir / "source";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const CUniqueFd source(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    SImageRequest request;
    request.path = "source";
    request.format = to;
    request.width = width;
    return m_slot->ConvertFile(request, source.Get(), bytes.size(), std::chrono::seconds(60));
  }

  fs::path m_dir;
  CUniqueFd m_never{eventfd(0, EFD_CLOEXEC)};
  std::unique_ptr<CWorkerSlot> m_slot;
};

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Sources() {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sources;
  for (const EImageFormat format : kFormats) {
    sources.emplace_back(std::string(FormatName(format)), MakeSampleImage(90, 60, format, 3));
  }
  sources.emplace_back("lossless webp with alpha",
                       NTesting::MakeSource(NTesting::ESourceKind::kWebpAlpha));
  sources.emplace_back("avif", NTesting::AvifBands());
  return sources;
}

// The control: a refused call is reported, fails, and the worker goes on.
// The IPC calls are refused too: the workers of one template share their
// network and IPC namespaces, which only these calls could reach.
TEST_F(WorkerFilterTest, ReportModeNamesARefusedCallAndGoesOn) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"socket", {"socket (41)"}},
      {"ipc", {"shmget (29)", "shmat (30)", "msgget (68)", "semget (64)", "mq_open (240)"}},
  };
  for (const auto& [name, calls] : cases) {
    SCOPED_TRACE(name);
    const std::string fault = "quarvo-fault:" + name;
    const SWorkerOutcome outcome =
        Convert(std::vector<std::uint8_t>(fault.begin(), fault.end()), EImageFormat::kPng);
    EXPECT_EQ(outcome.failure, EWorkerFailure::kNone) << outcome.failureText;
    EXPECT_NE(outcome.error, 0);  // the fault file is no image
    for (const std::string& call : calls) {
      EXPECT_NE(outcome.workerLog.find("forbidden system call " + call), std::string::npos)
          << outcome.workerLog;
    }
  }
}

TEST_F(WorkerFilterTest, ConversionsMakeNoRefusedCall) {
  for (const auto& [name, bytes] : Sources()) {
    ASSERT_FALSE(bytes.empty()) << name;
    for (const EImageFormat to : kTargets) {
      SCOPED_TRACE(name + " to " + std::string(FormatName(to)));
      const SWorkerOutcome outcome = Convert(bytes, to);
      EXPECT_EQ(outcome.failure, EWorkerFailure::kNone) << outcome.failureText;
      EXPECT_EQ(outcome.error, 0) << outcome.message;
      EXPECT_EQ(outcome.workerLog.find("forbidden system call"), std::string::npos)
          << outcome.workerLog;
    }
  }
}

// The picture whose 2000-pixel AVIF made the encoder's threads shrink their
// heaps (the benchmarks' photograph): whether they do depends on the content.
constexpr unsigned kPhotoSeed = 12;

// A photograph-like picture, as a PNG.
std::vector<std::uint8_t> PhotoPng(int width, int height) {
  const CBitmap photo(MakeSyntheticPhoto(width, height, kPhotoSeed));
  CMemoryStream stream(FreeImage_OpenMemory(nullptr, 0));
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (!photo || !FreeImage_SaveToMemory(FIF_PNG, photo.Get(), stream.Get(), PNG_Z_BEST_SPEED) ||
      !StreamBytes(stream.Get(), &data, &size)) {
    return {};
  }
  return std::vector<std::uint8_t>(data, data + size);
}

// A large photograph keeps the AVIF encoder's threads allocating and
// freeing long enough to shrink their heaps, which small images and flat
// pictures never do (a 2000-pixel AVIF of a photograph once cost a 422).
TEST_F(WorkerFilterTest, ALargeAvifMakesNoRefusedCall) {
  const std::vector<std::uint8_t> photo = PhotoPng(4032, 3024);
  ASSERT_FALSE(photo.empty());
  const SWorkerOutcome outcome = Convert(photo, EImageFormat::kAvif, 2000);
  EXPECT_EQ(outcome.failure, EWorkerFailure::kNone) << outcome.failureText;
  EXPECT_EQ(outcome.error, 0) << outcome.message;
  EXPECT_EQ(outcome.workerLog.find("forbidden system call"), std::string::npos)
      << outcome.workerLog;
}

TEST_F(WorkerFilterTest, DamagedSourcesMakeNoRefusedCall) {
  std::mt19937 random(kSeed);
  for (const auto& [name, original] : Sources()) {
    for (int mutation = 0; mutation < kMutations; ++mutation) {
      std::vector<std::uint8_t> bytes = original;
      std::uniform_int_distribution<std::size_t> at(0, bytes.size() - 1);
      for (int flip = 0; flip <= mutation % 4; ++flip) {
        bytes[at(random)] = static_cast<std::uint8_t>(random());
      }
      if (mutation % 3 == 2) {
        bytes.resize(bytes.size() * 3 / 4);
      }
      SCOPED_TRACE(name + ", damaged copy " + std::to_string(mutation));
      // The lossy encoders, whatever the decoder made of it.
      for (const EImageFormat to :
           {EImageFormat::kJpeg, EImageFormat::kWebp, EImageFormat::kAvif}) {
        const SWorkerOutcome outcome = Convert(bytes, to);
        EXPECT_EQ(outcome.workerLog.find("forbidden system call"), std::string::npos)
            << outcome.workerLog;
      }
    }
  }
}

}  // namespace
}  // namespace NImageHost
