#include "imagehost/requests/metrics_handler.h"

#include <string>

#include "imagehost/requests/metrics_page.h"

namespace NImageHost {

void AnswerMetrics(const SHandlerContext& context, IResponse& response) {
  QuarvoCacheStatistics module{};
  const bool haveModule = context.module != nullptr && context.module->Statistics(&module);
  // After the reading above, which may itself be the one that sees a new
  // snapshot.
  const std::string text =
      MetricsText(context.snapshot(), context.metricsInfo, haveModule ? &module : nullptr,
                  haveModule ? context.module->SnapshotAgeSeconds() : std::nullopt);
  response.SendComplete(boost::beast::http::status::ok, kMetricsContentType, {}, text.data(),
                        text.size(), EResponder::kServer);
}

}  // namespace NImageHost
