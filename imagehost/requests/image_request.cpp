#include "imagehost/requests/image_request.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "imagehost/requests/hex_digit.h"
#include "platform/utf8_decoder.h"

namespace NImageHost {
using NQuarvo::NPlatform::Utf8ToUtf16;

namespace {

// A decimal number in [low, high], digits only.
std::optional<int> ParseNumber(std::string_view text, int low, int high) {
  if (text.empty() || text.size() > 9) {
    return std::nullopt;
  }
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Six hex digits, either case.
std::optional<std::uint32_t> ParseColour(std::string_view text) {
  if (text.size() != 6) {
    return std::nullopt;
  }
  std::uint32_t colour = 0;
  for (const char c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0) {
      return std::nullopt;
    }
    colour = colour * 16 + static_cast<std::uint32_t>(digit);
  }
  return colour;
}

// Formats that keep an alpha channel, onto which nothing is composited.
bool KeepsTransparency(EImageFormat format) {
  return format == EImageFormat::kPng || format == EImageFormat::kTiff ||
         format == EImageFormat::kWebp || format == EImageFormat::kAvif ||
         format == EImageFormat::kAuto;
}

std::optional<std::string> CheckedPath(std::string_view encoded, std::string* error) {
  const std::optional<std::string> path = PercentDecode(encoded);
  if (!path) {
    *error = "the path has a bad percent escape";
    return std::nullopt;
  }
  // Malformed UTF-8 is refused, so that two different paths never become
  // one cache key.
  if (!NQuarvo::NPlatform::DecodeUtf8(*path, [](char16_t) {})) {
    *error = "the path is not valid UTF-8";
    return std::nullopt;
  }
  if (path->empty()) {
    *error = "no image path given";
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path->size()) {
    const std::size_t end = std::min(path->find('/', start), path->size());
    const std::string_view segment(path->data() + start, end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      *error = "the path must name a file under the root, without empty, '.' or '..' parts";
      return std::nullopt;
    }
    if (segment.find('\0') != std::string_view::npos ||
        segment.find('\\') != std::string_view::npos) {
      *error = "the path holds a NUL or a backslash";
      return std::nullopt;
    }
    start = end + 1;
  }
  return path;
}

// The module's key text for request. The path was checked to be UTF-8; a
// key all in ASCII, as most are, is widened byte by byte.
std::u16string KeyText(const SImageRequest& request) {
  const std::string text = NormalisedRequest(request);
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::u16string(text.begin(), text.end());
  }
  return Utf8ToUtf16(text).value_or(std::u16string());
}

}  // namespace

SParsedRequest ParseImageRequest(std::string_view target) {
  SParsedRequest parsed;
  if (target.empty() || target.front() != '/') {
    parsed.error = "the request target must be a path starting with '/'";
    return parsed;
  }
  const std::size_t question = target.find('?');
  const std::string_view rawPath = target.substr(0, question);
  const std::string_view rawQuery =
      question == target.npos ? std::string_view() : target.substr(question + 1);
  const std::string_view encodedPath = rawPath.substr(1);
  std::string_view query = rawQuery;

  SImageRequest request;
  // A background dropped as irrelevant still counts against a repeat.
  bool haveBackground = false;
  std::optional<std::string> path = CheckedPath(encodedPath, &parsed.error);
  if (!path) {
    return parsed;
  }
  request.path = std::move(*path);

  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == query.npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const std::optional<std::string> value =
        PercentDecode(equals == pair.npos ? std::string_view() : pair.substr(equals + 1));
    if (!value) {
      parsed.error = "parameter '" + std::string(name) + "' has a bad percent escape";
      return parsed;
    }
    const auto duplicate = [&] {
      parsed.error = "parameter '" + std::string(name) + "' is given twice";
    };
    if (name == "format") {
      if (request.format) {
        duplicate();
        return parsed;
      }
      request.format = FormatNamed(*value);
      if (!request.format) {
        parsed.error = "format must be one of png, jpeg, gif, bmp, tiff, webp, avif, auto";
        return parsed;
      }
    } else if (name == "width" || name == "height") {
      std::optional<int>& side = name == "width" ? request.width : request.height;
      if (side) {
        duplicate();
        return parsed;
      }
      side = ParseNumber(*value, 1, kMaxRequestedSide);
      if (!side) {
        parsed.error = std::string(name) + " must be a whole number from 1 to " +
                       std::to_string(kMaxRequestedSide);
        return parsed;
      }
    } else if (name == "quality") {
      if (request.quality) {
        duplicate();
        return parsed;
      }
      request.quality = ParseNumber(*value, 1, 100);
      if (!request.quality) {
        parsed.error = "quality must be a whole number from 1 to 100";
        return parsed;
      }
    } else if (name == "background") {
      if (haveBackground) {
        duplicate();
        return parsed;
      }
      haveBackground = true;
      request.background = ParseColour(*value);
      if (!request.background) {
        parsed.error = "background must be a colour as six hex digits, RRGGBB";
        return parsed;
      }
    } else {
      parsed.error = "unknown parameter '" + std::string(name.substr(0, 64)) +
                     "'; known are format, width, height, quality, background";
      return parsed;
    }
  }
  if (request.background && (*request.background == kDefaultBackground ||
                             (request.format && KeepsTransparency(*request.format)))) {
    request.background.reset();
  }
  SRequestKey& key = parsed.key.emplace();
  key.path = std::string(rawPath);
  key.query = std::string(rawQuery);
  key.text = KeyText(request);
  key.image = std::move(request);
  return parsed;
}

SRequestKey WithFormat(SRequestKey key, EImageFormat format) {
  key.image.format = format;
  // Every format kAuto resolves to keeps transparency, as kAuto does: the
  // background was dropped already, and stays so.
  key.text = KeyText(key.image);
  return key;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      // The run up to the next escape, in one append.
      const std::size_t escape = std::min(text.find('%', i), text.size());
      decoded.append(text.data() + i, escape - i);
      i = escape - 1;
      continue;
    }
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    const int high = HexDigitValue(text[i + 1]);
    const int low = HexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

}  // namespace NImageHost
