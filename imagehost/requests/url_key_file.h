// The keys that sign image URLs, read from the file --url-key-file names:
// one key a line, in hex, of at least kMinUrlKeyBytes bytes. The first
// line signs; every line verifies, so that a key can be rotated by adding
// the new one first and dropping the old one later.
//
// The file is untrusted input and a secret: it is refused if group or
// others may read it, if it is not a regular file, if it is larger than a
// key file can sensibly be, or if any line is not a key. Error messages
// name the file and the line, never a key's text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace NImageHost {

inline constexpr std::size_t kMinUrlKeyBytes = 32;

// Key bytes that are wiped when they go.
class CSecretBytes {
 public:
  CSecretBytes() = default;
  explicit CSecretBytes(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {}
  CSecretBytes(CSecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) {}
  CSecretBytes& operator=(CSecretBytes&& other) noexcept;
  CSecretBytes(const CSecretBytes&) = delete;
  CSecretBytes& operator=(const CSecretBytes&) = delete;
  ~CSecretBytes();

  const unsigned char* Data() const { return m_bytes.data(); }
  std::size_t Size() const { return m_bytes.size(); }

 private:
  void Wipe();

  std::vector<unsigned char> m_bytes;
};

// The keys in the file, signing key first; none, with error set, if the
// file is refused.
std::optional<std::vector<CSecretBytes>> ReadUrlKeyFile(const std::string& path,
                                                        std::string* error);

// The keys in a key file's text, for ReadUrlKeyFile and its tests.
std::optional<std::vector<CSecretBytes>> ParseUrlKeys(const std::string& text,
                                                      const std::string& path, std::string* error);

}  // namespace NImageHost
