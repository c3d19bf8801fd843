#include "imagehost/imaging/conversion_request.h"

#include <array>
#include <string>

namespace NImageHost {
namespace {

struct SFormatName {
  EImageFormat format;
  std::string_view name;
};
constexpr std::array<SFormatName, 8> kFormats{{{EImageFormat::kPng, "png"},
                                               {EImageFormat::kJpeg, "jpeg"},
                                               {EImageFormat::kGif, "gif"},
                                               {EImageFormat::kBmp, "bmp"},
                                               {EImageFormat::kTiff, "tiff"},
                                               {EImageFormat::kWebp, "webp"},
                                               {EImageFormat::kAvif, "avif"},
                                               {EImageFormat::kAuto, "auto"}}};

}  // namespace

std::string_view FormatName(EImageFormat format) {
  for (const SFormatName& entry : kFormats) {
    if (entry.format == format) {
      return entry.name;
    }
  }
  return {};
}

std::optional<EImageFormat> FormatNamed(std::string_view name) {
  for (const SFormatName& entry : kFormats) {
    if (name == entry.name) {
      return entry.format;
    }
  }
  return std::nullopt;
}

std::string NormalisedRequest(const SImageRequest& request) {
  // A '%' or '?' of the decoded path stays escaped, so that the text parses
  // back to this request: "a.png?width=3" the file and a.png at width 3 must
  // not share a key.
  std::string text;
  // Room for the escapes of a few characters and every parameter, so that
  // the text is made in one allocation.
  text.reserve(request.path.size() + 96);
  for (const char c : request.path) {
    if (c == '%') {
      text += "%25";
    } else if (c == '?') {
      text += "%3F";
    } else {
      text += c;
    }
  }
  char separator = '?';
  const auto add = [&](std::string_view name, std::string_view value) {
    text += separator;
    text += name;
    text += '=';
    text += value;
    separator = '&';
  };
  if (request.format) {
    add("format", FormatName(*request.format));
  }
  if (request.width) {
    add("width", std::to_string(*request.width));
  }
  if (request.height) {
    add("height", std::to_string(*request.height));
  }
  if (request.quality) {
    add("quality", std::to_string(*request.quality));
  }
  if (request.background) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string colour(6, '0');
    for (int i = 5, value = static_cast<int>(*request.background); i >= 0; --i, value >>= 4) {
      colour[static_cast<std::size_t>(i)] = kHex[value & 0xF];
    }
    add("background", colour);
  }
  return text;
}

}  // namespace NImageHost
