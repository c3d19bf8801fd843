// The main of imagehost's test program. A server a test starts without
// naming a worker program spawns this very program as its conversion
// workers, so it is one: given the worker flag it converts, instead of
// running the tests again (which would start servers, and so workers, of
// their own without end).
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "imagehost/workers/conversion_worker.h"
#include "imagehost/workers/worker_settings.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == NImageHost::kWorkerFlag) {
    return NImageHost::RunConversionWorker(std::vector<std::string>(argv + 1, argv + argc));
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
