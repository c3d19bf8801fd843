// The host's output interfaces, as the module sees them.
//
// These are binary contracts shared with a host built by another compiler:
// abstract classes with no data and no virtual destructor, so that each
// interface is exactly a table of slots in the order declared here. Statuses
// are HRESULTs. An output object serves one thread, and only during the hook
// call that receives it.
#pragma once

#include "host/freeimage_table.h"
#include "platform/types.h"

namespace NPictorinModule {

class IImageOutput {
 public:
  // Slot 0: the encoded image, as a FreeImage memory stream.
  virtual HRESULT Output(FIMEMORY* stream) = 0;

 protected:
  ~IImageOutput() = default;
};

class IImageOutputCached : public IImageOutput {
 public:
  // Slot 1: the cache key (NUL-terminated) and the source's time; both
  // non-null and read during the call only.
  virtual HRESULT SetCacheKey(const WCHAR* key, const FILETIME* time) = 0;
  // Slot 2: S_OK when the request has been answered.
  virtual HRESULT OutputCached() = 0;

 protected:
  ~IImageOutputCached() = default;
};

class IImageOutputWithTime : public IImageOutput {
 public:
  // Slot 1: the source's time.
  virtual HRESULT SetTime(const FILETIME* time) = 0;

 protected:
  ~IImageOutputWithTime() = default;
};

// Both sides, in this order; the two IImageOutput sub-objects share one
// Output. SetTime goes through the first side, everything else through the
// second.
class IImageOutputWithTimeCached : public IImageOutputWithTime, public IImageOutputCached {
 protected:
  ~IImageOutputWithTimeCached() = default;
};

}  // namespace NPictorinModule
