// CIndexHandler: answers one connection's requests for the page at "/".
//
// The page is made on the conversion pool, since reading the root's
// folders can take long, and written when it is done. Loop thread only;
// the connection owns it and outlives it.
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

  // Has the page made off the loop, answered by the exchange's Finish;
  // false, with nothing answered, if the pool is full.
  bool Start();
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
