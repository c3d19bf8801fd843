// RestoreSnapshot: brings the entries of a snapshot file
// (snapshot/snapshot_format.h) back into g_cache.
//
// The file is hostile input. It is read only if NPlatform::CReadableFile
// trusts it (a regular file, reached without a link at its own name, that
// only the process's user could have written, in a folder only that user
// or the administrators can change); any other file is reported
// (snapshot/snapshot_problems.h) and restores nothing. Nothing is taken
// from a file whose header, record chain or end marker fails its checks (a
// file of another version, a foreign or cut file, a record header with a
// flipped bit), and that is reported too; from a whole file, each record
// whose key and image fail their checksum is left out, and so is each
// record no writer of the module makes (an empty key or image, a cost of
// 0), which is reported once. Every length is checked against what is
// left of the file before it is used, and nothing is allocated for a
// record before it has been chosen to fit the budget.
//
// The budget counts what an entry takes from memory (EntryFootprint: its
// image, its key and the record that holds them), not its image alone as
// the store does when it inserts, so that many small or long-keyed records
// can't hold more than the budget. Of the records that pass, those expired
// under g_settings' releaseTime and baseTime at now are left out; the rest
// are chosen in order of what the MemoryFull word in force keeps longest
// (value for EvictLeastValuable, recency otherwise), each one that still
// fits taken and the others passed over. Besides what it restores, the
// restore holds 24 bytes per record while it chooses. Runs during start-up,
// before any other thread uses the store.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace NQuarvo {

// Restores from the file at path; a missing file restores nothing. Returns
// the entries stored (g_cache's counts hold them, and their bytes, too).
std::uint64_t RestoreSnapshot(const std::basic_string<WCHAR>& path, std::uint64_t now);

// What a whole snapshot file holds, for a host that reports on it and for
// tests: false if the file at path is missing, untrusted or not whole (as
// above), or if any record fails its checksum. Reads the file once; changes
// and reports nothing.
struct SSnapshotSummary {
  // When its writer began: a FILETIME count.
  std::uint64_t written;
  std::uint64_t records;
  std::uint64_t imageBytes;
};
bool InspectSnapshot(const std::basic_string<WCHAR>& path, SSnapshotSummary* summary);

}  // namespace NQuarvo
