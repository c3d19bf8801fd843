/*
 * Collects what libtiff and FreeImage report and passes it to whichever CLibraryMessages is alive
 * on the calling thread, through a thread-local pointer that its constructor sets and its
 * destructor clears. RecordLibraryMessage counts each message and keeps the first message and the
 * first one that reports damage; Summary turns these into one line. WriteLibraryReport escapes
 * that line and writes it to stdout. The callbacks turn each library's own message form into text
 * and decide which messages count as damage.
 */
#include "imagehost/imaging/library_messages.h"

#include <cstdio>
#include <string_view>

namespace NImageHost {
namespace {

// Each thread sees only its own collector. While no collector is alive on the thread, the pointer
// is null and messages are dropped.
thread_local CLibraryMessages* t_messages = nullptr;

// Long enough for any libtiff or FreeImage message worth reading.
constexpr std::size_t kMessageLimit = 200;

std::string TiffText(const char* module, const char* format, va_list arguments) {
  char text[kMessageLimit];
  // vsnprintf cuts the text at 199 characters plus its NUL, so a long libtiff message cannot
  // overrun the buffer.
  std::vsnprintf(text, sizeof(text), format != nullptr ? format : "", arguments);
  if (module == nullptr || *module == '\0') {
    return text;
  }
  return std::string(module) + ": " + text;
}

}  // namespace

CLibraryMessages::CLibraryMessages() {
  t_messages = this;
}

CLibraryMessages::~CLibraryMessages() {
  // The pointer is reset to null rather than to any earlier value, which is why collectors must
  // not be nested.
  t_messages = nullptr;
}

std::string CLibraryMessages::Summary() const {
  if (m_count == 0) {
    return {};
  }
  // For example, one libtiff warning, then a FreeImage damage message, then another warning give
  // "error: FreeImage: ... (and 2 more)".
  std::string line = m_firstDamage.empty() ? "warning: " + m_first : "error: " + m_firstDamage;
  if (m_count > 1) {
    line += " (and " + std::to_string(m_count - 1) + " more)";
  }
  return line;
}

void RecordLibraryMessage(const char* library, bool damage, const std::string& text) {
  CLibraryMessages* messages = t_messages;
  if (messages == nullptr) {
    return;
  }
  ++messages->m_count;
  // Text is cut at kMessageLimit characters, while the library name is kept whole.
  std::string line = std::string(library) + ": " + text.substr(0, kMessageLimit);
  if (damage) {
    messages->m_damaged = true;
    // m_firstDamage survives ClearDamage, which resets only m_damaged; AnyDamage depends on that.
    if (messages->m_firstDamage.empty()) {
      messages->m_firstDamage = line;
    }
  }
  if (messages->m_first.empty()) {
    messages->m_first = std::move(line);
  }
}

void WriteLibraryReport(const std::string& line) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "imagehost: ";
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    // Control characters and DEL become \x and two hex digits, so a newline turns into \x0a and
    // can't break the log line.
    if (byte < 0x20 || byte == 0x7F) {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    } else {
      text += c;
    }
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void RecordFreeImageMessage(FREE_IMAGE_FORMAT /*format*/, const char* message) {
  const std::string text = message != nullptr && *message != '\0' ? message : "decoder error";
  RecordLibraryMessage("FreeImage", true, text);
}

void RecordTiffWarning(const char* module, const char* format, va_list arguments) {
  RecordLibraryMessage("libtiff", false, TiffText(module, format, arguments));
}

void RecordTiffError(const char* module, const char* format, va_list arguments) {
  const std::string text = TiffText(module, format, arguments);
  // Without its first letter, "nknown" matches both "Unknown" and "unknown". Only these complaints
  // are kept from counting as damage.
  const bool unknownTag = text.find("nknown tag") != std::string::npos ||
                          text.find("nknown field") != std::string::npos;
  RecordLibraryMessage("libtiff", !unknownTag, text);
}

}  // namespace NImageHost
