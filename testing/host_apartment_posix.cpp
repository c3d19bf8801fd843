/*
 * Outside Windows a host prepares nothing, so construction and destruction do nothing.
 */
#include "testing/host_apartment.h"

namespace NQuarvo::NTesting {

CHostApartment::CHostApartment() = default;
CHostApartment::~CHostApartment() = default;

}  // namespace NQuarvo::NTesting
