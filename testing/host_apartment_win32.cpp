/*
 * Enters a single-threaded COM apartment for the constructing thread and leaves it on destruction,
 * but only if entering succeeded.
 */
#include <objbase.h>

#include "testing/host_apartment.h"

namespace NQuarvo::NTesting {

CHostApartment::CHostApartment()
    : m_entered(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}

CHostApartment::~CHostApartment() {
  if (m_entered) {
    CoUninitialize();
  }
}

}  // namespace NQuarvo::NTesting
