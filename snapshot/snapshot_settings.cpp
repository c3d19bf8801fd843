/*
 * Defines the one g_snapshotSettings, with no file and interval 0.
 */
#include "snapshot/snapshot_settings.h"

namespace NQuarvo {

SSnapshotSettings g_snapshotSettings;

}  // namespace NQuarvo
