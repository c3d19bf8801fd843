// Marks the functions and variables that the host finds by name.
//
// Windows exports them through Quarvo.def; the native build hides every
// other symbol (-fvisibility=hidden), so these need default visibility there.
#pragma once

#if defined(_WIN32)
#define QUARVO_EXPORT
#else
#define QUARVO_EXPORT __attribute__((visibility("default")))
#endif
