#include "imagehost/imaging/operations/blur_boxes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

#include "imagehost/imaging/operations/scratch_buffer.h"

namespace NImageHost {
namespace {

constexpr unsigned kBoxes = 3;

// Sums are below 2^24 (boxes up to 513 samples wide; sigma 100 makes them
// about 200), so a float holds them exactly; signed, since that is the
// conversion vector units have.
std::uint16_t Scaled(std::int32_t sum, float scale) {
  return static_cast<std::uint16_t>(static_cast<float>(sum) * scale + 0.5f);
}

// out's pixels from .. to - 1 (pixel 0 at in and out; negative pixels are
// the extended edge) as the mean of in's pixels within radius of each.
template <unsigned Channels>
void BoxAlongRow(const std::uint16_t* in, std::uint16_t* out, std::ptrdiff_t from,
                 std::ptrdiff_t to, unsigned radius) {
  const float scale = 1.0f / static_cast<float>(2 * radius + 1);
  const auto reach = static_cast<std::ptrdiff_t>(radius);
  std::int32_t sums[Channels] = {};
  for (std::ptrdiff_t x = from - reach; x <= from + reach; ++x) {
    for (unsigned c = 0; c < Channels; ++c) {
      sums[c] += in[x * Channels + c];
    }
  }
  for (unsigned c = 0; c < Channels; ++c) {
    out[from * Channels + c] = Scaled(sums[c], scale);
  }
  for (std::ptrdiff_t x = from + 1; x < to; ++x) {
    const std::uint16_t* entering = in + (x + reach) * Channels;
    const std::uint16_t* leaving = in + (x - reach - 1) * Channels;
    for (unsigned c = 0; c < Channels; ++c) {
      sums[c] += entering[c] - leaving[c];
      out[x * Channels + c] = Scaled(sums[c], scale);
    }
  }
}

void BoxAlongRow(unsigned channels, const std::uint16_t* in, std::uint16_t* out,
                 std::ptrdiff_t from, std::ptrdiff_t to, unsigned radius) {
  switch (channels) {
    case 1:
      return BoxAlongRow<1>(in, out, from, to, radius);
    case 2:
      return BoxAlongRow<2>(in, out, from, to, radius);
    case 3:
      return BoxAlongRow<3>(in, out, from, to, radius);
    default:
      return BoxAlongRow<4>(in, out, from, to, radius);
  }
}

// The column sums' loops, written for the vectoriser (imagehost/CMakeLists.txt
// builds this file at -O3).
void AddRow(std::int32_t* __restrict sums, const std::uint16_t* __restrict row, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    sums[i] += row[i];
  }
}

void SlideRow(std::int32_t* __restrict sums, const std::uint16_t* __restrict entering,
              const std::uint16_t* __restrict leaving, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    sums[i] += entering[i] - leaving[i];
  }
}

void ScaleRow(std::uint16_t* __restrict out, const std::int32_t* __restrict sums, float scale,
              std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = Scaled(sums[i], scale);
  }
}

// The vertical boxes as a pipeline of rows: stage 0 holds the source rows,
// each blurred along the row as it is loaded; stage s (1..3) is stage s - 1
// after the box of radius radii[s - 1] down the columns, and each stage
// makes its rows only as the next asks for them, into a ring just deep
// enough for the next's box. Stages 1 and 2 also make the rows beyond the
// picture's top and bottom that the later boxes reach, from the extended
// source, so the edges come out as if one kernel ran over it.
class CBoxPipeline {
 public:
  CBoxPipeline(CSampleRows& rows, const SSampleShape& shape, const std::array<unsigned, 3>& radii)
      : m_rows(rows),
        m_shape(shape),
        m_radii(radii),
        m_count(std::size_t{shape.width} * shape.channels),
        m_reach(radii[0] + radii[1] + radii[2]) {
    const std::size_t padded = m_count + 2 * std::size_t{m_reach} * shape.channels;
    m_rowA = UninitialisedScratch<std::uint16_t>(padded);
    m_rowB = UninitialisedScratch<std::uint16_t>(padded);
    m_out = UninitialisedScratch<std::uint16_t>(m_count);
    std::ptrdiff_t beyond = 0;  // rows beyond each edge a stage makes
    for (unsigned s = kBoxes; s-- > 0;) {
      // Stage s's ring feeds the box of radius m_radii[s].
      SStage& stage = m_stages[s];
      stage.slots = 2 * m_radii[s] + 2;
      stage.ring = UninitialisedScratch<std::uint16_t>(m_count * stage.slots);
      if (s > 0) {
        beyond += m_radii[s];
        stage.next = -beyond;
      }
    }
    for (auto& sums : m_sums) {
      sums = UninitialisedScratch<std::int32_t>(m_count);
    }
  }

  void Run() {
    for (unsigned y = 0; y < m_shape.height; ++y) {
      MakeRow(kBoxes, y, m_out.get());
      m_rows.Store(y, m_out.get());
    }
  }

 private:
  struct SStage {
    std::unique_ptr<std::uint16_t[]> ring;
    unsigned slots = 0;
    std::ptrdiff_t next = 0;  // the next row the stage makes
  };

  std::uint16_t* Slot(unsigned stage, std::ptrdiff_t y) {
    const auto slots = static_cast<std::ptrdiff_t>(m_stages[stage].slots);
    return m_stages[stage].ring.get() +
           static_cast<std::size_t>((y % slots + slots) % slots) * m_count;
  }

  // Row y of stage (0: the source, clamped to the picture), made if it
  // hasn't been.
  const std::uint16_t* Row(unsigned stage, std::ptrdiff_t y) {
    if (stage == 0) {
      y = std::clamp<std::ptrdiff_t>(y, 0, m_shape.height - 1);
    }
    while (m_stages[stage].next <= y) {
      const std::ptrdiff_t made = m_stages[stage].next++;
      if (stage == 0) {
        LoadRow(static_cast<unsigned>(made));
      } else {
        MakeRow(stage, made, Slot(stage, made));
      }
    }
    return Slot(stage, y);
  }

  void LoadRow(unsigned y) {
    const unsigned channels = m_shape.channels;
    const std::ptrdiff_t width = m_shape.width;
    std::uint16_t* a = m_rowA.get() + std::size_t{m_reach} * channels;
    std::uint16_t* b = m_rowB.get() + std::size_t{m_reach} * channels;
    m_rows.Load(y, a);
    ExtendRow(a, m_shape.width, channels, m_reach);
    const auto beyond2 = static_cast<std::ptrdiff_t>(m_radii[1] + m_radii[2]);
    const auto beyond3 = static_cast<std::ptrdiff_t>(m_radii[2]);
    BoxAlongRow(channels, a, b, -beyond2, width + beyond2, m_radii[0]);
    BoxAlongRow(channels, b, a, -beyond3, width + beyond3, m_radii[1]);
    BoxAlongRow(channels, a, Slot(0, y), 0, width, m_radii[2]);
  }

  // Row y of stage (1..3) into out: the box of radius m_radii[stage - 1]
  // down stage - 1's columns, its sums slid on from row y - 1 when that was
  // the last made.
  void MakeRow(unsigned stage, std::ptrdiff_t y, std::uint16_t* out) {
    const unsigned radius = m_radii[stage - 1];
    const auto reach = static_cast<std::ptrdiff_t>(radius);
    std::int32_t* sums = m_sums[stage - 1].get();
    if (!m_started[stage - 1]) {
      m_started[stage - 1] = true;
      std::fill_n(sums, m_count, 0);
      for (std::ptrdiff_t i = y - reach; i <= y + reach; ++i) {
        AddRow(sums, Row(stage - 1, i), m_count);
      }
    } else {
      const std::uint16_t* entering = Row(stage - 1, y + reach);
      SlideRow(sums, entering, Row(stage - 1, y - reach - 1), m_count);
    }
    ScaleRow(out, sums, 1.0f / static_cast<float>(2 * radius + 1), m_count);
  }

  CSampleRows& m_rows;
  const SSampleShape m_shape;
  const std::array<unsigned, 3> m_radii;
  const std::size_t m_count;
  const unsigned m_reach;
  std::unique_ptr<std::uint16_t[]> m_rowA;
  std::unique_ptr<std::uint16_t[]> m_rowB;
  std::unique_ptr<std::uint16_t[]> m_out;
  SStage m_stages[kBoxes];
  // The column sums of the box that makes stage s + 1, and whether it has
  // made its first row.
  std::unique_ptr<std::int32_t[]> m_sums[kBoxes];
  bool m_started[kBoxes] = {};
};

}  // namespace

std::array<unsigned, 3> BoxRadii(double sigma) {
  // Boxes of odd widths w and w + 2 whose variances, (width^2 - 1) / 12 each,
  // add up nearest to sigma^2.
  const double variance = sigma * sigma;
  auto narrow = static_cast<unsigned>(std::sqrt(12 * variance / kBoxes + 1));
  if (narrow % 2 == 0) {
    --narrow;
  }
  narrow = std::max(narrow, 1u);
  const double n = narrow;
  const double wideCount = (12 * variance - kBoxes * (n * n - 1)) / ((n + 2) * (n + 2) - n * n);
  const auto wide = std::min<long>(std::max<long>(std::lround(wideCount), 0), kBoxes);
  std::array<unsigned, 3> radii{};
  for (unsigned i = 0; i < kBoxes; ++i) {
    radii[i] = (i < kBoxes - static_cast<unsigned>(wide) ? narrow : narrow + 2) / 2;
  }
  return radii;
}

void BlurRowsWithBoxes(CSampleRows& rows, const SSampleShape& shape,
                       const std::array<unsigned, 3>& radii) {
  CBoxPipeline(rows, shape, radii).Run();
}

}  // namespace NImageHost
