/*
 * Decides whether a request header's body framing is unambiguous by checking its Transfer-Encoding
 * lines against its version and Content-Length.
 */
#include "imagehost/connections/request_framing.h"

#include <boost/beast/core/string.hpp>
#include <string_view>

namespace NImageHost {
namespace http = boost::beast::http;

namespace {

std::string_view Trimmed(std::string_view text) {
  // Only spaces and tabs, the whitespace allowed around list elements, are stripped.
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

bool HasSoundFraming(const http::request_header<>& request) {
  const auto codings = request.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) {
    return true;
  }
  // With any Transfer-Encoding line present, HTTP/1.0 or a Content-Length alongside it is refused.
  if (request.version() < 11 || request.find(http::field::content_length) != request.end()) {
    return false;
  }
  // Every element of every Transfer-Encoding line, empty ones included:
  // the one accepted list is a single "chunked" (any case, no parameters).
  unsigned elements = 0;
  bool chunked = false;
  for (auto field = codings.first; field != codings.second; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    for (;;) {
      const std::size_t comma = list.find(',');
      const std::string_view element = Trimmed(list.substr(0, comma));
      ++elements;
      // Reflects the last element only. So "chunked" alone is 1 element and passes, while "gzip,
      // chunked" (2), "chunked," (2, one empty) or two "chunked" lines (2) all fail.
      chunked = boost::beast::iequals(boost::beast::string_view(element.data(), element.size()),
                                      "chunked");
      if (comma == std::string_view::npos) {
        break;
      }
      list.remove_prefix(comma + 1);
    }
  }
  return elements == 1 && chunked;
}

}  // namespace NImageHost
