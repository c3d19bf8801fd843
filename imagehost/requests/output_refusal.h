// EOutputRefusal: why a response was not started, because it would pass an
// output bound. The connection's buffer gives it when it reserves room; the
// handlers read it through IResponse and answer for it.
#pragma once

namespace NImageHost {

enum class EOutputRefusal { kNone, kOverConnectionLimit, kOverServerLimit };

}  // namespace NImageHost
