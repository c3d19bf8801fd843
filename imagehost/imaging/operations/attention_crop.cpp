#include "imagehost/imaging/operations/attention_crop.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

#include "imagehost/imaging/operations/luminance.h"
#include "imagehost/imaging/operations/scratch_buffer.h"

namespace NImageHost {
namespace {

// Samples taken across and down each block of the picture that makes one
// pixel of the shrunk copy: enough to see a block's texture without reading
// every pixel of a large picture.
constexpr unsigned kSamplesAcross = 4;

// Changes of luminance up to this many levels are grain, not edges.
constexpr int kGrain = 6;
// Chroma (the largest channel less the smallest) beyond this draws the eye,
// a quarter level of interest for each level beyond.
constexpr int kPlainChroma = 80;
// What a pixel of skin tone is worth, in levels of edge.
constexpr int kSkinInterest = 40;

// The source columns (or rows) a shrunk pixel's block is sampled at: for
// block i, count[i] of them from first[i] on in positions.
struct SSampling {
  std::vector<unsigned> positions;
  std::vector<unsigned> first;
  std::vector<unsigned> count;
};

SSampling SamplingOf(unsigned side, unsigned factor) {
  SSampling sampling;
  for (unsigned start = 0; start < side; start += factor) {
    const unsigned length = std::min(factor, side - start);
    const unsigned samples = std::min(length, kSamplesAcross);
    sampling.first.push_back(static_cast<unsigned>(sampling.positions.size()));
    sampling.count.push_back(samples);
    for (unsigned j = 0; j < samples; ++j) {
      sampling.positions.push_back(start + length * (2 * j + 1) / (2 * samples));
    }
  }
  return sampling;
}

// Levels 0..255.
int Luminance(int blue, int green, int red) {
  return static_cast<int>(Luminance256(static_cast<unsigned>(blue), static_cast<unsigned>(green),
                                       static_cast<unsigned>(red)) >>
                          8);
}

bool IsSkin(int blue, int green, int red) {
  // Chroma within the skin tones' cluster, on pixels neither dark nor pale.
  const int luminance = Luminance(blue, green, red);
  const int cb = 128 + ((-43 * red - 85 * green + 128 * blue) >> 8);
  const int cr = 128 + ((128 * red - 107 * green - 21 * blue) >> 8);
  return luminance > 48 && luminance < 240 && cb >= 85 && cb <= 125 && cr >= 138 && cr <= 170;
}

// What a block's samples add up to.
struct SBlock {
  unsigned blue = 0;
  unsigned green = 0;
  unsigned red = 0;
  unsigned alpha = 0;
  unsigned darkest = 255;
  unsigned lightest = 0;
};

template <unsigned Channels>
void AddSamples(const std::uint8_t* row, const SSampling& across, std::vector<SBlock>& blocks) {
  for (std::size_t bx = 0; bx < blocks.size(); ++bx) {
    SBlock& block = blocks[bx];
    const unsigned* positions = across.positions.data() + across.first[bx];
    for (unsigned i = 0; i < across.count[bx]; ++i) {
      const std::uint8_t* pixel = row + std::size_t{positions[i]} * Channels;
      unsigned blue = pixel[0];
      unsigned green = pixel[1];
      unsigned red = pixel[2];
      if constexpr (Channels == 4) {
        // Laid on black: level x alpha / 255, as 257 / 65536 has it.
        const unsigned alpha = pixel[3];
        blue = (blue * alpha * 257 + 32768) >> 16;
        green = (green * alpha * 257 + 32768) >> 16;
        red = (red * alpha * 257 + 32768) >> 16;
        block.alpha += alpha;
      }
      block.blue += blue;
      block.green += green;
      block.red += red;
      const unsigned luminance = Luminance256(blue, green, red) >> 8;
      block.darkest = std::min(block.darkest, luminance);
      block.lightest = std::max(block.lightest, luminance);
    }
  }
}

// A row of the shrunk copy: each block's luminance (levels, colour laid on
// black where there is alpha), opacity, and the interest of its colour and
// texture.
struct SShrunkRow {
  std::vector<int> luminance;
  std::vector<int> opacity;
  std::vector<int> interest;
};

void Summarise(const std::vector<SBlock>& blocks, const SSampling& across, unsigned rowSamples,
               bool hasAlpha, SShrunkRow& row) {
  for (std::size_t bx = 0; bx < blocks.size(); ++bx) {
    const SBlock& block = blocks[bx];
    const unsigned samples = across.count[bx] * rowSamples;
    const auto mean = [samples](unsigned sum) {
      return static_cast<int>((sum + samples / 2) / samples);
    };
    const int blue = mean(block.blue);
    const int green = mean(block.green);
    const int red = mean(block.red);
    const int opacity = hasAlpha ? mean(block.alpha) : 255;
    row.luminance[bx] = Luminance(blue, green, red);
    row.opacity[bx] = opacity;
    int interest = std::max(0, static_cast<int>(block.lightest - block.darkest) - kGrain);
    if (opacity > 0) {
      // Colour is judged unlaid, as it shows where the pixels show.
      const auto straight = [opacity](int level) {
        return std::min(255, (level * 255 + opacity / 2) / opacity);
      };
      const int b = straight(blue);
      const int g = straight(green);
      const int r = straight(red);
      const int chroma = std::max({b, g, r}) - std::min({b, g, r});
      interest += std::max(0, chroma - kPlainChroma) / 4;
      if (IsSkin(b, g, r)) {
        interest += kSkinInterest;
      }
    }
    row.interest[bx] = interest;
  }
}

// Each shrunk pixel's interest: its colour and texture plus the change of
// luminance across it, as much as it is visible; at most 849, so that a
// window's sum fits 32 bits. Made a row of blocks at a time, with the rows
// above and below for the change of luminance.
class CInterestMap {
 public:
  CInterestMap(const SPixels& pixels, unsigned factor)
      : m_across(SamplingOf(pixels.width, factor)),
        m_width(static_cast<unsigned>(m_across.first.size())) {
    const SSampling down = SamplingOf(pixels.height, factor);
    m_height = static_cast<unsigned>(down.first.size());
    m_interest = UninitialisedScratch<std::uint16_t>(std::size_t{m_width} * m_height);
    for (SShrunkRow& row : m_rows) {
      row.luminance.resize(m_width);
      row.opacity.resize(m_width);
      row.interest.resize(m_width);
    }
    std::vector<SBlock> blocks(m_width);
    for (unsigned by = 0; by < m_height; ++by) {
      std::fill(blocks.begin(), blocks.end(), SBlock{});
      for (unsigned j = 0; j < down.count[by]; ++j) {
        const std::uint8_t* row = pixels.Row(down.positions[down.first[by] + j]);
        if (pixels.channels == 3) {
          AddSamples<3>(row, m_across, blocks);
        } else {
          AddSamples<4>(row, m_across, blocks);
        }
      }
      Summarise(blocks, m_across, down.count[by], pixels.channels == 4, m_rows[by % 3]);
      if (by > 0) {
        ScoreRow(by - 1, by);
      }
    }
    ScoreRow(m_height - 1, m_height - 1);
  }

  unsigned Width() const { return m_width; }
  unsigned Height() const { return m_height; }
  const std::uint16_t* Row(unsigned y) const { return m_interest.get() + std::size_t{y} * m_width; }

 private:
  // Row y's interest, once the rows below it up to below have been shrunk.
  void ScoreRow(unsigned y, unsigned below) {
    const SShrunkRow& row = m_rows[y % 3];
    const std::vector<int>& up = m_rows[(y == 0 ? 0 : y - 1) % 3].luminance;
    const std::vector<int>& down = m_rows[below % 3].luminance;
    std::uint16_t* interest = m_interest.get() + std::size_t{y} * m_width;
    for (unsigned x = 0; x < m_width; ++x) {
      const int across =
          std::abs(row.luminance[std::min(x + 1, m_width - 1)] - row.luminance[x == 0 ? 0 : x - 1]);
      const int edge = std::max(0, across + std::abs(down[x] - up[x]) - kGrain);
      interest[x] = static_cast<std::uint16_t>((edge + row.interest[x]) * row.opacity[x] / 255);
    }
  }

  const SSampling m_across;
  const unsigned m_width;
  unsigned m_height = 0;
  std::array<SShrunkRow, 3> m_rows;  // row y at y % 3
  std::unique_ptr<std::uint16_t[]> m_interest;
};

// Where a window of the map holds the most interest, by its top-left block.
struct SWindowPlace {
  unsigned x = 0;
  unsigned y = 0;
  bool featureless = true;  // every place holds as much
};

// The sums of each column's rows from top to top + height, slid down a row
// at a time.
class CColumnSums {
 public:
  CColumnSums(const CInterestMap& map, unsigned top, unsigned height)
      : m_map(map), m_sums(map.Width(), 0), m_top(top), m_height(height) {
    for (unsigned y = top; y < top + height; ++y) {
      Add(m_map.Row(y), 1);
    }
  }
  void SlideDown() {
    Add(m_map.Row(m_top + m_height), 1);
    Add(m_map.Row(m_top), -1);
    ++m_top;
  }
  // The sum of columns x .. x + width - 1.
  std::uint32_t Sum(unsigned x, unsigned width) const {
    std::uint32_t sum = 0;
    for (unsigned i = x; i < x + width; ++i) {
      sum += m_sums[i];
    }
    return sum;
  }
  std::uint32_t operator[](unsigned x) const { return m_sums[x]; }

 private:
  void Add(const std::uint16_t* row, int sign) {
    for (unsigned x = 0; x < m_map.Width(); ++x) {
      m_sums[x] += static_cast<std::uint32_t>(sign * row[x]);
    }
  }
  const CInterestMap& m_map;
  std::vector<std::uint32_t> m_sums;
  unsigned m_top;
  const unsigned m_height;
};

// A window's worth is its interest with that of its middle (half its width
// and height) counted again: a subject is framed rather than cut at the
// edge for more of what surrounds it. offCentre(x, y) ranks places of equal
// worth: the least wins.
template <typename OffCentre>
SWindowPlace MostInteresting(const CInterestMap& map, unsigned windowWidth, unsigned windowHeight,
                             const OffCentre& offCentre) {
  const unsigned middleWidth = std::max(1u, windowWidth / 2);
  const unsigned middleHeight = std::max(1u, windowHeight / 2);
  const unsigned middleLeft = (windowWidth - middleWidth) / 2;
  const unsigned middleTop = (windowHeight - middleHeight) / 2;
  CColumnSums whole(map, 0, windowHeight);
  CColumnSums middle(map, middleTop, middleHeight);
  SWindowPlace best;
  std::uint32_t bestWorth = 0;
  auto bestOffCentre = offCentre(0, 0);
  bool first = true;
  for (unsigned y = 0;; ++y) {
    std::uint32_t wholeSum = whole.Sum(0, windowWidth);
    std::uint32_t middleSum = middle.Sum(middleLeft, middleWidth);
    for (unsigned x = 0;; ++x) {
      const std::uint32_t worth = wholeSum + middleSum;
      if (first) {
        first = false;
        bestWorth = worth;
      } else if (worth != bestWorth) {
        best.featureless = false;
      }
      if (worth > bestWorth || (worth == bestWorth && offCentre(x, y) < bestOffCentre)) {
        bestWorth = worth;
        bestOffCentre = offCentre(x, y);
        best.x = x;
        best.y = y;
      }
      if (x + windowWidth == map.Width()) {
        break;
      }
      wholeSum += whole[x + windowWidth] - whole[x];
      middleSum += middle[x + middleLeft + middleWidth] - middle[x + middleLeft];
    }
    if (y + windowHeight == map.Height()) {
      break;
    }
    whole.SlideDown();
    middle.SlideDown();
  }
  return best;
}

}  // namespace

std::optional<SRect> AttentionCut(const SPixels& pixels, std::uint64_t width,
                                  std::uint64_t height) {
  if ((pixels.channels != 3 && pixels.channels != 4) || pixels.width == 0 || pixels.height == 0) {
    return std::nullopt;
  }
  width = std::clamp<std::uint64_t>(width, 1, pixels.width);
  height = std::clamp<std::uint64_t>(height, 1, pixels.height);
  const unsigned factor =
      (std::max(pixels.width, pixels.height) + kAttentionSide - 1) / kAttentionSide;
  const CInterestMap map(pixels, factor);
  // The window of whole blocks that the cut holds, at each place it fits.
  const auto windowWidth =
      static_cast<unsigned>(std::clamp<std::uint64_t>(width / factor, 1, map.Width()));
  const auto windowHeight =
      static_cast<unsigned>(std::clamp<std::uint64_t>(height / factor, 1, map.Height()));
  // Twice the distance of a window's middle from the picture's, in source
  // pixels, so that it stays whole.
  const auto offCentre = [&](unsigned x, unsigned y) {
    const auto along = [factor](unsigned start, unsigned length, unsigned side) {
      return std::llabs(static_cast<long long>(2 * start + length) * factor -
                        static_cast<long long>(side));
    };
    return along(x, windowWidth, pixels.width) + along(y, windowHeight, pixels.height);
  };
  const SWindowPlace place = MostInteresting(map, windowWidth, windowHeight, offCentre);
  if (place.featureless) {
    // Nothing stands out: the middle, to the pixel.
    return SRect{(pixels.width - width) / 2, (pixels.height - height) / 2, width, height};
  }
  // The cut centred on the window's blocks, moved within the picture: it is
  // at least as large as the window, so it still holds it.
  const auto cutAt = [factor](unsigned start, unsigned length, std::uint64_t cut, unsigned side) {
    const auto middle = static_cast<long long>((2 * std::uint64_t{start} + length) * factor);
    const long long at = (middle - static_cast<long long>(cut)) / 2;
    return static_cast<std::uint64_t>(
        std::clamp<long long>(at, 0, static_cast<long long>(side - cut)));
  };
  return SRect{cutAt(place.x, windowWidth, width, pixels.width),
               cutAt(place.y, windowHeight, height, pixels.height), width, height};
}

}  // namespace NImageHost
