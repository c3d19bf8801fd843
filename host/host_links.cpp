/*
 * extern "C" keeps these names unmangled, so the host finds them by exactly these names.
 */
#include "host/host_links.h"

#include "platform/export.h"

extern "C" {
QUARVO_EXPORT OnConvertFn OnConvertNext = nullptr;
QUARVO_EXPORT OnConvertWithTimeFn OnConvertWithTimeNext = nullptr;
QUARVO_EXPORT OnConvertCoreFn OnConvertCoreNext = nullptr;
QUARVO_EXPORT void** FreeImageAPI = nullptr;
QUARVO_EXPORT std::int32_t ModuleID = 255;
}
