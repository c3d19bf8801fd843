// Answers a request for /metrics: the server's counters and the module's
// own figures, as the page metrics_page.h makes.
#pragma once

#include "imagehost/requests/exchange.h"
#include "imagehost/requests/handler_context.h"

namespace NImageHost {

void AnswerMetrics(const SHandlerContext& context, IResponse& response);

}  // namespace NImageHost
