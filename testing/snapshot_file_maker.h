// CSnapshotFileMaker: writes a file in the snapshot layout
// (snapshot/snapshot_format.h) record by record, every checksum valid,
// whatever the records hold: for tests that hand the module files its own
// writer would never make (an empty image, a huge key, a million tiny
// records). Its own encoding and CRC-32C, so that the black-box tests that
// use it link none of the module's code and check the layout against an
// independent writer. Not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace NQuarvo::NTesting {

// A record's fields besides its key and image.
struct SSnapshotRecordFields {
  std::uint64_t sourceTime = 1;
  std::uint64_t created = 1;
  std::uint64_t lastAccess = 1;
  std::uint64_t cost = 1;
  std::uint64_t hits = 0;
};

class CSnapshotFileMaker {
 public:
  // Starts the file at path (replacing any), stamped written.
  CSnapshotFileMaker(const std::filesystem::path& path, std::uint64_t written);
  CSnapshotFileMaker(const CSnapshotFileMaker&) = delete;
  CSnapshotFileMaker& operator=(const CSnapshotFileMaker&) = delete;

  // key is in 16-bit units, as the module keeps keys.
  void Add(std::u16string_view key, std::string_view image, const SSnapshotRecordFields& fields);
  // Writes the end marker and closes the file; false if any write failed.
  bool Finish();

 private:
  void Put(const void* bytes, std::size_t size);

  std::ofstream m_file;
  std::uint64_t m_records = 0;
  std::uint64_t m_recordBytes = 0;
};

}  // namespace NQuarvo::NTesting
