#include "imagehost/imaging/freeimage_setup.h"

#include <FreeImage.h>
#include <tiffio.h>

#include <mutex>

#include "imagehost/imaging/library_messages.h"

namespace NImageHost {

void InitialiseFreeImage() {
  static std::once_flag once;
  std::call_once(once, [] {
    FreeImage_Initialise(FALSE);
    FreeImage_SetOutputMessage(&RecordFreeImageMessage);
    // FreeImage leaves libtiff's own handlers, which print on stderr, in
    // place; these are process-wide, so they are set once, after it.
    TIFFSetWarningHandler(&RecordTiffWarning);
    TIFFSetErrorHandler(&RecordTiffError);
    TIFFSetWarningHandlerExt(nullptr);
    TIFFSetErrorHandlerExt(nullptr);
  });
}

}  // namespace NImageHost
