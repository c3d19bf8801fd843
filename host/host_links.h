// What the host fills in and finds by name: the next link of each hook chain,
// its FreeImage table and the module's id. All are exported variables, null
// (or 255 for the id) when the library is loaded; the host writes them before
// the first hook call and the module reads them at each call.
#pragma once

#include <cstdint>

#include "host/output_interfaces.h"
#include "platform/types.h"

// The plain chain: request block, three values passed on unread, output.
using OnConvertFn = bool (*)(EXTENSION_CONTROL_BLOCK* request, void* first, void* second,
                             void* third, NPictorinModule::IImageOutputCached* output);
// The with-time chain: as the plain one, with the with-time output.
using OnConvertWithTimeFn = bool (*)(EXTENSION_CONTROL_BLOCK* request, void* first, void* second,
                                     void* third,
                                     NPictorinModule::IImageOutputWithTimeCached* output);
// The core chain: every argument and the result pass through untouched.
using OnConvertCoreFn = bool (*)(EXTENSION_CONTROL_BLOCK* request, void* first, void* second,
                                 void* third, void* fourth);

extern "C" {
extern OnConvertFn OnConvertNext;
extern OnConvertWithTimeFn OnConvertWithTimeNext;
extern OnConvertCoreFn OnConvertCoreNext;
extern void** FreeImageAPI;
extern std::int32_t ModuleID;
}

// The module's hooks. Each calls the next link of its chain and returns that
// call's result unchanged; OnConvert and OnConvertWithTime put a caching
// wrapper in the place of the host's output for the duration of the call.
extern "C" {
bool OnConvert(EXTENSION_CONTROL_BLOCK* request, void* first, void* second, void* third,
               NPictorinModule::IImageOutputCached* output);
bool OnConvertWithTime(EXTENSION_CONTROL_BLOCK* request, void* first, void* second, void* third,
                       NPictorinModule::IImageOutputWithTimeCached* output);
bool OnConvertCore(EXTENSION_CONTROL_BLOCK* request, void* first, void* second, void* third,
                   void* fourth);
}
