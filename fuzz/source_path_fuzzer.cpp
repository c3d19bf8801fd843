// Fuzzes opening a source under the root: the input is the relative path,
// given both as it is and, when the request parser accepts it as a target,
// as the parsed path. The root is made once per process in a temporary
// folder: a subfolder, files, a FIFO, and symlinks that stay inside, lead
// out (to a file and to a folder), loop, and dangle. Whatever Open accepts
// must be a regular file whose resolved path lies inside the root.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "imagehost/requests/image_request.h"
#include "imagehost/workers/source_file.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxBytes = 1024;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The temporary folder, removed when the process ends normally.
class CFixture {
 public:
  CFixture() {
    char pattern[] = "/tmp/quarvo-source-fuzz-XXXXXX";
    Check(mkdtemp(pattern) != nullptr);
    m_dir = pattern;
    const fs::path root = m_dir / "root";
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(m_dir / "outside");
    WriteFile(root / "a.png", "inside");
    WriteFile(root / "sub" / "b.png", "inside too");
    WriteFile(root / "sub" / "deeper" / "c.png", "deep");
    WriteFile(root / "big.png", std::string(kMaxBytes + 1, 'x'));
    WriteFile(m_dir / "outside" / "secret.png", "outside");
    WriteFile(m_dir / "rootless.png", "a sibling named like the root");
    Check(mkfifo((root / "fifo.png").c_str(), 0600) == 0);
    fs::create_symlink("a.png", root / "link-in.png");
    fs::create_symlink("../a.png", root / "sub" / "link-up.png");
    fs::create_symlink("../sub", root / "sub" / "deeper" / "link-dir");
    fs::create_symlink(m_dir / "outside" / "secret.png", root / "link-out.png");
    fs::create_symlink("../outside", root / "linkdir-out");
    fs::create_symlink("../../root/a.png", root / "sub" / "around.png");
    fs::create_symlink("../rootless.png", root / "sibling.png");
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink("missing.png", root / "dangling.png");
    fs::create_symlink("/", root / "slash");
    m_root = std::make_unique<NImageHost::CSourceRoot>(root.string());
    Check(m_root->IsValid());
  }
  ~CFixture() {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  const NImageHost::CSourceRoot& Root() const { return *m_root; }

 private:
  fs::path m_dir;
  std::unique_ptr<NImageHost::CSourceRoot> m_root;
};

// The path of the file open as fd, every symlink resolved, as the kernel
// names it; empty if it can't be had.
std::string OpenFilePath(int fd) {
  if (fd < 0) {
    return {};
  }
  char path[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), path, PATH_MAX);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

void OpenAndCheck(const CFixture& fixture, const std::string& relative) {
  NImageHost::CSourceFile file;
  const NImageHost::ESourceError error = fixture.Root().Open(relative, kMaxBytes, &file);
  if (error != NImageHost::ESourceError::kNone) {
    Check(!file.IsOpen());
    return;
  }
  Check(file.IsOpen() && file.Size() <= kMaxBytes);
  const std::string resolved = OpenFilePath(file.Descriptor());
  const std::string& root = fixture.Root().Path();
  Check(resolved.size() > root.size() + 1 && resolved.compare(0, root.size(), root) == 0 &&
        resolved[root.size()] == '/');
  struct stat info {};
  Check(lstat(resolved.c_str(), &info) == 0 && S_ISREG(info.st_mode));
  const std::unique_ptr<char, decltype(&std::free)> again(realpath(resolved.c_str(), nullptr),
                                                          &std::free);
  Check(again && resolved == again.get());
  std::vector<std::uint8_t> bytes;
  Check(file.ReadAll(file.Size(), kMaxBytes, &bytes) && bytes.size() == file.Size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CFixture fixture;
  const std::string relative(reinterpret_cast<const char*>(data), size);
  OpenAndCheck(fixture, relative);
  const NImageHost::SParsedRequest parsed = NImageHost::ParseImageRequest("/" + relative);
  if (parsed.key) {
    OpenAndCheck(fixture, parsed.key->image.path);
  }
  return 0;
}
