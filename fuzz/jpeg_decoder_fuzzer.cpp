// Fuzzes the direct JPEG path on the bytes of a source file: the header
// reader, the scan selection and the decoder, at 1/8 of the size (where AC
// scans are left out) and at full size, must neither crash nor leak
// whatever the bytes, and what the scan selection keeps must be a JPEG no
// larger than what it was given.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "imagehost/imaging/freeimage_setup.h"
#include "imagehost/imaging/jpeg_decoder.h"
#include "imagehost/imaging/jpeg_scan_selection.h"
#include "imagehost/imaging/library_messages.h"

namespace {

using namespace NImageHost;

// Large enough for the seeds' pictures, small enough to keep runs fast.
constexpr std::uint64_t kFullSizeLimit = 1'000'000;
constexpr std::uint64_t kEighthLimit = 16'000'000;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InitialiseFreeImage();
  CLibraryMessages messages;
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::vector<std::uint8_t> kept = WithoutAcScans(bytes);
  Check(kept.empty() || (kept.size() <= bytes.size() && kept[0] == 0xFF && kept[1] == 0xD8));
  const std::optional<SSourceHeader> header = ReadJpegHeader(bytes);
  if (!header) {
    return 0;
  }
  Check(header->orientation >= 1 && header->orientation <= 8);
  const std::uint64_t pixels = header->stored.width * header->stored.height;
  if (pixels <= kEighthLimit) {
    const SSize eighth{header->stored.width / 16 + 1, header->stored.height / 16 + 1};
    const CBitmap reduced = DecodeJpeg(bytes, *header, eighth);
  }
  if (pixels <= kFullSizeLimit) {
    const CBitmap full = DecodeJpeg(bytes, *header, header->Upright());
  }
  return 0;
}
