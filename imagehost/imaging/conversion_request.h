// SImageRequest: what to convert, and into what. The server reads it from a
// request's target (requests/image_request.h); the conversion, its worker
// and its queue take it as it is, so it lives here, below all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace NImageHost {

// kAuto, as a request asks for it, is resolved from the client's Accept
// header before the request is keyed (requests/accept_header.h): to AVIF, to
// WebP, or left as kAuto, which the conversion makes JPEG, or PNG for an
// image that keeps transparency.
enum class EImageFormat { kPng, kJpeg, kGif, kBmp, kTiff, kWebp, kAvif, kAuto };

// The parameter value for a format ("png", "jpeg", ...).
std::string_view FormatName(EImageFormat format);

// The format a parameter value names; none for a name not known.
std::optional<EImageFormat> FormatNamed(std::string_view name);

struct SImageRequest {
  // Decoded, relative to the root, '/'-separated, never empty; it has no
  // empty, "." or ".." segment and no NUL or backslash.
  std::string path;
  std::optional<EImageFormat> format;  // none: the source's own
  std::optional<int> width;
  std::optional<int> height;
  std::optional<int> quality;  // 1..100, for the formats that have one
  // 0xRRGGBB that transparency is laid onto where the target can't keep it;
  // none: white. Held only where it can change the result (not white, and
  // the target is not one that keeps transparency), so that requests that
  // give the same image share a key.
  std::optional<std::uint32_t> background;
};

// The background when a request gives none.
constexpr std::uint32_t kDefaultBackground = 0xFFFFFF;

// The request as text, "a/b.png?format=png&width=10": the decoded path
// with only '%' and '?' escaped, then the given parameters in a fixed
// order, numbers without leading zeros. The server's cache key and its log
// lines name a conversion by it.
std::string NormalisedRequest(const SImageRequest& request);

// Limits on what a request may ask for; the server's are given by its flags.
constexpr int kMaxRequestedSide = 16384;

}  // namespace NImageHost
