// SSIM between two images, for the AVIF rows' size-at-equal-quality
// comparison: on luma (BT.601) as 0..255 values, with an 11x11 Gaussian
// window (sigma 1.5), K1 0.01 and K2 0.03, averaged over the pixels whose
// window lies inside the image. That is scikit-image's
// structural_similarity with gaussian_weights=True and
// use_sample_covariance=False, cropped as it crops.
#pragma once

#include <optional>
#include <string>

namespace NImageHost {

// Files in any format FreeImage reads, or AVIF; none if either can't be
// decoded or their sizes differ.
std::optional<double> FileSsim(const std::string& first, const std::string& second);

}  // namespace NImageHost
