// imagehost-operations-vs-libvips: the recipe's pixel operations against
// libvips' own on the same pixels, in one warm process.
//
//   imagehost-operations-vs-libvips PICTURE [--runs N]
//
// PICTURE is decoded once and scaled to 1280 pixels wide, 24-bit; each
// operation then runs N times (after one run to warm up) on a fresh copy of
// those pixels, ours in place and libvips' from memory to memory, with
// libvips' operation cache off and one thread each. Prints a Markdown table
// of the median and fastest run in milliseconds and the ratio of the
// medians (ours over libvips'; above 1 means slower), and how far the two
// results are apart (mean absolute difference in levels).
#include <FreeImage.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/freeimage_setup.h"
#include "imagehost/imaging/operations/attention_crop.h"
#include "imagehost/imaging/operations/freeimage_pixels.h"
#include "imagehost/imaging/operations/gaussian_blur.h"
#include "imagehost/imaging/operations/sharpen.h"

namespace {

using namespace NImageHost;

constexpr unsigned kWidth = 1280;
constexpr unsigned kCutSide = 320;

// Owns a reference to a libvips object.
template <typename T>
class CVipsRef {
 public:
  CVipsRef() = default;
  explicit CVipsRef(T* object) : m_object(object) {}
  CVipsRef(const CVipsRef&) = delete;
  CVipsRef& operator=(const CVipsRef&) = delete;
  ~CVipsRef() {
    if (m_object != nullptr) {
      g_object_unref(m_object);
    }
  }
  T* Get() const { return m_object; }
  T** Out() { return &m_object; }

 private:
  T* m_object = nullptr;
};

// A picture's pixels, top row first, packed, and what libvips sees of them.
struct SPicture {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> bgr;  // ours: FreeImage's order
  std::vector<std::uint8_t> rgb;  // libvips'
};

bool LoadPicture(const char* path, SPicture& picture) {
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path, 0);
  CBitmap decoded(format == FIF_UNKNOWN ? nullptr : FreeImage_Load(format, path, 0));
  if (!decoded) {
    return false;
  }
  CBitmap colour(FreeImage_ConvertTo24Bits(decoded.Get()));
  if (!colour) {
    return false;
  }
  const unsigned height = std::max(
      1u, static_cast<unsigned>(std::lround(static_cast<double>(FreeImage_GetHeight(colour.Get())) *
                                            kWidth / FreeImage_GetWidth(colour.Get()))));
  CBitmap scaled(FreeImage_Rescale(colour.Get(), static_cast<int>(kWidth), static_cast<int>(height),
                                   FILTER_CATMULLROM));
  const SPixels pixels = PixelsOf(scaled.Get());
  if (pixels.channels != 3) {
    return false;
  }
  picture.width = pixels.width;
  picture.height = pixels.height;
  const std::size_t rowBytes = std::size_t{pixels.width} * 3;
  picture.bgr.resize(rowBytes * pixels.height);
  for (unsigned y = 0; y < pixels.height; ++y) {
    std::memcpy(picture.bgr.data() + y * rowBytes, pixels.Row(y), rowBytes);
  }
  picture.rgb = picture.bgr;
  for (std::size_t i = 0; i < picture.rgb.size(); i += 3) {
    std::swap(picture.rgb[i], picture.rgb[i + 2]);
  }
  return true;
}

struct STimes {
  double median = 0;
  double fastest = 0;
};

// Runs prepare (untimed) then run, once to warm up and then runs times.
STimes Time(int runs, const std::function<void()>& prepare, const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i <= runs; ++i) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    run();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i > 0) {
      times.push_back(ms);
    }
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front()};
}

// A libvips operation on the picture: makes its result image from in.
using VipsOperation = std::function<int(VipsImage* in, VipsImage** out)>;

class CBench {
 public:
  CBench(const SPicture& picture, int runs) : m_picture(picture), m_runs(runs) {}

  bool Start() {
    CVipsRef<VipsImage> memory(vips_image_new_from_memory(
        m_picture.rgb.data(), m_picture.rgb.size(), static_cast<int>(m_picture.width),
        static_cast<int>(m_picture.height), 3, VIPS_FORMAT_UCHAR));
    return memory.Get() != nullptr && vips_copy(memory.Get(), m_vipsInput.Out(), "interpretation",
                                                VIPS_INTERPRETATION_sRGB, nullptr) == 0;
  }

  // Our operation on a copy of the picture's pixels, in place, and libvips'
  // from its input to memory.
  void Row(const std::string& name, const std::function<void(const SPixels&)>& ours,
           const VipsOperation& theirs) {
    std::vector<std::uint8_t> work(m_picture.bgr.size());
    SPixels pixels;
    pixels.top = work.data();
    pixels.pitch = static_cast<std::ptrdiff_t>(m_picture.width) * 3;
    pixels.width = m_picture.width;
    pixels.height = m_picture.height;
    pixels.channels = 3;
    const auto copy = [&] { std::memcpy(work.data(), m_picture.bgr.data(), work.size()); };
    const STimes ourTimes = Time(m_runs, copy, [&] { ours(pixels); });

    std::vector<std::uint8_t> result;
    bool failed = false;
    const STimes theirTimes = Time(
        m_runs, [] {},
        [&] {
          CVipsRef<VipsImage> out;
          std::size_t size = 0;
          void* memory = nullptr;
          if (theirs(m_vipsInput.Get(), out.Out()) != 0 ||
              (memory = vips_image_write_to_memory(out.Get(), &size)) == nullptr) {
            failed = true;
            return;
          }
          result.assign(static_cast<std::uint8_t*>(memory),
                        static_cast<std::uint8_t*>(memory) + size);
          g_free(memory);
        });
    if (failed) {
      std::printf("| %s | libvips failed: %s | | | |\n", name.c_str(), vips_error_buffer());
      vips_error_clear();
      return;
    }
    std::string difference = "-";
    if (result.size() == work.size()) {
      double total = 0;
      for (std::size_t i = 0; i < work.size(); i += 3) {
        for (unsigned c = 0; c < 3; ++c) {
          total += std::abs(int{work[i + c]} - int{result[i + 2 - c]});
        }
      }
      char text[32];
      std::snprintf(text, sizeof text, "%.2f", total / static_cast<double>(work.size()));
      difference = text;
    }
    std::printf("| %s | %.2f (%.2f) | %.2f (%.2f) | %.2fx | %s |\n", name.c_str(), ourTimes.median,
                ourTimes.fastest, theirTimes.median, theirTimes.fastest,
                ourTimes.median / theirTimes.median, difference.c_str());
  }

 private:
  const SPicture& m_picture;
  const int m_runs;
  CVipsRef<VipsImage> m_vipsInput;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--runs") == 0))) {
    std::fputs("usage: imagehost-operations-vs-libvips PICTURE [--runs N]\n", stderr);
    return 2;
  }
  const int runs = argc == 4 ? std::max(1, std::atoi(argv[3])) : 15;
  if (VIPS_INIT(argv[0]) != 0) {
    std::fprintf(stderr, "imagehost-operations-vs-libvips: libvips: %s\n", vips_error_buffer());
    return 1;
  }
  vips_cache_set_max(0);
  vips_concurrency_set(1);
  InitialiseFreeImage();
  SPicture picture;
  if (!LoadPicture(argv[1], picture)) {
    std::fprintf(stderr, "imagehost-operations-vs-libvips: cannot read %s\n", argv[1]);
    return 1;
  }
  CBench bench(picture, runs);
  if (!bench.Start()) {
    std::fprintf(stderr, "imagehost-operations-vs-libvips: libvips: %s\n", vips_error_buffer());
    return 1;
  }
  std::printf("%s, %ux%u, %d runs; milliseconds: median (fastest)\n\n", argv[1], picture.width,
              picture.height, runs);
  std::printf("| operation | ours ms | libvips ms | ratio | mean diff |\n|---|---|---|---|---|\n");
  for (const double sigma : {1.0, 3.0, 10.0}) {
    bench.Row(
        "blur sigma " + std::to_string(static_cast<int>(sigma)),
        [sigma](const SPixels& pixels) { GaussianBlur(pixels, sigma); },
        [sigma](VipsImage* in, VipsImage** out) {
          return vips_gaussblur(in, out, sigma, nullptr);
        });
  }
  for (const double sigma : {0.5, 1.0, 2.0}) {
    char name[32];
    std::snprintf(name, sizeof name, "sharpen sigma %g", sigma);
    bench.Row(
        name, [sigma](const SPixels& pixels) { Sharpen(pixels, sigma); },
        [sigma](VipsImage* in, VipsImage** out) {
          return vips_sharpen(in, out, "sigma", sigma, nullptr);
        });
  }
  // Our cut's pixels are copied out, as libvips' result holds them.
  std::vector<std::uint8_t> cut(std::size_t{kCutSide} * kCutSide * 3);
  bench.Row(
      "attention cut 320x320",
      [&cut](const SPixels& pixels) {
        const auto rect = AttentionCut(pixels, kCutSide, kCutSide);
        for (unsigned y = 0; rect && y < kCutSide; ++y) {
          std::memcpy(cut.data() + std::size_t{y} * kCutSide * 3,
                      pixels.Row(static_cast<unsigned>(rect->y + y)) + rect->x * 3, kCutSide * 3);
        }
      },
      [](VipsImage* in, VipsImage** out) {
        return vips_smartcrop(in, out, kCutSide, kCutSide, "interesting",
                              VIPS_INTERESTING_ATTENTION, nullptr);
      });
  vips_shutdown();
  return 0;
}
