#include "output/cached_response.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "cache/image_cache.h"
#include "output/http_date.h"
#include "output/pending_misses.h"
#include "platform/platform.h"

namespace NQuarvo {
namespace {

// Content-Type, Content-Length, Last-Modified when the source time has a
// four-digit-year date, and the empty line that ends the block; null when
// there is no memory for it. It reports rather than raises, so that Output,
// which still has the fresh image in hand, can pass that on instead.
std::unique_ptr<char[]> MakeHeaderBlock(const char* mimeType, std::uint64_t size,
                                        const FILETIME& sourceTime) {
  std::array<char, 20> digits{};  // 2^64 has 20 digits
  const std::size_t digitCount = static_cast<std::size_t>(
      std::to_chars(digits.data(), digits.data() + digits.size(), size).ptr - digits.data());
  HttpDateText date{};
  const bool dated = FormatHttpDate(sourceTime, &date);
  const std::string_view pieces[] = {
      "Content-Type: ",
      mimeType,
      "\r\nContent-Length: ",
      std::string_view(digits.data(), digitCount),
      "\r\n",
      dated ? "Last-Modified: " : "",
      dated ? std::string_view(date.data(), kHttpDateLength) : "",
      dated ? "\r\n" : "",
      "\r\n",
  };
  std::size_t length = 0;
  for (const std::string_view piece : pieces) {
    length += piece.size();
  }
  std::unique_ptr<char[]> block(new (std::nothrow) char[length + 1]);
  if (!block) {
    return nullptr;
  }
  char* out = block.get();
  for (const std::string_view piece : pieces) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
  *out = 0;
  return block;
}

bool MethodStartsWith(const char* method, const char* prefix) {
  return std::strncmp(method, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

void CCachedResponse::SEntryReleaser::operator()(CCacheEntry* entry) const noexcept {
  CImageCache::Release(entry);
}

CCachedResponse::CCachedResponse(CacheKeyView key, const FILETIME& sourceTime, ELookup lookup)
    : m_entry(g_cache.Acquire(key, &sourceTime, lookup)) {
  // Older and newer alike: only the very source the host names may answer.
  if (!m_entry || NPlatform::CompareFileTimes(m_entry->sourceTime, sourceTime) != 0) {
    if (lookup == ELookup::kHost) {
      g_pendingMisses.Record(key, NPlatform::ElapsedTicks());
    }
    return;
  }
  // Entries are made from 32-bit stream sizes, so the size fits.
  m_stream.reset(FreeImageOpenMemory(m_entry->Data(), static_cast<DWORD>(m_entry->size)));
  if (!m_stream) {
    return;
  }
  const FreeImageFormat format = FreeImageGetFileTypeFromMemory(m_stream.get(), 0);
  if (format == kFifUnknown) {
    return;
  }
  // A format without a MIME type can't be labelled, so it is not served.
  m_mimeType = FreeImageGetFIFMimeType(format);
}

CCachedResponse::ESent CCachedResponse::TrySend(EXTENSION_CONTROL_BLOCK* request) const {
  const bool get = MethodStartsWith(request->lpszMethod, "GET");
  if (!get && !MethodStartsWith(request->lpszMethod, "HEAD")) {
    return ESent::kRefusedMethod;
  }
  const std::unique_ptr<char[]> header =
      MakeHeaderBlock(m_mimeType, m_entry->size, m_entry->sourceTime);
  if (!header) {
    return ESent::kNoMemory;
  }
  char status[] = "200 OK";
  // ISAPI takes the header text through the data-type argument.
  request->ServerSupportFunction(request->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr,
                                 reinterpret_cast<LPDWORD>(header.get()));
  if (get) {
    DWORD size = static_cast<DWORD>(m_entry->size);
    // Reserved 0: synchronous, so the entry is still held when the server
    // has the bytes.
    request->WriteClient(request->ConnID, m_entry->Data(), &size, 0);
  }
  return ESent::kSent;
}

HRESULT CCachedResponse::Send(EXTENSION_CONTROL_BLOCK* request) const {
  switch (TrySend(request)) {
    case ESent::kSent:
      return S_OK;
    case ESent::kRefusedMethod:
      return E_FAIL;
    case ESent::kNoMemory:
      break;
  }
  throw std::bad_alloc();
}

bool AnswerFromCache(EXTENSION_CONTROL_BLOCK* request, CacheKeyView key,
                     const FILETIME& sourceTime) {
  const CCachedResponse response(key, sourceTime, ELookup::kAfterStore);
  return response.Usable() && response.TrySend(request) == CCachedResponse::ESent::kSent;
}

}  // namespace NQuarvo
