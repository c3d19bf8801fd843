// A photograph-like picture for the conversion benchmarks and the filter
// check, made on the spot: smooth colour fields, edges, and noise at
// several scales down to sensor grain, so that it compresses about as a camera's JPEG does (a few
// MB at 12 megapixels) rather than as a flat test chart would.
#pragma once

#include <FreeImage.h>

namespace NImageHost {

// A 24-bit bitmap the caller unloads; null if FreeImage can't allocate it.
FIBITMAP* MakeSyntheticPhoto(int width, int height, unsigned seed);

}  // namespace NImageHost
