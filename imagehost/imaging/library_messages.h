// The image libraries' messages. FreeImage reports decoding trouble (a
// truncated file, corrupt data) only through one process-wide callback, and
// some decoders still return an image afterwards; libtiff, which FreeImage's
// TIFF plugin calls, prints its warnings and errors on stderr unless it is
// given handlers of its own. Both are routed here, to the conversion running
// on the calling thread: it refuses an image that a decoder complained about
// and reports the rest as one line. Messages outside a conversion (sample
// images, the tests' own decoding) are dropped.
#pragma once

#include <FreeImage.h>

#include <cstdarg>
#include <string>

namespace NImageHost {

// Collects the messages on this thread for its lifetime. Not nested.
class CLibraryMessages {
 public:
  CLibraryMessages();
  ~CLibraryMessages();
  CLibraryMessages(const CLibraryMessages&) = delete;
  CLibraryMessages& operator=(const CLibraryMessages&) = delete;

  // A message that says the image is damaged arrived since ClearDamage.
  // Every FreeImage message counts; of libtiff's, errors do but warnings
  // and complaints about tags it doesn't know (which FreeImage provokes by
  // asking for every EXIF tag by number) do not.
  bool Damaged() const { return m_damaged; }
  void ClearDamage() { m_damaged = false; }

  // Whether any message, cleared or not, reported damage.
  bool AnyDamage() const { return !m_firstDamage.empty(); }

  // Every message so far as one line: "error: " and the first that reported
  // damage, or "warning: " and the first, with a count of the others; empty
  // if there were none.
  std::string Summary() const;

 private:
  friend void RecordLibraryMessage(const char* library, bool damage, const std::string& text);

  // Writes "imagehost: <line>" to standard output, where the server's access
  // log goes, as one write so that it never splits another line; control
  // characters are escaped.
  void WriteLibraryReport(const std::string& line);
  std::string m_first;
  std::string m_firstDamage;
  unsigned m_count = 0;
  bool m_damaged = false;
};

void RecordLibraryMessage(const char* library, bool damage, const std::string& text);

// Writes "imagehost: <line>" to standard output, where the server's access
// log goes, as one write so that it never splits another line; control
// characters are escaped.
void WriteLibraryReport(const std::string& line);

// The callbacks handed to FreeImage_SetOutputMessage and to libtiff's
// TIFFSetWarningHandler and TIFFSetErrorHandler.
void RecordFreeImageMessage(FREE_IMAGE_FORMAT format, const char* message);
void RecordTiffWarning(const char* module, const char* format, va_list arguments);
void RecordTiffError(const char* module, const char* format, va_list arguments);

}  // namespace NImageHost
