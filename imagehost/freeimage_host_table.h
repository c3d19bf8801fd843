// The FreeImage table this host hands to the module: the real library's
// functions at the positions the module reads. The other positions are null;
// the module reads only these.
#pragma once

namespace NImageHost {

// The table lives as long as the process; the module keeps its address.
void** FreeImageHostTable();

// Sets up the library once for the process (plugins, message sink). Safe to
// call more than once.
void InitialiseFreeImage();

}  // namespace NImageHost
