// The storing half of the caching wrappers' Output: copy the encoded image
// into a new entry and hand it to the store.
#pragma once

#include "cache/cache_key.h"
#include "host/freeimage_table.h"
#include "platform/types.h"

namespace NQuarvo {

enum class EStoreOutcome {
  // Stored, or the key was busy: the cache holds an image for the key.
  kCached,
  // No key, FreeImage could not give the bytes, no memory or no room: the
  // stream must go on to the host. An empty stream is stored like any other.
  kNotCached,
};

// Copies the bytes of stream (without changing, keeping or closing it) into a
// new entry made from sourceTime and inserts it under key. An entry the store
// refuses is freed here. An empty key caches nothing.
EStoreOutcome StoreImage(CacheKeyView key, const FILETIME& sourceTime, FIMEMORY* stream);

}  // namespace NQuarvo
