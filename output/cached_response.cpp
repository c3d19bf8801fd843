#include "output/cached_response.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "cache/image_cache.h"
#include "output/http_date.h"
#include "platform/platform.h"

namespace NQuarvo {
namespace {

// Content-Type, Content-Length, Last-Modified when the source time has a
// four-digit-year date, and the empty line that ends the block.
std::string HeaderBlock(const char* mimeType, std::uint64_t size, const FILETIME& sourceTime) {
  // Everything but the MIME type (the line names, a 20-digit length and the
  // date) takes under 128 bytes, so the block is allocated once.
  constexpr std::size_t kRoomBesidesMimeType = 128;
  std::string block;
  block.reserve(kRoomBesidesMimeType + std::strlen(mimeType));
  block += "Content-Type: ";
  block += mimeType;
  block += "\r\nContent-Length: ";
  block += std::to_string(size);
  block += "\r\n";
  HttpDate date{};
  if (FormatHttpDate(sourceTime, &date)) {
    block += "Last-Modified: ";
    block += date.data();
    block += "\r\n";
  }
  block += "\r\n";
  return block;
}

bool MethodStartsWith(const char* method, const char* prefix) {
  return std::strncmp(method, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

void CCachedResponse::SEntryReleaser::operator()(CCacheEntry* entry) const noexcept {
  CImageCache::Release(entry);
}

CCachedResponse::CCachedResponse(CacheKeyView key, const FILETIME& sourceTime)
    : m_entry(g_cache.Acquire(key)) {
  // Older and newer alike: only the very source the host names may answer.
  if (!m_entry || NPlatform::CompareFileTimes(m_entry->sourceTime, sourceTime) != 0) {
    return;
  }
  // Entries are made from 32-bit stream sizes, so the size fits.
  m_stream.reset(FreeImageOpenMemory(m_entry->data, static_cast<DWORD>(m_entry->size)));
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

HRESULT CCachedResponse::Send(EXTENSION_CONTROL_BLOCK* request) const {
  const bool get = MethodStartsWith(request->lpszMethod, "GET");
  if (!get && !MethodStartsWith(request->lpszMethod, "HEAD")) {
    return E_FAIL;
  }
  std::string header = HeaderBlock(m_mimeType, m_entry->size, m_entry->sourceTime);
  char status[] = "200 OK";
  // ISAPI takes the header text through the data-type argument.
  request->ServerSupportFunction(request->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr,
                                 reinterpret_cast<LPDWORD>(header.data()));
  if (get) {
    DWORD size = static_cast<DWORD>(m_entry->size);
    // Reserved 0: synchronous, so the entry is still held when the server
    // has the bytes.
    request->WriteClient(request->ConnID, m_entry->data, &size, 0);
  }
  return S_OK;
}

bool AnswerFromCache(EXTENSION_CONTROL_BLOCK* request, CacheKeyView key,
                     const FILETIME& sourceTime) {
  const CCachedResponse response(key, sourceTime);
  return response.Usable() && response.Send(request) == S_OK;
}

}  // namespace NQuarvo
