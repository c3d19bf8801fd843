// Placeholder until the settings reader lands: every file reads as absent.
#pragma once

#include "platform/types.h"

namespace NQuarvo {

inline HRESULT LoadSettings(const WCHAR*) { return S_FALSE; }

}  // namespace NQuarvo
