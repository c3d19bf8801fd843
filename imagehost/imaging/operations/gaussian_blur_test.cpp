// The blur: against a double-precision convolution with the same kernel
// (the sampled Gaussian, or the three boxes' for large sigmas), the energy
// and symmetry of a blurred point, flat pictures, alpha, and the edges of
// what it takes.
#include "imagehost/imaging/operations/gaussian_blur.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <vector>

#include "imagehost/imaging/operations/blur_boxes.h"
#include "imagehost/imaging/operations/blur_rows.h"
#include "imagehost/imaging/operations/blur_taps.h"
#include "imagehost/testing/test_picture.h"

namespace NImageHost {
namespace {

using Colour = std::vector<std::uint8_t>;

CTestPicture Noise(unsigned width, unsigned height, unsigned channels, unsigned seed) {
  CTestPicture picture(width, height, channels);
  std::mt19937 random(seed);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      for (unsigned c = 0; c < channels; ++c) {
        picture.At(x, y)[c] = static_cast<std::uint8_t>(random() % 256);
      }
    }
  }
  return picture;
}

// A 1-D kernel about its centre: kernel.size() is 2 x radius + 1.
std::vector<double> SampledGaussian(double sigma) {
  const SGaussianTaps taps = GaussianTaps(sigma);
  const int radius = static_cast<int>(taps.Radius());
  std::vector<double> kernel;
  for (int k = -radius; k <= radius; ++k) {
    kernel.push_back(std::exp(-0.5 * k * k / (sigma * sigma)));
  }
  const double total = std::accumulate(kernel.begin(), kernel.end(), 0.0);
  for (double& weight : kernel) {
    weight /= total;
  }
  return kernel;
}

std::vector<double> Convolved(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> result(a.size() + b.size() - 1, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < b.size(); ++j) {
      result[i + j] += a[i] * b[j];
    }
  }
  return result;
}

std::vector<double> ThreeBoxes(double sigma) {
  std::vector<double> kernel{1.0};
  for (const unsigned radius : BoxRadii(sigma)) {
    kernel = Convolved(kernel, std::vector<double>(2 * radius + 1, 1.0 / (2 * radius + 1)));
  }
  return kernel;
}

// The picture (no alpha) convolved with kernel down and across, the edge
// pixels extended, in doubles.
std::vector<double> Reference(const CTestPicture& picture, const std::vector<double>& kernel) {
  const int width = static_cast<int>(picture.Width());
  const int height = static_cast<int>(picture.Height());
  const int channels = static_cast<int>(picture.Channels());
  const int radius = static_cast<int>(kernel.size() / 2);
  const auto clamp = [](int value, int size) { return std::min(std::max(value, 0), size - 1); };
  std::vector<double> down(static_cast<std::size_t>(width * height * channels), 0.0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        double sum = 0;
        for (int k = -radius; k <= radius; ++k) {
          sum +=
              kernel[static_cast<std::size_t>(k + radius)] *
              picture.At(static_cast<unsigned>(x), static_cast<unsigned>(clamp(y + k, height)))[c];
        }
        down[static_cast<std::size_t>((y * width + x) * channels + c)] = sum;
      }
    }
  }
  std::vector<double> across(down.size(), 0.0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        double sum = 0;
        for (int k = -radius; k <= radius; ++k) {
          sum += kernel[static_cast<std::size_t>(k + radius)] *
                 down[static_cast<std::size_t>((y * width + clamp(x + k, width)) * channels + c)];
        }
        across[static_cast<std::size_t>((y * width + x) * channels + c)] = sum;
      }
    }
  }
  return across;
}

struct SDifference {
  double largest = 0;  // levels either way
  double mean = 0;     // levels, signed: above 0 where the blur is the lighter
};

SDifference Difference(const CTestPicture& picture, const std::vector<double>& reference) {
  const std::vector<std::uint8_t> levels = picture.Levels();
  SDifference difference;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    difference.largest = std::max(difference.largest, std::abs(levels[i] - reference[i]));
    difference.mean += levels[i] - reference[i];
  }
  difference.mean /= static_cast<double>(levels.size());
  return difference;
}

struct SReferenceCase {
  double sigma;
  unsigned width;
  unsigned height;
};

std::ostream& operator<<(std::ostream& out, const SReferenceCase& test) {
  return out << "sigma " << test.sigma << " on " << test.width << "x" << test.height;
}

class BlurAgainstReferenceTest : public testing::TestWithParam<SReferenceCase> {};

// Noise is the hardest picture for fixed point: every sample's rounding
// shows. Pictures narrower and shorter than the kernel test the edges.
TEST_P(BlurAgainstReferenceTest, IsWithinALevelOfTheKernelsConvolution) {
  const SReferenceCase& test = GetParam();
  CTestPicture picture = Noise(test.width, test.height, 3, 7);
  const std::vector<double> kernel =
      test.sigma <= 10 ? SampledGaussian(test.sigma) : ThreeBoxes(test.sigma);
  const std::vector<double> reference = Reference(picture, kernel);
  ASSERT_TRUE(GaussianBlur(picture.View(), test.sigma));
  const SDifference difference = Difference(picture, reference);
  EXPECT_LE(difference.largest, 1.0);
  // Rounding, not a bias: a blurred picture is neither darker nor lighter
  // (on pictures with enough samples for their roundings to even out).
  if (test.width * test.height >= 1000) {
    EXPECT_LT(std::abs(difference.mean), 0.05);
  }
  EXPECT_TRUE(picture.PaddingIntact());
}

INSTANTIATE_TEST_SUITE_P(Sigmas, BlurAgainstReferenceTest,
                         testing::Values(SReferenceCase{0.3, 19, 13}, SReferenceCase{1, 40, 30},
                                         SReferenceCase{2.5, 33, 47}, SReferenceCase{10, 70, 50},
                                         SReferenceCase{10, 9, 5}, SReferenceCase{10.5, 70, 50},
                                         SReferenceCase{33, 120, 90}, SReferenceCase{100, 61, 40},
                                         SReferenceCase{100, 3, 1}));

TEST(BlurRowsTest, TapsAndBoxesAgreeWhereOneGivesWayToTheOther) {
  // Both blur a picture with detail in it to about the same result, so the
  // choice between them doesn't show.
  CTestPicture picture = Noise(90, 70, 3, 11);
  picture.FillRect(20, 20, 30, 25, {250, 250, 250});
  const std::vector<double> taps = Reference(picture, SampledGaussian(10));
  const std::vector<double> boxes = Reference(picture, ThreeBoxes(10));
  double largest = 0;
  double total = 0;
  for (std::size_t i = 0; i < taps.size(); ++i) {
    largest = std::max(largest, std::abs(taps[i] - boxes[i]));
    total += std::abs(taps[i] - boxes[i]);
  }
  // Within 2% of the picture's range at the square's edges, the boxes'
  // kernel being a little flatter than the Gaussian, and well under a level
  // on the whole.
  EXPECT_LT(largest, 5.0);
  EXPECT_LT(total / static_cast<double>(taps.size()), 1.0);
}

TEST(BlurRowsTest, BoxVariancesAddUpToSigmaSquared) {
  for (const double sigma : {10.5, 17.0, 40.0, 100.0}) {
    double variance = 0;
    for (const unsigned radius : BoxRadii(sigma)) {
      const double width = 2 * radius + 1;
      variance += (width * width - 1) / 12;
    }
    EXPECT_NEAR(std::sqrt(variance), sigma, 0.03 * sigma) << sigma;
  }
}

class BlurOfAPointTest : public testing::TestWithParam<double> {};

TEST_P(BlurOfAPointTest, KeepsItsEnergyAndIsSymmetric) {
  const double sigma = GetParam();
  const unsigned side = 2 * static_cast<unsigned>(std::ceil(3 * sigma)) + 21;
  const unsigned middle = side / 2;
  CTestPicture picture(side, side, 3);
  // A square of 3 x 3 rather than a pixel, so that a sigma of 3 still leaves
  // whole levels to count.
  picture.FillRect(middle - 1, middle - 1, 3, 3, {255, 255, 255});
  ASSERT_TRUE(GaussianBlur(picture.View(), sigma));
  long total = 0;
  for (unsigned y = 0; y < side; ++y) {
    for (unsigned x = 0; x < side; ++x) {
      const std::uint8_t* pixel = picture.At(x, y);
      EXPECT_EQ(pixel[0], pixel[1]);
      EXPECT_EQ(pixel[0], pixel[2]);
      total += pixel[0];
      // Mirrored left to right and top to bottom alike; across the diagonal
      // the two passes' roundings may differ by a level.
      EXPECT_EQ(pixel[0], picture.At(side - 1 - x, y)[0]) << x << "," << y;
      EXPECT_EQ(pixel[0], picture.At(x, side - 1 - y)[0]) << x << "," << y;
      EXPECT_NEAR(pixel[0], picture.At(y, x)[0], 1) << x << "," << y;
    }
  }
  EXPECT_NEAR(static_cast<double>(total), 9 * 255, 9 * 255 / 50.0);
  // Falling away from the middle along a row.
  for (unsigned x = middle; x + 1 < side; ++x) {
    EXPECT_GE(picture.At(x, middle)[0], picture.At(x + 1, middle)[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Sigmas, BlurOfAPointTest, testing::Values(0.3, 0.8, 1.0, 3.0));

TEST(GaussianBlurTest, SpreadsAPointAsTheGaussianDoes) {
  // One pixel of 255: the middle keeps 255 g(0)^2 and its neighbours
  // 255 g(0) g(1), where g is the sampled Gaussian of sigma 1 normalised
  // (g(0) = 0.399, g(1) = 0.242).
  CTestPicture picture(15, 15, 3);
  picture.FillRect(7, 7, 1, 1, {255, 255, 255});
  ASSERT_TRUE(GaussianBlur(picture.View(), 1.0));
  EXPECT_NEAR(picture.At(7, 7)[0], 40.6, 1);
  EXPECT_NEAR(picture.At(8, 7)[0], 24.6, 1);
  EXPECT_NEAR(picture.At(8, 8)[0], 14.9, 1);
}

TEST(GaussianBlurTest, LeavesAFlatPictureFlat) {
  const std::vector<Colour> colours = {{0, 0, 0},          {1, 1, 1},         {255, 255, 255},
                                       {12, 200, 254},     {127, 128, 129},   {12, 200, 254, 255},
                                       {0, 0, 0, 255},     {90, 91, 92, 128}, {0, 0, 0, 40},
                                       {255, 255, 255, 1}, {30, 60, 90, 0}};
  for (const Colour& colour : colours) {
    for (const double sigma : {0.3, 1.0, 2.2, 10.0, 10.01, 25.0, 100.0}) {
      CTestPicture picture(23, 17, static_cast<unsigned>(colour.size()));
      picture.Fill(colour);
      ASSERT_TRUE(GaussianBlur(picture.View(), sigma));
      const Colour first = picture.Pixel(0, 0);
      for (unsigned y = 0; y < picture.Height(); ++y) {
        for (unsigned x = 0; x < picture.Width(); ++x) {
          ASSERT_EQ(picture.Pixel(x, y), first) << "sigma " << sigma << " at " << x << "," << y;
        }
      }
      SCOPED_TRACE(testing::Message() << "sigma " << sigma << ", colour " << int{colour[0]});
      if (colour.size() == 3 || colour[3] == 255) {
        EXPECT_EQ(first, colour);
      } else if (colour[3] == 0) {
        EXPECT_EQ(first, (Colour{0, 0, 0, 0}));  // transparent black
      } else {
        // Alpha is kept; a colour under it is kept as it shows, within half
        // a level once laid on anything, which dividing by a small alpha
        // may make a few levels of the colour itself.
        EXPECT_EQ(first[3], colour[3]);
        for (unsigned c = 0; c < 3; ++c) {
          EXPECT_LE(std::abs(first[c] - colour[c]) * colour[3] / 255.0, 0.5);
        }
      }
    }
  }
}

TEST(GaussianBlurTest, TransparentPixelsColoursDontBleed) {
  // Opaque red beside transparent pixels whose colour is green: where the
  // blur leaves any alpha the colour is red alone, however faint.
  for (const double sigma : {1.0, 4.0, 30.0}) {
    CTestPicture picture(60, 20, 4);
    picture.Fill({0, 255, 0, 0});
    picture.FillRect(0, 0, 30, 20, {0, 0, 255, 255});
    ASSERT_TRUE(GaussianBlur(picture.View(), sigma));
    for (unsigned x = 0; x < picture.Width(); ++x) {
      const std::uint8_t* pixel = picture.At(x, 10);
      EXPECT_EQ(pixel[0], 0) << x;
      EXPECT_EQ(pixel[1], 0) << x;
      if (pixel[3] > 0) {
        EXPECT_GE(pixel[2], 250) << x;
      } else {
        EXPECT_EQ(pixel[2], 0) << x;  // transparent black
      }
    }
    // Alpha itself is blurred across the edge.
    EXPECT_GT(picture.At(29, 10)[3], picture.At(30, 10)[3]);
    EXPECT_LT(picture.At(29, 10)[3], 255);
    EXPECT_GT(picture.At(30, 10)[3], 0);
  }
}

TEST(GaussianBlurTest, ABottomFirstPictureBlursAsTheSamePictureTopFirst) {
  for (const unsigned channels : {3u, 4u}) {
    for (const double sigma : {1.5, 12.0}) {
      CTestPicture top = Noise(37, 29, channels, 3);
      CTestPicture bottom = top.Flipped();
      ASSERT_TRUE(GaussianBlur(top.View(), sigma));
      ASSERT_TRUE(GaussianBlur(bottom.View(), sigma));
      EXPECT_EQ(top.Levels(), bottom.Levels()) << channels << " channels, sigma " << sigma;
      EXPECT_TRUE(bottom.PaddingIntact());
    }
  }
}

TEST(GaussianBlurTest, LeavesASinglePixelAsItIs) {
  for (const double sigma : {0.3, 5.0, 100.0}) {
    CTestPicture picture(1, 1, 4);
    picture.Fill({10, 20, 30, 200});
    ASSERT_TRUE(GaussianBlur(picture.View(), sigma));
    EXPECT_EQ(picture.Pixel(0, 0), (Colour{10, 20, 30, 200}));
  }
}

TEST(GaussianBlurTest, RefusesWhatItCannotBlurAndLeavesThePixels) {
  CTestPicture picture = Noise(8, 8, 3, 5);
  const std::vector<std::uint8_t> before = picture.Levels();
  for (const double sigma : {0.0, 0.29, 100.5, -1.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(GaussianBlur(picture.View(), sigma)) << sigma;
  }
  for (const unsigned channels : {1u, 2u}) {
    SPixels view = picture.View();
    view.channels = channels;
    EXPECT_FALSE(GaussianBlur(view, 2.0));
  }
  EXPECT_EQ(picture.Levels(), before);
}

}  // namespace
}  // namespace NImageHost
