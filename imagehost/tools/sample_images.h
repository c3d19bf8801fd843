// Images made on the spot with FreeImage, for the tests and the demo's
// sample folder: nothing is downloaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagehost/requests/image_request.h"

namespace NImageHost {

// A width x height picture (colour bands and a diagonal, seeded by pattern
// so that two patterns give different bytes) encoded in format; empty if
// FreeImage can't encode it.
std::vector<std::uint8_t> MakeSampleImage(int width, int height, EImageFormat format,
                                          int pattern = 0);

// The width and height of an encoded image; {0, 0} if it can't be decoded.
struct SDecodedSize {
  unsigned width;
  unsigned height;
};
SDecodedSize DecodedSize(const std::vector<std::uint8_t>& bytes);

// Writes a few sample images of each format into folder (made if missing).
// False, with *error, if one can't be written.
bool WriteSampleFolder(const std::string& folder, std::string* error);

// Writes bytes as the file at path, replacing one there; false, with
// *error naming the path, if there are no bytes or the file can't be made
// or written whole.
bool WriteImageFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
                    std::string* error);

}  // namespace NImageHost
