// imagehost-convert: the image server's conversion alone, in-process, for
// comparing a miss's cost with other thumbnailers on the same files.
//
//   imagehost-convert make-photos DIR
//       writes DIR/photo.jpg (4032x3024, quality 90) and DIR/photo.png (the
//       same picture) from a generated photograph-like picture
//   imagehost-convert add-camera-metadata JPEG THUMBNAIL OUTPUT
//       writes OUTPUT: JPEG with the EXIF (THUMBNAIL, a small JPEG, in it)
//       and XMP a camera and a photo editor leave
//   imagehost-convert ssim FIRST SECOND
//       prints the SSIM of two images of one size (image_similarity.h)
//   imagehost-convert SOURCE OUTPUT [--format F] [--width N] [--height N]
//                     [--quality N] [--background RRGGBB] [--keep-metadata] [--runs N]
//       converts SOURCE as GET /SOURCE?... would and writes OUTPUT; with
//       --runs, converts N times and prints the median and the fastest
//       conversion in milliseconds
//   imagehost-convert SOURCE OUTPUT --worker PROGRAM --runs N [as above]
//       converts N times in-process (reading the file each time, as the
//       server does) and N times through a conversion worker started from
//       PROGRAM (the server's own program), alternating, and prints both
//       medians in milliseconds: in-process, then through the worker
#include <FreeImage.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/camera_metadata.h"
#include "bench/image_similarity.h"
#include "imagehost/imaging/freeimage_setup.h"
#include "imagehost/imaging/image_conversion.h"
#include "imagehost/requests/image_request.h"
#include "imagehost/tools/synthetic_photo.h"
#include "imagehost/workers/conversion_worker.h"
#include "imagehost/workers/unique_fd.h"
#include "imagehost/workers/worker_set.h"
#include "imagehost/workers/worker_slot.h"

namespace {

using namespace NImageHost;

int Usage() {
  std::fputs(
      "usage: imagehost-convert make-photos DIR\n"
      "       imagehost-convert add-camera-metadata JPEG THUMBNAIL OUTPUT\n"
      "       imagehost-convert ssim FIRST SECOND\n"
      "       imagehost-convert SOURCE OUTPUT [--format F] [--width N] [--height N]\n"
      "                         [--quality N] [--background RRGGBB] [--keep-metadata] "
      "[--runs N] [--worker PROGRAM]\n",
      stderr);
  return 2;
}

bool Save(FIBITMAP* photo, FREE_IMAGE_FORMAT format, const std::string& path, int flags) {
  return FreeImage_Save(format, photo, path.c_str(), flags) != FALSE;
}

int MakePhotos(const std::string& folder) {
  InitialiseFreeImage();
  FIBITMAP* photo = NImageHost::MakeSyntheticPhoto(4032, 3024, 12);
  const bool written = photo != nullptr && Save(photo, FIF_JPEG, folder + "/photo.jpg", 90) &&
                       Save(photo, FIF_PNG, folder + "/photo.png", PNG_DEFAULT);
  if (photo != nullptr) {
    FreeImage_Unload(photo);
  }
  if (!written) {
    std::fprintf(stderr, "imagehost-convert: cannot write the photos into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> bytes(file ? static_cast<std::size_t>(file.tellg()) : 0);
  file.seekg(0);
  if (!file || !file.read(reinterpret_cast<char*>(bytes.data()),
                          static_cast<std::streamsize>(bytes.size()))) {
    return {};
  }
  return bytes;
}

int AddCameraMetadata(const std::string& source, const std::string& thumbnail,
                      const std::string& output) {
  InitialiseFreeImage();
  FIBITMAP* header = FreeImage_Load(FIF_JPEG, source.c_str(), FIF_LOAD_NOPIXELS);
  const unsigned width = header != nullptr ? FreeImage_GetWidth(header) : 0;
  const unsigned height = header != nullptr ? FreeImage_GetHeight(header) : 0;
  if (header != nullptr) {
    FreeImage_Unload(header);
  }
  const std::vector<std::uint8_t> tagged =
      NQuarvo::NBench::WithCameraMetadata(ReadFile(source), ReadFile(thumbnail), width, height);
  if (tagged.empty() || !std::ofstream(output, std::ios::binary)
                             .write(reinterpret_cast<const char*>(tagged.data()),
                                    static_cast<std::streamsize>(tagged.size()))) {
    std::fprintf(stderr, "imagehost-convert: cannot add metadata to %s\n", source.c_str());
    return 1;
  }
  return 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The same conversion in this process and through a worker, each as the
// server makes it on a miss: from the open file to the encoded bytes.
int CompareWithWorker(const std::string& sourcePath, const std::string& outputPath,
                      const std::string& program, const SImageRequest& request,
                      const SConversionLimits& limits, int runs) {
  const CUniqueFd source(open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!source.IsOpen() || fstat(source.Get(), &info) != 0) {
    std::fprintf(stderr, "imagehost-convert: cannot open %s\n", sourcePath.c_str());
    return 1;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  SWorkerSettings settings;
  settings.maxPixels = limits.maxPixels;
  settings.keepMetadata = limits.keepMetadata;
  settings.sourceFormats = limits.sourceFormats;
  settings.maxFileBytes = size;
  settings.memoryBytes = DefaultConversionMemory(1);
  const CUniqueFd never(eventfd(0, EFD_CLOEXEC));
  CWorkerSlot worker(program, settings, never.Get());
  std::string error;
  if (!worker.Start(&error)) {
    std::fprintf(stderr, "imagehost-convert: %s\n", error.c_str());
    return 1;
  }
  InitialiseFreeImage();
  mallopt(M_MMAP_THRESHOLD, kImageMapThresholdBytes);
  std::vector<double> inProcess;
  std::vector<double> throughWorker;
  SWorkerOutcome last;
  // One of each first, unmeasured: the worker's start and the caches.
  for (int run = -1; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (pread(source.Get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(size)) {
      std::fprintf(stderr, "imagehost-convert: cannot read %s\n", sourcePath.c_str());
      return 1;
    }
    const SConversionResult result = ConvertImage(bytes, request, limits);
    const double ours = MillisecondsSince(start);
    start = std::chrono::steady_clock::now();
    last = worker.ConvertFile(request, source.Get(), size, std::chrono::seconds(60));
    const double theirs = MillisecondsSince(start);
    if (result.error != EConversionError::kNone || last.failure != EWorkerFailure::kNone ||
        last.error != 0) {
      std::fprintf(stderr, "imagehost-convert: the conversion failed: %s%s\n",
                   result.message.c_str(), last.failureText.c_str());
      return 1;
    }
    if (run >= 0) {
      inProcess.push_back(ours);
      throughWorker.push_back(theirs);
    }
  }
  if (!std::ofstream(outputPath, std::ios::binary)
           .write(reinterpret_cast<const char*>(last.result.Data()),
                  static_cast<std::streamsize>(last.result.Size()))) {
    std::fprintf(stderr, "imagehost-convert: cannot write %s\n", outputPath.c_str());
    return 1;
  }
  std::printf("%.2f %.2f\n", Median(inProcess), Median(throughWorker));
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 2 && arguments[0] == "make-photos") {
    return MakePhotos(arguments[1]);
  }
  if (arguments.size() == 4 && arguments[0] == "add-camera-metadata") {
    return AddCameraMetadata(arguments[1], arguments[2], arguments[3]);
  }
  if (arguments.size() == 3 && arguments[0] == "ssim") {
    InitialiseFreeImage();
    const std::optional<double> ssim = FileSsim(arguments[1], arguments[2]);
    if (!ssim) {
      std::fprintf(stderr, "imagehost-convert: cannot compare %s and %s\n", arguments[1].c_str(),
                   arguments[2].c_str());
      return 1;
    }
    std::printf("%.5f\n", *ssim);
    return 0;
  }
  if (arguments.size() < 2) {
    return Usage();
  }
  // The same parameters as a request's query, through the server's parser.
  std::string target = "/source";
  char separator = '?';
  int runs = 0;
  std::string workerProgram;
  SConversionLimits limits{};
  limits.maxPixels = 50'000'000;
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    if (flag == "--keep-metadata") {
      limits.keepMetadata = true;
      continue;
    }
    if (i + 1 >= arguments.size() || flag.size() < 3 || flag.compare(0, 2, "--") != 0) {
      return Usage();
    }
    const std::string& value = arguments[++i];
    if (flag == "--runs") {
      runs = std::max(1, std::atoi(value.c_str()));
      continue;
    }
    if (flag == "--worker") {
      workerProgram = value;
      continue;
    }
    target += separator + flag.substr(2) + "=" + value;
    separator = '&';
  }
  const SParsedRequest parsed = ParseImageRequest(target);
  if (!parsed.key) {
    std::fprintf(stderr, "imagehost-convert: %s\n", parsed.error.c_str());
    return 2;
  }
  if (!workerProgram.empty()) {
    return CompareWithWorker(arguments[0], arguments[1], workerProgram, parsed.key->image, limits,
                             std::max(1, runs));
  }
  const std::vector<std::uint8_t> source = ReadFile(arguments[0]);
  if (source.empty()) {
    std::fprintf(stderr, "imagehost-convert: cannot read %s\n", arguments[0].c_str());
    return 1;
  }
  InitialiseFreeImage();
  std::vector<double> milliseconds;
  SConversionResult result;
  for (int run = 0; run < std::max(1, runs); ++run) {
    const auto start = std::chrono::steady_clock::now();
    result = ConvertImage(source, parsed.key->image, limits);
    milliseconds.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (result.error != EConversionError::kNone) {
      std::fprintf(stderr, "imagehost-convert: %s\n", result.message.c_str());
      return 1;
    }
  }
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (!StreamBytes(result.stream.Get(), &data, &size) ||
      !std::ofstream(arguments[1], std::ios::binary)
           .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size))) {
    std::fprintf(stderr, "imagehost-convert: cannot write %s\n", arguments[1].c_str());
    return 1;
  }
  if (runs > 0) {
    std::sort(milliseconds.begin(), milliseconds.end());
    std::printf("%.2f %.2f\n", milliseconds[milliseconds.size() / 2], milliseconds.front());
  }
  return 0;
}
