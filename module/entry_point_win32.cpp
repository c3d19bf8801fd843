// The library's entry point on Windows: records the module's folder when the
// library is attached; never refuses the load.
#include "module/lifecycle.h"
#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    NQuarvo::RecordModuleDirectory(NQuarvo::NPlatform::ModuleDirectory(module));
  }
  return TRUE;
}
