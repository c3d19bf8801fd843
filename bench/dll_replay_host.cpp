#include "bench/dll_replay_host.h"

#include <algorithm>
#include <thread>

namespace NQuarvo::NBench {
namespace {

constexpr std::chrono::milliseconds kSleepSlack{2};
constexpr std::size_t kPngSignatureBytes = 8;

}  // namespace

CAnswerStream::CAnswerStream() : m_stream{NTesting::FakePng(kPngSignatureBytes)} {}

FIMEMORY* CAnswerStream::Holding(std::uint64_t bytes) {
  // Shrinking keeps the signature at the front, and growing past the
  // largest answer so far is the only time the buffer is written to.
  m_stream.bytes.resize(
      static_cast<std::size_t>(std::max<std::uint64_t>(bytes, kPngSignatureBytes)));
  return m_stream.AsStream();
}

bool HostConvert(EXTENSION_CONTROL_BLOCK*, void* job, void*, void*,
                 NPictorinModule::IImageOutputCached* output) {
  SHostJob& host = *static_cast<SHostJob*>(job);
  output->SetCacheKey(host.key.c_str(), &host.sourceTime);
  if (output->OutputCached() == S_OK) {
    host.answeredFromCache = true;
    return true;
  }
  // The conversion starts when the lookup has missed; preparing the stream
  // is part of it.
  const auto start = std::chrono::steady_clock::now();
  FIMEMORY* stream = host.stream->Holding(host.bytes);
  WaitUntil(start, host.convertFor);
  host.outputFailed = output->Output(stream) != S_OK;
  return !host.outputFailed;
}

void WaitUntil(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds span) {
  const auto end = start + span;
  const auto now = std::chrono::steady_clock::now();
  if (end - now > kSleepSlack) {
    std::this_thread::sleep_for(end - now - kSleepSlack);
  }
  while (std::chrono::steady_clock::now() < end) {
  }
}

}  // namespace NQuarvo::NBench
