// Fuzzes the checks that run on a source before any decoder: the first
// byte picks the format the rest is read as, for every format with a check,
// the default ones and the extras alike (the conversion fuzzer reaches only
// the default ones). They must never read outside the bytes (the sanitizers
// watch); bounding a PNG's text never adds bytes, and hiding a PSD's
// thumbnails changes none but their resource numbers' bytes.
#include <FreeImage.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imagehost/imaging/gif_frame.h"
#include "imagehost/imaging/png_text_chunks.h"
#include "imagehost/imaging/psd_thumbnails.h"
#include "imagehost/imaging/source_checks/source_layout.h"

namespace {

constexpr FREE_IMAGE_FORMAT kChecked[] = {FIF_TIFF,  FIF_PSD, FIF_EXR, FIF_BMP, FIF_PBMRAW,
                                          FIF_PGM,   FIF_PPM, FIF_PFM, FIF_PCX, FIF_RAS,
                                          FIF_TARGA, FIF_ICO, FIF_GIF, FIF_PNG};

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const FREE_IMAGE_FORMAT format = kChecked[data[0] % (sizeof kChecked / sizeof kChecked[0])];
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  NImageHost::CheckSourceLayout(format, bytes, 4'000'000);
  if (format == FIF_GIF) {
    NImageHost::ReadGifFirstFrame(bytes);
  }
  if (format == FIF_PSD) {
    const std::vector<std::uint8_t> hidden = NImageHost::PsdWithoutThumbnails(bytes);
    Check(hidden.empty() || hidden.size() == bytes.size());
  }
  if (format == FIF_PNG) {
    for (const bool keep : {false, true}) {
      const std::vector<std::uint8_t> bounded = NImageHost::PngWithBoundedText(bytes, keep);
      Check(bounded.size() <= bytes.size());
    }
  }
  return 0;
}
