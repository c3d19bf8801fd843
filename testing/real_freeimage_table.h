// The host's FreeImage table made from the real FreeImage library linked into
// the program (native builds only), for tests and the reference server that
// hand the module what a real host hands it.
#pragma once

namespace NQuarvo::NTesting {

// kFreeImageTableSize entries: the functions the module calls sit in their
// slots, every other entry is null. Built once, lives as long as the
// program; safe to call from any thread. Nothing else is touched: the caller
// stores it where its module reads the table (FreeImageAPI).
void** RealFreeImageTable();

}  // namespace NQuarvo::NTesting
