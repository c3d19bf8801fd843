// SImageRequest: what a client asked for, read from the request target
// /<path under the root>?format=...&width=...&height=...&quality=...
//   &background=RRGGBB
//
// Parsing is strict so that one image has one cache key: every parameter at
// most once, numbers in range, nothing unknown. The key is the normalised
// request (decoded path with only '%' and '?' escaped, then the given
// parameters in a fixed order, numbers without leading zeros), as the
// module's 16-bit text; "/" and the normalised request parse back to the
// same request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace NImageHost {

enum class EImageFormat { kPng, kJpeg, kGif, kBmp, kTiff, kWebp };

// The parameter value for a format ("png", "jpeg", ...).
std::string_view FormatName(EImageFormat format);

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

// Limits on what a request may ask for; the server's are given by its flags.
constexpr int kMaxRequestedSide = 16384;

struct SParsedRequest {
  std::optional<SImageRequest> request;
  std::string error;  // why there is no request: a sentence for the client
};

// Parses an origin-form target ("/a/b.png?width=10"). The path is
// percent-decoded and must be valid UTF-8.
SParsedRequest ParseImageRequest(std::string_view target);

// The normalised request as text, "a/b.png?format=png&width=10".
std::string NormalisedRequest(const SImageRequest& request);

// The module's cache key: NormalisedRequest as UTF-16, NUL-terminated.
std::u16string CacheKeyFor(const SImageRequest& request);

// Percent-decodes text; none for a bad escape.
std::optional<std::string> PercentDecode(std::string_view text);

// Percent-encodes one path segment or query value for a link.
std::string PercentEncode(std::string_view text);

// UTF-16 of valid UTF-8; none for malformed UTF-8, so that two different
// paths never become one cache key.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

}  // namespace NImageHost
