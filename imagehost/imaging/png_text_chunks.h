// PNG's text chunks, bounded before the decoder sees them. FreeImage's PNG
// decoder inflates every compressed text chunk (zTXt, iTXt) to up to 8 MB
// and keeps them all, so a small file of many such chunks takes gigabytes
// in the header-only pass already. Without --keep-metadata nothing of them
// reaches the output, so all text chunks go; with it, a compressed one is
// kept only if it inflates within a bound, checked here by inflating it
// into a small scratch buffer.
#pragma once

#include <cstdint>
#include <vector>

namespace NImageHost {

// Largest text a compressed chunk may inflate to, and all of them together.
constexpr std::uint64_t kMaxPngTextChunkBytes = 1u << 20;
constexpr std::uint64_t kMaxPngTextBytes = 4u << 20;
// Bytes inflated to measure them, kept or not: past it, compressed chunks
// are dropped unmeasured, so that a file of many chunks each just past the
// bound costs no more time than one of a few.
constexpr std::uint64_t kMaxPngTextInflated = 8u << 20;

// The PNG without the text chunks to drop; empty if there are none (the
// source is then handed over as it is). Bytes after a malformed chunk are
// kept as they are, for the decoder to judge.
std::vector<std::uint8_t> PngWithBoundedText(const std::vector<std::uint8_t>& png,
                                             bool keepMetadata);

}  // namespace NImageHost
