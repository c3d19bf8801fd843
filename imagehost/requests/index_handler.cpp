/*
 * Serves the index page through the gallery. Serve either answers at once (no gallery, 429 or 503
 * with Retry-After) or leaves the request queued, and OnPage later writes the finished page. A
 * generation number ties each queued request to its page, so a page that arrives after Abandon, or
 * for an earlier request, is dropped.
 */
#include "imagehost/requests/index_handler.h"

#include <memory>

#include "imagehost/requests/gallery.h"

namespace NImageHost {

CIndexHandler::CIndexHandler(const SHandlerContext& context, IExchange& exchange)
    : m_context(context), m_exchange(exchange) {}

bool CIndexHandler::Serve() {
  IResponse& response = m_exchange.Response();
  if (m_context.gallery == nullptr) {
    response.SendText(boost::beast::http::status::not_found, "no gallery on this server");
    return true;
  }
  // Pre-increment makes the first generation 1, so 0 can always mean that nothing is awaited.
  const std::uint64_t generation = ++m_lastGeneration;
  const SGalleryAdmission admission = m_context.gallery->Request(
      m_exchange.ClientAddress(),
      [this, resume = m_exchange.Resumer(), generation](std::shared_ptr<const std::string> page) {
        // The page reaches this handler through the exchange's resumer, and only a connection that
        // still lives gets to OnPage.
        resume([this, generation, page = std::move(page)](bool connectionLives) {
          if (connectionLives) {
            OnPage(generation, *page);
          }
        });
      });
  const std::string retryAfter =
      "Retry-After: " + std::to_string(admission.retryAfterSeconds) + "\r\n";
  switch (admission.outcome) {
    case EGalleryAdmission::kQueued:
      // Returning false leaves the answer to OnPage, which then calls Finish.
      m_waitingFor = generation;
      return false;
    case EGalleryAdmission::kClientLimited:
      response.SendText(boost::beast::http::status::too_many_requests,
                        "this client asks for the gallery too often; try again shortly",
                        retryAfter);
      return true;
    case EGalleryAdmission::kBusy:
      response.SendText(boost::beast::http::status::service_unavailable,
                        "the gallery is busy; try again shortly", retryAfter);
      return true;
  }
  return true;
}

void CIndexHandler::OnPage(std::uint64_t generation, const std::string& page) {
  if (m_waitingFor == 0 || generation != m_waitingFor) {
    return;
  }
  m_waitingFor = 0;
  m_exchange.Response().SendComplete(boost::beast::http::status::ok, "text/html; charset=utf-8", {},
                                     page.data(), page.size(), EResponder::kServer);
  m_exchange.Finish();
}

}  // namespace NImageHost
