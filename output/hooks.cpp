// The exported hooks. Each wrapper lives on the hook's stack for exactly the
// call of the next link; an exception from that call destroys it on the way
// out (releasing its key) and goes on to the host.
#include "host/host_links.h"
#include "output/dadev_output.h"
#include "output/dadev_output_with_time.h"
#include "platform/export.h"

using NPictorinModule::IImageOutputCached;
using NPictorinModule::IImageOutputWithTimeCached;

extern "C" {

QUARVO_EXPORT bool OnConvert(EXTENSION_CONTROL_BLOCK* request, void* first, void* second,
                             void* third, IImageOutputCached* output) {
  NQuarvo::CDadevOutput wrapper(request, output);
  return OnConvertNext(request, first, second, third, &wrapper);
}

QUARVO_EXPORT bool OnConvertWithTime(EXTENSION_CONTROL_BLOCK* request, void* first, void* second,
                                     void* third, IImageOutputWithTimeCached* output) {
  NQuarvo::CDadevOutputWithTime wrapper(request, output);
  return OnConvertWithTimeNext(request, first, second, third, &wrapper);
}

QUARVO_EXPORT bool OnConvertCore(EXTENSION_CONTROL_BLOCK* request, void* first, void* second,
                                 void* third, void* fourth) {
  return OnConvertCoreNext(request, first, second, third, fourth);
}

}  // extern "C"
