// CRequestRouter: one connection's handlers, and the choice among them for
// each request: an error answered at once, the page at "/", /metrics, or an
// image. Loop thread only; the connection owns it and outlives it.
#pragma once

#include "imagehost/requests/exchange.h"
#include "imagehost/requests/handler_context.h"
#include "imagehost/requests/image_handler.h"
#include "imagehost/requests/index_handler.h"

namespace NImageHost {

class CRequestRouter {
 public:
  enum class EServed {
    kNow,    // answered
    kLater,  // a handler answers later, by the exchange's Finish
  };

  CRequestRouter(const SHandlerContext& context, SCounterShard& counters, IExchange& exchange);
  CRequestRouter(const CRequestRouter&) = delete;
  CRequestRouter& operator=(const CRequestRouter&) = delete;

  EServed Serve(const SRequestHead& head);
  // The connection no longer waits for an answer that was to come later.
  void Abandon();

 private:
  const SHandlerContext& m_context;
  SCounterShard& m_counters;  // the connection's loop's shard
  IExchange& m_exchange;
  CIndexHandler m_index;
  CImageHandler m_image;
};

}  // namespace NImageHost
