/*
 * Sorts a request into an immediate error, one of the server's two pages, or an image. It checks
 * the method and then the target's length first, matches "/" and "/metrics" exactly before any
 * access check, and only then runs CheckAccess and hands the allowed target to this thread's
 * CRecentKeys to parse.
 */
#include "imagehost/requests/request_route.h"

#include "imagehost/requests/recent_keys.h"

namespace NImageHost {
namespace http = boost::beast::http;

namespace {

// Targets longer than this are refused (414).
constexpr std::size_t kTargetLimit = 2048;

// extraFields are whole header lines, such as the Allow line a 405 needs.
SRoute Error(http::status status, std::string message, std::string extraFields = {}) {
  SRoute route;
  route.status = status;
  route.message = std::move(message);
  route.extraFields = std::move(extraFields);
  return route;
}

}  // namespace

SRoute RouteRequest(http::verb verb, std::string_view target, const SAccessRules& access) {
  if (verb != http::verb::get && verb != http::verb::head) {
    return Error(http::status::method_not_allowed, "only GET and HEAD are served",
                 "Allow: GET, HEAD\r\n");
  }
  if (target.size() > kTargetLimit) {
    return Error(http::status::uri_too_long, "the request target is too long");
  }
  SRoute route;
  // An exact match, so "/?x" is not the index and goes through the access check like an image.
  if (target == "/") {
    route.kind = ERouteKind::kIndex;
    return route;
  }
  if (target == "/metrics") {
    route.kind = ERouteKind::kMetrics;
    return route;
  }
  // Only image targets reach this, so the pages need no signature.
  SAccessDecision decision = CheckAccess(access, target);
  if (!decision.allowed) {
    route.status = decision.status;
    route.message = std::move(decision.message);
    route.refusal = decision.refusal;
    return route;
  }
  std::string error;
  // The parse runs on decision.target, with the signature removed and any preset written out, not
  // on the raw target.
  route.key = CRecentKeys::ForThisThread().Parse(decision.target, &error);
  if (route.key == nullptr) {
    return Error(http::status::bad_request, std::move(error));
  }
  route.kind = ERouteKind::kImage;
  return route;
}

}  // namespace NImageHost
