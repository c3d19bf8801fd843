#include "imagehost/requests/index_handler.h"

#include <memory>

#include "imagehost/requests/index_page.h"
#include "imagehost/requests/url_signer.h"

namespace NImageHost {

CIndexHandler::CIndexHandler(const SHandlerContext& context, IExchange& exchange)
    : m_context(context), m_exchange(exchange) {}

bool CIndexHandler::Start() {
  const std::uint64_t generation = ++m_lastGeneration;
  const bool submitted = m_context.pool.Submit(
      [this, &root = m_context.root, resume = m_exchange.Resumer(), generation,
       counters = m_context.snapshot(), signer = m_context.access.signer](unsigned) {
        auto page = std::make_shared<const std::string>(IndexPage(root, counters, signer));
        resume([this, generation, page](bool connectionLives) {
          if (connectionLives) {
            OnPage(generation, *page);
          }
        });
      });
  if (submitted) {
    m_waitingFor = generation;
  }
  return submitted;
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
