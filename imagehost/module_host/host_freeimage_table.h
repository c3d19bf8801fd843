// The FreeImage table this server hands the module: the real library's
// (host/real_freeimage_table.h), but with the two functions that tell a
// cached image's format and MIME type knowing the answers FreeImage doesn't
// write (imaging/answer_formats.h): AVIF, written with libavif, and the info
// answer. Without them the module would find no MIME type for either and
// could never answer it as a hit.
//
// Built once, lives as long as the program; safe to call from any thread.
#pragma once

namespace NImageHost {

// The format number the table's file-type function gives AVIF: one
// FreeImage never uses for its own formats.
inline constexpr int kAvifTableFormat = 1000;
// And the info answer's.
inline constexpr int kInfoTableFormat = 1001;

void** HostFreeImageTable();

}  // namespace NImageHost
