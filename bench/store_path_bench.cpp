// Measurement 3: Output of a large converted image (copy, insert, answer)
// against a plain copy of the same bytes.
#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_store.h"
#include "bench/discarding_request.h"
#include "bench/store_path_bench.h"
#include "output/dadev_output.h"

namespace NQuarvo::NBench {
namespace {

struct SStreamCloser {
  void operator()(FIMEMORY* stream) const { FreeImage_CloseMemory(stream); }
};

// The 100 KB JPEG with bytes after its end up to size: the module copies
// and stores the bytes and reads only the format's signature, as it would
// of a real image of that size.
std::vector<BYTE> PaddedJpeg(std::size_t size) {
  std::vector<BYTE> image = NoiseJpeg(100 * 1000);
  image.resize(size, 0x55);
  return image;
}

// Each Output replaces the idle entry the previous one stored, so every
// iteration copies the image once, frees the previous copy and answers.
void ModuleOutput(benchmark::State& state) {
  std::vector<BYTE> image = PaddedJpeg(static_cast<std::size_t>(state.range(0)));
  std::unique_ptr<FIMEMORY, SStreamCloser> stream(
      FreeImage_OpenMemory(image.data(), static_cast<DWORD>(image.size())));
  ResetStore();
  CDiscardingRequest request;
  CNullHostOutput host;
  const CacheKey key = BenchKey(1);
  const FILETIME sourceTime = BenchSourceTime();
  for (auto _ : state) {
    CDadevOutput wrapper(request.Block(), &host);
    wrapper.SetCacheKey(key.c_str(), &sourceTime);
    benchmark::DoNotOptimize(wrapper.Output(stream.get()));
  }
  if (request.bodyBytes != static_cast<std::uint64_t>(state.iterations()) * image.size()) {
    state.SkipWithError("an image was not stored and answered from the cache");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  ResetStore();
}

void PlainCopy(benchmark::State& state) {
  const std::vector<BYTE> image = PaddedJpeg(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    void* copy = std::malloc(image.size());
    std::memcpy(copy, image.data(), image.size());
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
    std::free(copy);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

void RegisterStorePath(const SBenchOptions& options, CResultsTable& table) {
  for (const std::int64_t megabytes : {1, 10}) {
    const std::int64_t size = megabytes * 1000 * 1000;
    const std::string suffix = std::to_string(megabytes) + "MB";
    benchmark::RegisterBenchmark(("store/module/" + suffix).c_str(), ModuleOutput)
        ->Arg(size)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("store/copy/" + suffix).c_str(), PlainCopy)
        ->Arg(size)
        ->Unit(benchmark::kMicrosecond);
    table.Add({"3 store path", "Output of " + std::to_string(megabytes) + " MB",
               "store/module/" + suffix, "store/copy/" + suffix, "plain copy", EFigure::kTimePerOp,
               "", ""});
  }
  (void)options;
}

}  // namespace NQuarvo::NBench
