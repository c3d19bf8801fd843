// imagehost-source-states: what keeping the states of many sources costs
// the server, in memory and in inotify watches.
//
//   imagehost-source-states [--sources N] [--per-folder N]
//
// Makes N small files (default 100000) in folders of --per-folder each
// (default 100) under a temporary root, opens each through the server's
// CSourceRoot and keeps its state as a request would, and prints one
// Markdown row: the states kept, the watches they took, and the growth of
// the process's resident memory. The files are removed at the end.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "imagehost/workers/source_file.h"
#include "imagehost/workers/source_states.h"

namespace {

namespace fs = std::filesystem;

// Resident memory in bytes, from /proc/self/statm.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0;
  double resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

}  // namespace

int main(int argc, char** argv) {
  long sources = 100000;
  long perFolder = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--sources") {
      sources = std::atol(argv[i + 1]);
    } else if (name == "--per-folder") {
      perFolder = std::atol(argv[i + 1]);
    }
  }
  if (sources <= 0 || perFolder <= 0) {
    std::fprintf(stderr, "usage: imagehost-source-states [--sources N] [--per-folder N]\n");
    return 2;
  }
  char pattern[] = "/tmp/source-states-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  std::vector<std::string> paths;
  for (long i = 0; i < sources; ++i) {
    const std::string folder = "gallery/" + std::to_string(i / perFolder);
    const std::string path = folder + "/photo-" + std::to_string(i) + ".jpg";
    fs::create_directories(root / folder);
    std::ofstream(root / path) << "x";
    paths.push_back(path);
  }
  int status = 0;
  {
    const NImageHost::CSourceRoot sourceRoot(root.string());
    const double before = ResidentBytes();
    NImageHost::CSourceStates states(sourceRoot, std::chrono::seconds(1), true);
    for (const std::string& path : paths) {
      NImageHost::CSourceFile file;
      const NImageHost::CSourceStates::Mark mark = states.Before();
      if (sourceRoot.Open(path, 1 << 20, &file) != NImageHost::ESourceError::kNone) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        status = 1;
        break;
      }
      states.Remember(path, file, mark);
    }
    const double grown = ResidentBytes() - before;
    std::printf("| %zu | %ld | %zu | %.1f MB | %.0f bytes |\n", states.States(),
                (sources + perFolder - 1) / perFolder, states.Watches(), grown / 1e6,
                grown / static_cast<double>(states.States()));
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
