// CModuleRun: one run of a built module file, as a host makes it: loaded
// from a folder by path, connected to the host's chain and the FreeImage
// stand-in, between Loaded and Unloaded; and the few images the snapshot
// tests store in one run and look for in the next. For black-box tests.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/module_file.h"
#include "module/quarvo_statistics.h"
#include "testing/fake_freeimage.h"
#include "testing/module_folder.h"

namespace NQuarvo::NTesting {

class CModuleRun {
 public:
  // Loads the module in folder and calls Loaded; a failure to load is a
  // test failure.
  explicit CModuleRun(const CModuleFolder& folder);
  explicit CModuleRun(const std::filesystem::path& folder);
  ~CModuleRun() { Stop(); }
  CModuleRun(const CModuleRun&) = delete;
  CModuleRun& operator=(const CModuleRun&) = delete;

  // Loaded's result.
  bool IsLoaded() const { return m_loaded; }

  // Unloaded's result; the run is over afterwards.
  bool Stop();

  // A GET for key and time, which the host would answer with converted: the
  // bytes answered, and whether the cache answered them.
  std::pair<std::vector<BYTE>, bool> Get(const std::string& key, std::uint64_t sourceTime,
                                         const std::vector<BYTE>& converted);

  // GetCacheStatistics for a structure of size bytes, its other bytes 0xAB.
  QuarvoCacheStatistics Statistics(std::uint32_t size = QUARVO_CACHE_STATISTICS_SIZE_V3) const;

 private:
  std::unique_ptr<CModuleFile> m_library;
  std::optional<CFakeFreeImage> m_freeImage;
  bool m_loaded = false;
};

struct SImage {
  std::string key;
  std::uint64_t time;
  std::vector<BYTE> bytes;
};

// Three images of different sizes (26,333 bytes in all) under different
// keys and times.
std::vector<SImage> SampleImages();

// Each image converted once in run, none answered from the cache.
void StoreAll(CModuleRun& run, const std::vector<SImage>& images);

}  // namespace NQuarvo::NTesting
