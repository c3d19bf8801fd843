/*
 * Loads the keys for signing URLs from a key file. ReadUrlKeyFile opens the file, checks on the
 * open descriptor that it is a regular file, unreadable by group and others and no larger than 64
 * KiB, and reads it whole. ParseUrlKeys then turns each non-blank line into a CSecretBytes. Key
 * bytes, partial decodes and the file's text are wiped with OPENSSL_cleanse on every path out, and
 * each error names the file and line but never a key's text.
 */
#include "imagehost/requests/url_key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imagehost/requests/hex_digit.h"
#include "imagehost/workers/unique_fd.h"

namespace NImageHost {
namespace {

// Far more than a few rotated keys take: a larger file is not a key file.
constexpr off_t kMaxKeyFileBytes = 64 * 1024;

// Permission bits only, as four octal digits: a 0640 file prints "0640". Eight bytes hold the four
// digits and the NUL.
std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

// The old bytes are wiped before they are replaced. The self-check keeps an object from wiping the
// key it is about to keep.
CSecretBytes& CSecretBytes::operator=(CSecretBytes&& other) noexcept {
  if (this != &other) {
    Wipe();
    m_bytes = std::move(other.m_bytes);
  }
  return *this;
}

CSecretBytes::~CSecretBytes() {
  Wipe();
}

// OPENSSL_cleanse is used because its writes are not optimised away like a plain memset before
// freeing.
void CSecretBytes::Wipe() {
  if (!m_bytes.empty()) {
    OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
  }
}

std::optional<std::vector<CSecretBytes>> ParseUrlKeys(const std::string& text,
                                                      const std::string& path, std::string* error) {
  std::vector<CSecretBytes> keys;
  std::size_t start = 0;
  unsigned lineNumber = 0;
  while (start < text.size()) {
    // A last line with no '\n' gets npos, clamped to the size. start then passes the end and the
    // loop stops.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // Blank lines are counted too, so a message's line number is the file's.
    ++lineNumber;
    // Lets files with CRLF line ends parse.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // Blank lines separate nothing and are skipped: "key\n\nkey\r\n" holds two keys.
    if (line.empty()) {
      continue;
    }
    const std::string where = "--url-key-file " + path + ": line " + std::to_string(lineNumber);
    std::vector<unsigned char> bytes;
    bytes.reserve(line.size() / 2);
    // Takes digit pairs, so with 65 digits the last one is never read. The odd count is caught
    // below.
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
      const int high = HexDigitValue(line[i]);
      const int low = HexDigitValue(line[i + 1]);
      if (high < 0 || low < 0) {
        // Bytes decoded so far are wiped before giving up.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        *error = where + " is not a key in hex";
        return std::nullopt;
      }
      bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    // Wrapped before the length checks so that an early return still wipes the bytes in its
    // destructor.
    CSecretBytes key(std::move(bytes));
    if (line.size() % 2 != 0) {
      *error = where + " has an odd number of hex digits";
      return std::nullopt;
    }
    // 32 bytes is 64 hex digits. A 40-digit line is 20 bytes and is refused.
    if (key.Size() < kMinUrlKeyBytes) {
      *error = where + " holds a key of " + std::to_string(key.Size()) + " bytes; at least " +
               std::to_string(kMinUrlKeyBytes) + " are needed (" +
               std::to_string(2 * kMinUrlKeyBytes) + " hex digits)";
      return std::nullopt;
    }
    keys.push_back(std::move(key));
  }
  // A file of blank lines, or an empty one, is refused here.
  if (keys.empty()) {
    *error = "--url-key-file " + path + " holds no key";
    return std::nullopt;
  }
  return keys;
}

std::optional<std::vector<CSecretBytes>> ReadUrlKeyFile(const std::string& path,
                                                        std::string* error) {
  // All checks below use this descriptor, so the file checked is the file read.
  const CUniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.IsOpen()) {
    *error = "--url-key-file " + path + " can't be opened: " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat status {};
  if (fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    *error = "--url-key-file " + path + " is not a regular file";
    return std::nullopt;
  }
  // Any read bit for group or others refuses the file, so mode 0640 and mode 0604 both fail.
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    *error = "--url-key-file " + path + " can be read by group or others (mode " +
             OctalMode(status.st_mode) + "); make it readable by its owner only (chmod 600)";
    return std::nullopt;
  }
  // Checked before the buffer is sized from st_size.
  if (status.st_size > kMaxKeyFileBytes) {
    *error = "--url-key-file " + path + " is larger than " + std::to_string(kMaxKeyFileBytes) +
             " bytes: not a key file";
    return std::nullopt;
  }
  // Reads at most the size fstat gave. If the file shrank, the loop stops at end of file and the
  // text is cut to what was read.
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = read(file.Get(), text.data() + have, text.size() - have);
    // A read cut short by a signal is retried. End of file or any other error ends the loop.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  text.resize(have);
  auto keys = ParseUrlKeys(text, path, error);
  // The text holds every key in hex, so it is wiped once the keys are out of it.
  OPENSSL_cleanse(text.data(), text.size());
  return keys;
}

}  // namespace NImageHost
