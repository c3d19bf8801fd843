// Where a request goes: an error the server answers at once, one of the
// server's own pages, or an image under the root.
#pragma once

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <ostream>  // before Beast, whose string_view prints to it
#include <string>
#include <string_view>

#include "imagehost/requests/image_request.h"
#include "imagehost/requests/request_access.h"

namespace NImageHost {

enum class ERouteKind { kError, kIndex, kMetrics, kImage };

struct SRoute {
  ERouteKind kind = ERouteKind::kError;
  // kError: the answer.
  boost::beast::http::status status = boost::beast::http::status::bad_request;
  std::string message;
  std::string extraFields;                         // whole header lines
  EAccessRefusal refusal = EAccessRefusal::kNone;  // why it was refused, if for access
  // kImage: what was asked for, held by this thread's CRecentKeys until
  // the next RouteRequest on this thread.
  const SRequestKey* key = nullptr;
};

// The server's pages need nothing; an image request is checked against the
// access rules before its target is parsed. Loop threads (and tests) only:
// an image route's key is this thread's.
SRoute RouteRequest(boost::beast::http::verb verb, std::string_view target,
                    const SAccessRules& access = {});

}  // namespace NImageHost
