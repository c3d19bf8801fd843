/*
 * Initialises FreeImage once per process, whichever thread calls first, and routes its messages to
 * RecordFreeImageMessage.
 */
#include "imagehost/conversion/freeimage_setup.h"

#include <FreeImage.h>

#include <mutex>

#include "imagehost/conversion/freeimage_messages.h"

namespace NImageHost {

void InitialiseFreeImage() {
  static std::once_flag once;
  std::call_once(once, [] {
    FreeImage_Initialise(FALSE);
    FreeImage_SetOutputMessage(&RecordFreeImageMessage);
  });
}

}  // namespace NImageHost
