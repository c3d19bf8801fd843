// What a host provides on its threads before it calls the module: on
// Windows an initialised COM apartment (the module never initialises COM
// itself); elsewhere nothing.
#pragma once

namespace NQuarvo::NTesting {

class CHostApartment {
 public:
  CHostApartment();
  ~CHostApartment();
  CHostApartment(const CHostApartment&) = delete;
  CHostApartment& operator=(const CHostApartment&) = delete;

 private:
  // Only the Windows apartment has something to undo.
  [[maybe_unused]] bool m_entered = false;
};

}  // namespace NQuarvo::NTesting
