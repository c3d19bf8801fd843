/*
 * Tells the host about snapshot problems through NPlatform::ReportProblem, each kind at most once
 * until ForgetSnapshotProblems clears the record. A single atomic word holds one bit per
 * EFileTrust verdict, shared by read and write refusals, plus one bit for broken files and one for
 * refused records. Testing and marking happen in one fetch_or, so two threads can't both report
 * the same kind. Messages are built from ASCII pieces widened to WCHAR.
 */
#include "snapshot/snapshot_problems.h"

#include <atomic>
#include <cstring>

namespace NQuarvo {
namespace {

using NPlatform::EFileTrust;
using Text = std::basic_string<WCHAR>;

// One bit per verdict (a refusal to read and one to write share it: the
// first to be told says what it means for the other), and two more.
std::atomic<std::uint32_t> g_told{0};
// These stay clear of the verdict bits only while every EFileTrust value is below 16.
constexpr std::uint32_t kBrokenBit = 1u << 16;
constexpr std::uint32_t kRecordsBit = 1u << 17;

// Whether this kind is still to be told this run; marks it told.
bool FirstTime(std::uint32_t bit) {
  // fetch_or returns the word as it was before: the first call for a bit sees it clear and returns
  // true, and every later call sees it set.
  return (g_told.fetch_or(bit) & bit) == 0;
}

std::uint32_t BitOf(EFileTrust verdict) {
  // Verdict value n maps to bit n.
  return 1u << static_cast<unsigned>(verdict);
}

// Messages are written in ASCII; WCHAR is char16_t on some builds and
// wchar_t on others.
Text Ascii(const char* text) {
  // Widens each byte to one WCHAR, which is right only for ASCII text.
  return Text(text, text + std::strlen(text));
}

const char* Why(EFileTrust verdict) {
  switch (verdict) {
    case EFileTrust::kTrusted:
      // kTrusted, like any value outside the enum, falls through to "no reason".
      break;
    case EFileTrust::kMissing:
      return "it or its folder is missing";
    case EFileTrust::kNotAFile:
      return "it is not a regular file";
    case EFileTrust::kLink:
      return "it is a link, and a link at the snapshot's own name is never followed";
    case EFileTrust::kOtherOwner:
      return "it belongs to another user";
    case EFileTrust::kWritableByOthers:
      return "other users may write it";
    case EFileTrust::kUnsafeFolder:
      return "other users can change the folder it is in";
    case EFileTrust::kUnreadable:
      return "it can't be read";
  }
  return "no reason";
}

Text Because(const NPlatform::SFileTrust& trust) {
  Text text = Ascii(Why(trust.verdict));
  // The platform's detail is added in parentheses only when it has one.
  if (!trust.detail.empty()) {
    text += Ascii(" (") + trust.detail + Ascii(")");
  }
  return text;
}

Text Decimal(std::uint64_t number) {
  Text text;
  // The do-while makes 0 print as "0". For 305 it inserts 5, then 0, then 3 at the front.
  do {
    text.insert(text.begin(), static_cast<WCHAR>('0' + number % 10));
    number /= 10;
  } while (number != 0);
  return text;
}

}  // namespace

void ForgetSnapshotProblems() {
  // After this, every kind can be reported once more.
  g_told.store(0);
}

void ReportUnreadSnapshot(const Text& path, const NPlatform::SFileTrust& trust) {
  // A write refusal with the same verdict already set this bit. Once either report has been made,
  // the other stays silent, so the read message also says what happens to writes.
  if (!FirstTime(BitOf(trust.verdict))) {
    return;
  }
  Text line = Ascii("snapshot file ") + path + Ascii(" not restored: ") + Because(trust);
  switch (trust.verdict) {
    case EFileTrust::kWritableByOthers:
      line += Ascii("; the next snapshot replaces it with a file only this user may write");
      break;
    case EFileTrust::kNotAFile:
    case EFileTrust::kLink:
    case EFileTrust::kOtherOwner:
    case EFileTrust::kUnsafeFolder:
      line += Ascii("; no snapshot is written there either until that is put right");
      break;
    default:
      break;
  }
  NPlatform::ReportProblem(line);
}

void ReportUnwrittenSnapshot(const Text& path, const NPlatform::SFileTrust& trust) {
  if (FirstTime(BitOf(trust.verdict))) {
    NPlatform::ReportProblem(Ascii("snapshot not written to ") + path + Ascii(": ") +
                             Because(trust));
  }
}

void ReportBrokenSnapshot(const Text& path) {
  if (FirstTime(kBrokenBit)) {
    NPlatform::ReportProblem(Ascii("snapshot file ") + path +
                             Ascii(" not restored: it is not a whole snapshot of this version"));
  }
}

void ReportRefusedRecords(const Text& path, std::uint64_t count) {
  if (FirstTime(kRecordsBit)) {
    NPlatform::ReportProblem(Ascii("snapshot file ") + path + Ascii(": ") + Decimal(count) +
                             Ascii(count == 1 ? " record" : " records") +
                             Ascii(" left out that the module never writes (an empty key or "
                                   "image, or no cost)"));
  }
}

}  // namespace NQuarvo
