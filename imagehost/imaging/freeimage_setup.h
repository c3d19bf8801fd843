// The process-wide set-up of the FreeImage library that this host converts
// with; the table handed to the module is host/real_freeimage_table.h.
#pragma once

#include "imagehost/source_formats.h"

namespace NImageHost {

// Sets up the library once for the process (plugins, message sink). Safe to
// call more than once.
void InitialiseFreeImage();

// Disables, for the whole process, every FreeImage plugin whose format is
// not in allowed, so that no decoder (nor its probe) of another format can
// run even if some path skipped ConvertImage's own check. Meant for a
// process that only converts, at its start: it is not undone. The plugins
// of the six formats the server writes stay enabled for their encoders;
// ConvertImage keeps their decoders from sources not allowed.
void DisableOtherSourceFormats(const CSourceFormats& allowed);

}  // namespace NImageHost
