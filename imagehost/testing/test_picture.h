// CTestPicture: a picture the pixel operations' tests own and look at
// through SPixels, stored top row first or bottom row first (as FreeImage
// stores it), each row padded with bytes the operations must never touch.
// Used from one test's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagehost/imaging/operations/pixel_view.h"

namespace NImageHost {

enum class ERowOrder { kTopFirst, kBottomFirst };

class CTestPicture {
 public:
  static constexpr std::uint8_t kPadding = 0xA5;
  static constexpr std::size_t kPaddingBytes = 7;

  CTestPicture(unsigned width, unsigned height, unsigned channels,
               ERowOrder order = ERowOrder::kTopFirst)
      : m_width(width),
        m_height(height),
        m_channels(channels),
        m_order(order),
        m_stride(std::size_t{width} * channels + kPaddingBytes),
        m_bytes(m_stride * height, kPadding) {
    Fill(std::vector<std::uint8_t>(channels, 0));
  }

  unsigned Width() const { return m_width; }
  unsigned Height() const { return m_height; }
  unsigned Channels() const { return m_channels; }

  std::uint8_t* At(unsigned x, unsigned y) {
    return m_bytes.data() + StoredRow(y) * m_stride + std::size_t{x} * m_channels;
  }
  const std::uint8_t* At(unsigned x, unsigned y) const {
    return m_bytes.data() + StoredRow(y) * m_stride + std::size_t{x} * m_channels;
  }
  std::vector<std::uint8_t> Pixel(unsigned x, unsigned y) const {
    return {At(x, y), At(x, y) + m_channels};
  }

  // colour: one level per channel (blue, green, red[, alpha]).
  void FillRect(unsigned left, unsigned top, unsigned width, unsigned height,
                const std::vector<std::uint8_t>& colour) {
    for (unsigned y = top; y < top + height; ++y) {
      for (unsigned x = left; x < left + width; ++x) {
        std::copy(colour.begin(), colour.end(), At(x, y));
      }
    }
  }
  void Fill(const std::vector<std::uint8_t>& colour) { FillRect(0, 0, m_width, m_height, colour); }

  SPixels View() {
    SPixels pixels;
    pixels.top = At(0, 0);
    pixels.pitch = static_cast<std::ptrdiff_t>(m_stride);
    if (m_order == ERowOrder::kBottomFirst) {
      pixels.pitch = -pixels.pitch;
    }
    pixels.width = m_width;
    pixels.height = m_height;
    pixels.channels = m_channels;
    return pixels;
  }

  // The same picture stored the other way up.
  CTestPicture Flipped() const {
    CTestPicture flipped(
        m_width, m_height, m_channels,
        m_order == ERowOrder::kTopFirst ? ERowOrder::kBottomFirst : ERowOrder::kTopFirst);
    for (unsigned y = 0; y < m_height; ++y) {
      std::copy_n(At(0, y), std::size_t{m_width} * m_channels, flipped.At(0, y));
    }
    return flipped;
  }

  // The pixels, top row first, without padding.
  std::vector<std::uint8_t> Levels() const {
    std::vector<std::uint8_t> levels;
    for (unsigned y = 0; y < m_height; ++y) {
      levels.insert(levels.end(), At(0, y), At(0, y) + std::size_t{m_width} * m_channels);
    }
    return levels;
  }

  // Whether every padding byte is as it was made.
  bool PaddingIntact() const {
    for (std::size_t row = 0; row < m_height; ++row) {
      const auto* padding = m_bytes.data() + row * m_stride + m_stride - kPaddingBytes;
      if (std::any_of(padding, padding + kPaddingBytes,
                      [](std::uint8_t byte) { return byte != kPadding; })) {
        return false;
      }
    }
    return true;
  }

 private:
  std::size_t StoredRow(unsigned y) const {
    return m_order == ERowOrder::kTopFirst ? y : m_height - 1 - y;
  }

  unsigned m_width;
  unsigned m_height;
  unsigned m_channels;
  ERowOrder m_order;
  std::size_t m_stride;
  std::vector<std::uint8_t> m_bytes;
};

}  // namespace NImageHost
