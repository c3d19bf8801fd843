// What the module tells whoever runs the host about its snapshot file,
// through NPlatform::ReportProblem: a file it won't read, a place it won't
// write to, a file that is not a whole snapshot, records it left out. Each
// kind once per run however often it is met, so that a background writer
// refused at every interval says so once; a refusal to read that also
// stops the writes says both at once.
//
// Thread-safe. Loaded forgets what earlier runs told before it reads the
// file.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/types.h"

namespace NQuarvo {

void ForgetSnapshotProblems();

// Nothing was restored from path, for trust's reason (not kMissing: a file
// not yet written is no problem).
void ReportUnreadSnapshot(const std::basic_string<WCHAR>& path, const NPlatform::SFileTrust& trust);

// No snapshot is written to path, for trust's reason.
void ReportUnwrittenSnapshot(const std::basic_string<WCHAR>& path,
                             const NPlatform::SFileTrust& trust);

// The file at path is not a whole snapshot of this version; nothing of it
// was restored.
void ReportBrokenSnapshot(const std::basic_string<WCHAR>& path);

// count records of path were left out because no writer of the module
// makes such records.
void ReportRefusedRecords(const std::basic_string<WCHAR>& path, std::uint64_t count);

}  // namespace NQuarvo
