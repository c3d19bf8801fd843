// The library's entry point elsewhere: a constructor that records the
// module's folder when the library is loaded.
#include "module/lifecycle.h"
#include "platform/platform.h"

namespace {

[[gnu::constructor]] void OnLibraryLoaded() {
  NQuarvo::RecordModuleDirectory(NQuarvo::NPlatform::ModuleDirectory(nullptr));
}

}  // namespace
