// Encoding a converted bitmap as AVIF (an AV1 still image in a HEIF
// container) with libavif. FreeImage has no AVIF codec, so this is the one
// output format that leaves the pipeline outside it.
//
// Thread-safe: each call makes and releases its own encoder. The encoder
// runs its own threads (kAvifThreads) inside the calling process, which for
// the server is a confined worker: they share its memory and CPU bounds.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace NImageHost {

// The quality a request without one gets (quantizer 25).
inline constexpr int kAvifDefaultQuality = 60;

// The AV1 encoder (aom) and its speed (0 slowest .. 10 fastest), chosen by
// measuring aom's speeds 6 to 9 and SVT-AV1 on the thumbnail rows'
// photograph (docs/benchmarks.md): speed 6 is the one whose bytes at equal
// SSIM reach libvips's AVIF (speed 9 needs a fifth more), while still taking
// well under its time.
inline constexpr int kAvifSpeed = 6;

// Threads one encode may run: two nearly halve a 1280-pixel encode; more
// would take cores from the pool's other conversions.
inline constexpr int kAvifThreads = 2;

// AV1's quantizer (0 best .. 63 worst) for a quality of 1..100: linear,
// 100 -> 0 and 1 -> 62, rounded to nearest.
int AvifQuantizer(int quality);

// bitmap encoded as AVIF: 4:2:0 colour, its alpha channel kept as a second
// image when it is 32-bit, and its ICC profile carried along. bitmap must be
// a standard 24- or 32-bit one. Empty if the encoder refuses it.
std::vector<std::uint8_t> EncodeAvif(FIBITMAP* bitmap, std::optional<int> quality);

// Whether bytes start with a file-type box naming an AVIF brand ("avif"
// still image, "avis" sequence) as its major or a compatible brand.
bool IsAvif(const std::uint8_t* bytes, std::size_t size);

}  // namespace NImageHost
