#include "imagehost/imaging/conversion_request.h"

#include <string>

#include "imagehost/imaging/answer_formats.h"
#include "imagehost/imaging/request_parameters.h"

namespace NImageHost {
std::string_view FormatName(EImageFormat format) {
  return AnswerFormat(format).name;
}

std::optional<EImageFormat> FormatNamed(std::string_view name) {
  const SAnswerFormat* format = AnswerFormatNamed(name);
  return format != nullptr ? std::optional<EImageFormat>(format->format) : std::nullopt;
}

bool operator==(const SCropEdge& a, const SCropEdge& b) {
  return a.value == b.value && a.fraction == b.fraction;
}

bool operator==(const SCropRegion& a, const SCropRegion& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

bool operator==(const SImageRequest& a, const SImageRequest& b) {
  return a.path == b.path && a.format == b.format && a.width == b.width && a.height == b.height &&
         a.quality == b.quality && a.background == b.background && a.fit == b.fit &&
         a.gravity == b.gravity && a.focusX == b.focusX && a.focusY == b.focusY &&
         a.enlarge == b.enlarge && a.crop == b.crop && a.trim == b.trim && a.rotate == b.rotate &&
         a.flip == b.flip && a.blur == b.blur && a.sharpen == b.sharpen;
}

std::string NormalisedRequest(const SImageRequest& request) {
  // A '%' or '?' of the decoded path stays escaped, so that the text parses
  // back to this request: "a.png?width=3" the file and a.png at width 3 must
  // not share a key.
  const std::string query = NormalisedQuery(request);
  std::string text;
  // Room for the escapes of a few characters, so that the text is made in
  // one allocation.
  text.reserve(request.path.size() + 16 + query.size());
  for (const char c : request.path) {
    if (c == '%') {
      text += "%25";
    } else if (c == '?') {
      text += "%3F";
    } else {
      text += c;
    }
  }
  if (!query.empty()) {
    text += '?';
    text += query;
  }
  return text;
}

}  // namespace NImageHost
