// The page served at "/": the images under the root, each with links to a
// few conversions. Bounded in depth and count, so a huge root stays cheap.
#pragma once

#include <string>

#include "imagehost/requests/source_file.h"

namespace NImageHost {

std::string IndexPage(const CSourceRoot& root);

}  // namespace NImageHost
