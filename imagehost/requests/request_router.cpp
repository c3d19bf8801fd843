/*
 * Serves one request for a connection. It routes the head and then, by route kind, answers errors
 * and /metrics at once, counting access refusals on the loop's shard. It passes "/" to the index
 * handler and images to the image handler, which may answer later. For auto format it picks the
 * format from the Accept header before serving. Abandon tells both handlers that a pending answer
 * is no longer wanted.
 */
#include "imagehost/requests/request_router.h"

#include "imagehost/requests/accept_header.h"
#include "imagehost/requests/image_request.h"
#include "imagehost/requests/metrics_handler.h"
#include "imagehost/requests/request_route.h"

namespace NImageHost {

CRequestRouter::CRequestRouter(const SHandlerContext& context, SCounterShard& counters,
                               IExchange& exchange)
    : m_context(context),
      m_counters(counters),
      m_exchange(exchange),
      m_index(context, exchange),
      m_image(context, counters, exchange) {}

CRequestRouter::EServed CRequestRouter::Serve(const SRequestHead& head) {
  IResponse& response = m_exchange.Response();
  const SRoute route = RouteRequest(head.verb, head.target, m_context.access);
  switch (route.kind) {
    case ERouteKind::kError:
      // Only access refusals are counted. A bad method, a 414, a parse error or an unknown preset
      // carry kNone.
      if (route.refusal != EAccessRefusal::kNone) {
        CountOwn(m_counters.requestsRefused[AccessRefusalSlot(route.refusal)]);
      }
      response.SendText(route.status, route.message, route.extraFields);
      return EServed::kNow;
    case ERouteKind::kIndex:
      return m_index.Serve() ? EServed::kNow : EServed::kLater;
    case ERouteKind::kMetrics:
      AnswerMetrics(m_context, response);
      return EServed::kNow;
    case ERouteKind::kImage:
      // Auto is resolved here, per request, from the Accept header.
      if (route.key->image.format == EImageFormat::kAuto) {
        // Keyed by the format chosen, never by the header's text, so that
        // one image has at most three auto entries however clients word it.
        response.VaryByAccept();
        const EImageFormat format = ChooseAutoFormat(head.accept);
        const SRequestKey chosen = WithFormat(*route.key, format);
        // A non-AVIF choice is served directly, with no interim.
        if (format != EImageFormat::kAvif) {
          return m_image.Serve(chosen, head) ? EServed::kNow : EServed::kLater;
        }
        // A first visitor doesn't wait for the costly AVIF.
        const SRequestKey interim =
            WithFormat(*route.key, ChooseAutoFormatWithoutAvif(head.accept));
        // The interim is the best format for the same Accept header with AVIF left out, passed
        // along with the chosen key.
        return m_image.Serve(chosen, head, &interim) ? EServed::kNow : EServed::kLater;
      }
      return m_image.Serve(*route.key, head) ? EServed::kNow : EServed::kLater;
  }
  // Each kind returns inside the switch; this covers a value outside the enumerators.
  return EServed::kNow;
}

// Both are told, since either may hold the pending answer.
void CRequestRouter::Abandon() {
  m_index.Abandon();
  m_image.Abandon();
}

}  // namespace NImageHost
