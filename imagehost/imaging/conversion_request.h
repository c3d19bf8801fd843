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
// kJson is the info answer: what the source is and what the request would
// make of it, without a picture.
enum class EImageFormat { kPng, kJpeg, kGif, kBmp, kTiff, kWebp, kAvif, kJson, kAuto };

// The parameter value for a format ("png", "jpeg", ...).
std::string_view FormatName(EImageFormat format);

// The format a parameter value names; none for a name not known.
std::optional<EImageFormat> FormatNamed(std::string_view name);

// How width and height together bound the answer, when both are given.
enum class EFit {
  kCover,    // fills the box exactly; what overflows is cut away by gravity
  kContain,  // fits inside the box, keeping the aspect ratio
  kFill,     // stretched to the box
  kPad,      // contain, laid on a canvas of exactly the box
};

// Which part of the picture a cover keeps, and where a pad places it: named
// in the answer's own frame, after rotate and flip.
enum class EGravity {
  kCentre,
  kNorth,
  kNorthEast,
  kEast,
  kSouthEast,
  kSouth,
  kSouthWest,
  kWest,
  kNorthWest,
  kSmart,  // the region of most visual interest (a cover only)
  kFocus,  // centred on focusX, focusY as far as the picture allows (a cover only)
};

// Mirrors applied after rotation: kHorizontal swaps left and right.
enum class EFlip { kNone, kHorizontal, kVertical, kBoth };

// Decimal request values are held as whole ten-thousandths ("0.25" is 2500),
// so that one value has one text in the key.
inline constexpr std::int32_t kDecimalOne = 10000;

// One edge of crop=x,y,w,h: pixels of the upright source, or a fraction of
// its side in ten-thousandths.
struct SCropEdge {
  std::int32_t value = 0;
  bool fraction = false;
};

struct SCropRegion {
  SCropEdge x;
  SCropEdge y;
  SCropEdge width;   // > 0
  SCropEdge height;  // > 0
};

// Every field is normalised (requests/image_request.h): a value that can't
// change the answer is not held, so that requests for the same picture
// share a key. Width and height are the answer's, after rotation, with any
// pixel ratio already multiplied in.
struct SImageRequest {
  // Decoded, relative to the root, '/'-separated, never empty; it has no
  // empty, "." or ".." segment and no NUL or backslash.
  std::string path;
  std::optional<EImageFormat> format;  // none: the source's own
  std::optional<int> width;
  std::optional<int> height;
  std::optional<int> quality;  // 1..100, for the formats that have one
  // 0xRRGGBB that transparency is laid onto where the target can't keep it,
  // and a pad's canvas; none: white, or a transparent canvas where the
  // target keeps transparency. Held only where it can change the result.
  std::optional<std::uint32_t> background;
  // Held only with both sides, never kCover: the default there.
  std::optional<EFit> fit;
  // Held only where it moves a cover's cut or a pad's placement.
  EGravity gravity = EGravity::kCentre;
  // kFocus's point, ten-thousandths of the upright source's width and height
  // (before crop); held at 5000 otherwise.
  std::int32_t focusX = kDecimalOne / 2;
  std::int32_t focusY = kDecimalOne / 2;
  // false: the answer is never scaled above the source's size.
  bool enlarge = true;
  // Cut from the upright source before anything else.
  std::optional<SCropRegion> crop;
  // Cuts away borders of one colour before the resize: the largest colour
  // distance (0..255) still counted as the border's.
  std::optional<int> trim;
  int rotate = 0;  // clockwise degrees after the EXIF orientation: 0, 90, 180, 270
  EFlip flip = EFlip::kNone;
  // Gaussian sigmas in ten-thousandths of a pixel of the answer; 0: none.
  std::int32_t blur = 0;
  std::int32_t sharpen = 0;
};

// Field by field; a field added to SImageRequest is added here too.
bool operator==(const SCropEdge& a, const SCropEdge& b);
bool operator==(const SCropRegion& a, const SCropRegion& b);
bool operator==(const SImageRequest& a, const SImageRequest& b);
inline bool operator!=(const SImageRequest& a, const SImageRequest& b) {
  return !(a == b);
}

// The background when a request gives none.
constexpr std::uint32_t kDefaultBackground = 0xFFFFFF;

// The request as text, "a/b.png?format=png&width=10": the decoded path
// with only '%' and '?' escaped, then the parameters it holds as
// NormalisedQuery prints them (request_parameters.h), in the table's
// order. The server's cache key and its log lines name a conversion by it.
std::string NormalisedRequest(const SImageRequest& request);

// Limits on what a request may ask for; the server's are given by its flags.
constexpr int kMaxRequestedSide = 16384;

}  // namespace NImageHost
