// The main of every test program: the tests' thread is set up as a host sets
// up the thread that calls the module.
#include <gmock/gmock.h>

#include "testing/host_apartment.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const NQuarvo::NTesting::CHostApartment apartment;
  return RUN_ALL_TESTS();
}
