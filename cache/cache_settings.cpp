/*
 * Holds the single definition of g_settings, starting from kDefaultSettings.
 */
#include "cache/cache_settings.h"

namespace NQuarvo {

CCacheSettings g_settings = kDefaultSettings;

}  // namespace NQuarvo
