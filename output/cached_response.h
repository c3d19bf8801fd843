// CCachedResponse: one request's answer from the cache.
//
// Lives on the request's thread for the span of one answer and has no lock.
// It holds the entry stored under the key as one of its readers (so no
// Insert or sweep frees it meanwhile) and a FreeImage stream over the
// entry's bytes, and gives back both when it goes out of scope, the entry
// first and then the stream, also when an exception passes. The cache lock
// is held only inside the lookup, never while the response is written.
#pragma once

#include <memory>

#include "cache/cache_entry.h"
#include "cache/cache_key.h"
#include "cache/image_cache.h"
#include "host/freeimage_table.h"
#include "platform/types.h"

namespace NQuarvo {

class CCachedResponse {
 public:
  // Looks key up and keeps the entry found there, if any. It is usable only
  // if it was made from a source of exactly sourceTime and FreeImage knows
  // its format and a MIME type for that format. A host's lookup that finds
  // no entry of that time notes a pending miss for the key (the conversion
  // that follows is timed from it).
  CCachedResponse(CacheKeyView key, const FILETIME& sourceTime, ELookup lookup = ELookup::kHost);
  CCachedResponse(const CCachedResponse&) = delete;
  CCachedResponse& operator=(const CCachedResponse&) = delete;

  bool Usable() const { return m_mimeType != nullptr; }

  // REQUIRES: Usable().
  // For a GET or HEAD request (the method's first characters, case-sensitive)
  // sends "200 OK" and the header block through request and, for GET only,
  // the cached bytes in one synchronous write; S_OK, whatever the server
  // calls return. Any other method: nothing is sent, E_FAIL. Raises
  // std::bad_alloc, with nothing sent, when there is no memory for the
  // header block.
  HRESULT Send(EXTENSION_CONTROL_BLOCK* request) const;

  enum class ESent { kSent, kRefusedMethod, kNoMemory };
  // As Send, but no memory for the header block is reported, not raised;
  // nothing is sent then.
  ESent TrySend(EXTENSION_CONTROL_BLOCK* request) const;

 private:
  struct SStreamCloser {
    void operator()(FIMEMORY* stream) const { FreeImageCloseMemory(stream); }
  };
  struct SEntryReleaser {
    void operator()(CCacheEntry* entry) const noexcept;
  };

  // Declared before m_entry so that it is destroyed after it: the entry is
  // given back before the stream over its bytes is closed.
  std::unique_ptr<FIMEMORY, SStreamCloser> m_stream;
  std::unique_ptr<CCacheEntry, SEntryReleaser> m_entry;
  // Null unless the entry can be served.
  const char* m_mimeType = nullptr;
};

// The answer that Output gives right after it has stored an image (or found
// the key busy): true when the request has been answered from the cache;
// false, with nothing sent, when it can't be (running out of memory
// included), so that the caller passes its image on to the host.
// Whatever was held is given back before this returns, so the caller may
// pass the image on to the host without holding the entry.
bool AnswerFromCache(EXTENSION_CONTROL_BLOCK* request, CacheKeyView key,
                     const FILETIME& sourceTime);

}  // namespace NQuarvo
