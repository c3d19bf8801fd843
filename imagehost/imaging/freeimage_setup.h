// The process-wide set-up of the FreeImage library that this host converts
// with; the table handed to the module is host/real_freeimage_table.h.
#pragma once

namespace NImageHost {

// Sets up the library once for the process (plugins, message sink). Safe to
// call more than once.
void InitialiseFreeImage();

}  // namespace NImageHost
