/*
 * Produces and inspects small encoded test images with FreeImage, entirely in memory.
 * MakeSampleImage paints a 24-bit gradient with a white diagonal and pattern-dependent blue
 * blocks. It quantises the picture for GIF and saves it to a memory stream. DecodedSize makes the
 * reverse trip to read back the dimensions. WriteSampleFolder writes six named samples through
 * WriteImageFile, which treats empty bytes as failure, so an image FreeImage couldn't encode stops
 * the folder.
 */
#include "imagehost/tools/sample_images.h"

#include <FreeImage.h>

#include <filesystem>
#include <fstream>

#include "imagehost/imaging/freeimage_format.h"
#include "imagehost/imaging/freeimage_setup.h"

namespace NImageHost {

std::vector<std::uint8_t> MakeSampleImage(int width, int height, EImageFormat format, int pattern) {
  InitialiseFreeImage();
  // A failed allocation yields empty bytes.
  FIBITMAP* picture = FreeImage_Allocate(width, height, 24);
  if (picture == nullptr) {
    return {};
  }
  for (int y = 0; y < height; ++y) {
    BYTE* line = FreeImage_GetScanLine(picture, y);
    for (int x = 0; x < width; ++x) {
      // The diagonal lights, in each column, row x * height / width in integer arithmetic: at
      // 640x400, x = 320 lights row 200.
      const bool diagonal = (x * height) / width == y;
      line[x * 3 + FI_RGBA_RED] = static_cast<BYTE>(diagonal ? 255 : (x * 255) / width);
      line[x * 3 + FI_RGBA_GREEN] = static_cast<BYTE>(diagonal ? 255 : (y * 255) / height);
      // Blue steps by 40 across 8-pixel blocks and is offset by 67 per pattern, so patterns 0 and
      // 1 differ in blue at every pixel.
      line[x * 3 + FI_RGBA_BLUE] = static_cast<BYTE>((pattern * 67 + (x / 8 + y / 8) * 40) % 256);
    }
  }
  FIBITMAP* encodable = picture;
  if (format == EImageFormat::kGif) {
    // GIF holds an 8-bit palette image, so the picture is quantised into a new bitmap, which is
    // unloaded separately below.
    encodable = FreeImage_ColorQuantize(picture, FIQ_WUQUANT);
  }
  std::vector<std::uint8_t> bytes;
  FIMEMORY* stream = FreeImage_OpenMemory(nullptr, 0);
  if (encodable != nullptr && stream != nullptr &&
      FreeImage_SaveToMemory(ToFreeImage(format), encodable, stream, 0)) {
    BYTE* data = nullptr;
    DWORD size = 0;
    // AcquireMemory lends the stream's own buffer, so the bytes are copied out before the stream
    // is closed.
    if (FreeImage_AcquireMemory(stream, &data, &size)) {
      bytes.assign(data, data + size);
    }
  }
  if (stream != nullptr) {
    FreeImage_CloseMemory(stream);
  }
  // Only the quantised copy is a separate bitmap; picture is unloaded in every case.
  if (encodable != nullptr && encodable != picture) {
    FreeImage_Unload(encodable);
  }
  FreeImage_Unload(picture);
  return bytes;
}

SDecodedSize DecodedSize(const std::vector<std::uint8_t>& bytes) {
  InitialiseFreeImage();
  SDecodedSize size{0, 0};
  if (bytes.empty()) {
    return size;
  }
  FIMEMORY* stream =
      FreeImage_OpenMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  if (stream == nullptr) {
    return size;
  }
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(stream, 0);
  // The format is sniffed from the bytes, so any format FreeImage recognises can be measured.
  FIBITMAP* picture = format == FIF_UNKNOWN ? nullptr : FreeImage_LoadFromMemory(format, stream, 0);
  if (picture != nullptr) {
    size = {FreeImage_GetWidth(picture), FreeImage_GetHeight(picture)};
    FreeImage_Unload(picture);
  }
  FreeImage_CloseMemory(stream);
  return size;
}

bool WriteSampleFolder(const std::string& folder, std::string* error) {
  struct SSample {
    const char* name;
    int width;
    int height;
    EImageFormat format;
  };
  const SSample samples[] = {
      {"landscape.png", 640, 400, EImageFormat::kPng},
      {"portrait.jpg", 360, 540, EImageFormat::kJpeg},
      {"square.bmp", 256, 256, EImageFormat::kBmp},
      {"banner.gif", 480, 120, EImageFormat::kGif},
      {"scan.tiff", 300, 300, EImageFormat::kTiff},
      {"photos/wide.webp", 800, 300, EImageFormat::kWebp},
  };
  std::error_code ec;
  // Making folder/photos also makes folder, and the photos/wide.webp entry needs that subfolder.
  std::filesystem::create_directories(std::filesystem::path(folder) / "photos", ec);
  if (ec) {
    *error = "cannot make " + folder + ": " + ec.message();
    return false;
  }
  // Each sample gets its own pattern, 0 to 5, so no two share their blue bands.
  int pattern = 0;
  for (const SSample& sample : samples) {
    const std::vector<std::uint8_t> bytes =
        MakeSampleImage(sample.width, sample.height, sample.format, pattern++);
    // The first failing write stops the loop and leaves earlier files in place.
    if (!WriteImageFile(folder + "/" + sample.name, bytes, error)) {
      return false;
    }
  }
  return true;
}

bool WriteImageFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
                    std::string* error) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // Empty bytes count as failure even when the file was made, which is how an upstream encoding
  // failure surfaces; an empty file is then left at path.
  if (bytes.empty() || !file) {
    *error = "cannot make or write " + path;
    return false;
  }
  return true;
}

}  // namespace NImageHost
