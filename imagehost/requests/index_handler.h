// CIndexHandler: answers one connection's requests for the page at "/".
//
// The page is made on the gallery's own thread (gallery.h), never on the
// conversion pool, and written when it is done; a client that asks too
// often gets 429, and a full gallery queue is a 503, both at once. Loop
// thread only; the connection owns it and outlives it.
#pragma once

#include <cstdint>
#include <string>

#include "imagehost/requests/exchange.h"
#include "imagehost/requests/handler_context.h"

namespace NImageHost {

class CIndexHandler {
 public:
  CIndexHandler(const SHandlerContext& context, IExchange& exchange);
  CIndexHandler(const CIndexHandler&) = delete;
  CIndexHandler& operator=(const CIndexHandler&) = delete;

  // True if answered now (no gallery, refused); false if the page is
  // answered later, by the exchange's Finish.
  bool Serve();
  // The connection no longer waits for the page.
  void Abandon() { m_waitingFor = 0; }

 private:
  void OnPage(std::uint64_t generation, const std::string& page);

  const SHandlerContext& m_context;
  IExchange& m_exchange;
  // Tells the awaited page from a late one; 0 while none is awaited.
  std::uint64_t m_waitingFor = 0;
  std::uint64_t m_lastGeneration = 0;
};

}  // namespace NImageHost
