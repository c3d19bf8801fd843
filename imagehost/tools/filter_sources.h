// The generated sources the worker-filter check converts besides the
// fixtures and the fuzzing corpus: each allowed source format at a few
// sizes, and the WebP kinds whose decoding takes the decoder's rarer paths
// (lossy at several qualities and sizes, lossy with an alpha channel,
// lossless), from photograph-like pictures so that the encoders have
// texture to work on. Made on the spot with FreeImage and our AVIF encoder.
#pragma once

#include <string>

namespace NImageHost {

// Writes the sources into folder (made if missing), one file each, named
// for what it holds ("photo-1200x800-q50.webp"). False, with *error, if one
// can't be made or written.
bool WriteFilterSources(const std::string& folder, std::string* error);

}  // namespace NImageHost
