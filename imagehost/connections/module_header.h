// SModuleHeader: a header block the module wrote, read once for the server
// to frame its response; CModuleHeaders: those read on this thread, kept
// so that the module's next answer with the same block (a hit on the same
// entry) is not read again.
//
// A block is read with Beast's response parser, so that only a well-formed
// header with a known length is framed; what the server takes from it (the
// status, the fields it passes on, the length) is what SendModuleHeader
// needs besides its own lines. Blocks are kept by their whole text, never by
// where they lie, so a block written anew at an old address is read anew.
// One per thread (see ForThisThread); at most kKept blocks, forgotten all at
// once past that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace NImageHost {

struct SModuleHeader {
  unsigned status = 0;
  std::string reason;
  // The module's fields, less framing and the server's own lines, each
  // ending in CRLF.
  std::string fields;
  std::optional<std::uint64_t> contentLength;  // none: the body ends with the connection
};

class CModuleHeaders {
 public:
  static constexpr std::size_t kKept = 4096;

  static CModuleHeaders& ForThisThread();

  // The block read, or null if it is not a well-formed header that the
  // server can frame (chunked framing is not the module's). Valid until the
  // next Read on this thread.
  const SModuleHeader* Read(std::string_view status, std::string_view headerBlock);

 private:
  struct SKept {
    std::string status;
    std::string block;
    std::optional<SModuleHeader> header;  // none: refused
  };
  std::unordered_map<std::size_t, std::vector<SKept>> m_kept;  // by the hash of status and block
  std::size_t m_count = 0;
};

// Reads a block afresh; for CModuleHeaders, and the tests.
std::optional<SModuleHeader> ReadModuleHeader(std::string_view status,
                                              std::string_view headerBlock);

}  // namespace NImageHost
