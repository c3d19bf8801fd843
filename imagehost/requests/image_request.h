// Reading an SRequestKey (jobs/request_key.h) from a request target:
// /<path under the root>?format=...&width=...&height=...&fit=...&crop=...
// with the parameters of imaging/request_parameters.h's table.
//
// Parsing is strict so that one image has one cache key: every parameter at
// most once, numbers in range, nothing unknown. The key is the normalised
// request (decoded path with only '%' and '?' escaped, then the parameters
// that can change the answer in the table's order, each in one spelling),
// as the module's 16-bit text; "/" and the normalised request parse back to
// the same request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "imagehost/jobs/request_key.h"

namespace NImageHost {

struct SParsedRequest {
  std::optional<SRequestKey> key;
  std::string error;  // why there is no key: a sentence for the client
};

// Parses an origin-form target ("/a/b.png?width=10") into its key. The
// path is percent-decoded and must be valid UTF-8.
SParsedRequest ParseImageRequest(std::string_view target);

// key asking for format instead, with its text made afresh; path and query
// stay as sent.
SRequestKey WithFormat(SRequestKey key, EImageFormat format);

// Percent-decodes text; none for a bad escape.
std::optional<std::string> PercentDecode(std::string_view text);

// Percent-encodes one path segment or query value for a link.
std::string PercentEncode(std::string_view text);

}  // namespace NImageHost
