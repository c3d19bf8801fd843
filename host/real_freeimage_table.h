// A host's FreeImage table made from the real FreeImage library linked into
// the program (native builds only): what the reference image server, the
// tests and the benchmarks hand the module. Never part of the module, which
// reaches FreeImage only through the table its host gives it.
#pragma once

namespace NQuarvo {

// kFreeImageTableSize entries: the functions the module calls sit in their
// slots, every other entry is null. Built once, lives as long as the
// program; safe to call from any thread. Nothing else is touched: the caller
// stores it where its module reads the table (FreeImageAPI).
void** RealFreeImageTable();

}  // namespace NQuarvo
