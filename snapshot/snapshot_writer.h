// WriteSnapshot: writes what g_cache holds to a snapshot file
// (snapshot/snapshot_format.h).
//
// It walks the store a few entries at a time without stopping it: each
// batch is held as lookups hold entries (an Insert for a held key is refused
// as busy, and a held entry is not evicted, for as long as the batch is
// written), and the cache lock is never held while the file is written. An
// entry stored or removed meanwhile may or may not be in the file; every
// entry in it is whole. Safe from any thread between the store's Init and
// Delete, and from several at once: each writes its own temporary file.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace NQuarvo {

// Writes the snapshot under a temporary name beside path and renames it over
// path once flushed. written is the FILETIME count the file header records.
// False, with the file at path as it was, if any step fails, or if
// NPlatform::CheckReplaceable refuses path (which is reported once, see
// snapshot/snapshot_problems.h): nothing is then written at all. Entries
// the store holds with an empty key or image are left out: a restore
// refuses such records.
bool WriteSnapshot(const std::basic_string<WCHAR>& path, std::uint64_t written);

}  // namespace NQuarvo
