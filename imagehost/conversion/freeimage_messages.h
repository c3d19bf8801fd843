// FreeImage reports decoding trouble (a truncated file, corrupt data) only
// through one process-wide message callback, and some decoders still return
// an image afterwards. The callback records each message for the conversion
// running on the calling thread, so that such an image is refused.
#pragma once

#include <FreeImage.h>

#include <string>

namespace NImageHost {

// Collects FreeImage's messages on this thread for its lifetime. Not nested.
class CFreeImageMessages {
 public:
  CFreeImageMessages();
  ~CFreeImageMessages();
  CFreeImageMessages(const CFreeImageMessages&) = delete;
  CFreeImageMessages& operator=(const CFreeImageMessages&) = delete;

  bool Any() const { return !m_first.empty(); }
  const std::string& First() const { return m_first; }
  void Clear() { m_first.clear(); }

 private:
  friend void RecordFreeImageMessage(FREE_IMAGE_FORMAT format, const char* message);
  std::string m_first;
};

// The callback given to FreeImage_SetOutputMessage.
void RecordFreeImageMessage(FREE_IMAGE_FORMAT format, const char* message);

}  // namespace NImageHost
