// Which image format a `format=auto` request gets, from its Accept header:
// AVIF where the client lists image/avif, else WebP where it lists
// image/webp, else the universal answer (JPEG, or PNG for an image that
// keeps transparency, decided when it is converted).
//
// Only a type listed by name counts: image/* and */* select neither AVIF
// nor WebP, since browsers that decode neither send them too. A listed type
// with q=0 anywhere in the header is refused; so is one whose q-value is
// malformed. Parameters other than q are ignored, and types compare
// case-insensitively. Linear in the header's length, with no allocation,
// whatever a client sends.
#pragma once

#include <string_view>

#include "imagehost/imaging/conversion_request.h"

namespace NImageHost {

// kAvif, kWebp, or kAuto for the universal answer.
EImageFormat ChooseAutoFormat(std::string_view accept);

// What ChooseAutoFormat would choose if AVIF were not known: what a client
// that chose AVIF gets while its AVIF is being made.
EImageFormat ChooseAutoFormatWithoutAvif(std::string_view accept);

}  // namespace NImageHost
