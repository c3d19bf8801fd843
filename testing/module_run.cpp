#include "testing/module_run.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/counting_host_output.h"
#include "testing/host_chain.h"
#include "testing/recording_request.h"

namespace NQuarvo::NTesting {
namespace {

using LifecycleFn = bool (*)();

}  // namespace

CModuleRun::CModuleRun(const CModuleFolder& folder) : CModuleRun(folder.Path()) {
  EXPECT_EQ(folder.Failure(), "");
}

CModuleRun::CModuleRun(const std::filesystem::path& folder) {
  std::string error;
  m_library = CModuleFile::Load(folder / ModuleFileName("Quarvo"), &error);
  if (m_library == nullptr) {
    ADD_FAILURE() << error;
    return;
  }
  m_freeImage.emplace(*m_library->Variable<void**>("FreeImageAPI"));
  ConnectHostChain(*m_library);
  m_loaded = m_library->Function<LifecycleFn>("Loaded")();
}

bool CModuleRun::Stop() {
  bool result = true;
  if (m_library != nullptr) {
    result = m_library->Function<LifecycleFn>("Unloaded")();
    m_freeImage.reset();
    m_library.reset();
  }
  return result;
}

std::pair<std::vector<BYTE>, bool> CModuleRun::Get(const std::string& key, std::uint64_t sourceTime,
                                                   const std::vector<BYTE>& converted) {
  CRecordingRequest request("GET");
  CCountingHostOutput host;
  bool hookResult = false;
  const SConversion conversion =
      RunConversion(*m_library, key, sourceTime, converted, request, host, false, &hookResult);
  EXPECT_TRUE(hookResult);
  std::vector<BYTE> body;
  for (const auto& call : request.bodyCalls) {
    body.insert(body.end(), call.bytes.begin(), call.bytes.end());
  }
  return {body, conversion.answeredFromCache};
}

QuarvoCacheStatistics CModuleRun::Statistics(std::uint32_t size) const {
  QuarvoCacheStatistics figures;
  // Filled with 0xAB so that any field the call leaves unset shows as that pattern rather than as
  // zero; only size is set before the call.
  std::memset(&figures, 0xAB, sizeof(figures));
  figures.size = size;
  const auto statistics = m_library->Function<QuarvoGetCacheStatisticsFn>("GetCacheStatistics");
  EXPECT_EQ(statistics(&figures), S_OK);
  return figures;
}

std::vector<SImage> SampleImages() {
  return {{"img/a.png?w=100", 7, FakePng(1000)},
          {"img/b.png?w=20", 8, FakePng(25000)},
          {"img/c.png", 9, FakePng(333)}};
}

void StoreAll(CModuleRun& run, const std::vector<SImage>& images) {
  for (const SImage& image : images) {
    // Each image is expected to be a miss that is converted and passed through unchanged.
    const auto [body, fromCache] = run.Get(image.key, image.time, image.bytes);
    EXPECT_FALSE(fromCache) << image.key;
    EXPECT_EQ(body, image.bytes);
  }
}

}  // namespace NQuarvo::NTesting
