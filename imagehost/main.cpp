// imagehost: the reference image server. See --help.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "imagehost/image_server.h"
#include "imagehost/options.h"
#include "imagehost/sign_command.h"
#include "imagehost/workers/conversion_worker.h"
#include "imagehost/workers/worker_set.h"
#include "imagehost/workers/worker_settings.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // The server starts its conversion workers from its own program.
  if (!arguments.empty() && arguments[0] == NImageHost::kWorkerFlag) {
    return NImageHost::RunConversionWorker(arguments);
  }
  if (!arguments.empty() && arguments[0] == NImageHost::kSignCommand) {
    const NImageHost::SSignResult signedTarget = NImageHost::RunSignCommand(
        std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    if (!signedTarget.error.empty()) {
      std::fprintf(stderr, "imagehost: %s\n", signedTarget.error.c_str());
      return 2;
    }
    std::printf("%s\n", signedTarget.signedTarget.c_str());
    return 0;
  }
  const NImageHost::SParsedOptions parsed = NImageHost::ParseOptions(arguments);
  if (parsed.help) {
    std::fputs(NImageHost::UsageText().c_str(), stdout);
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "imagehost: %s\n", parsed.error.c_str());
    return 2;
  }
  // A client that goes away mid-response must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts (the module's among them), so that only the
  // server's own wait takes the stop signals.
  NImageHost::BlockStopSignals();

  NImageHost::SServerOptions options = *parsed.options;
  options.workerProgram = NImageHost::OwnProgram(argv[0]);
  NImageHost::CImageServer server(options);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "imagehost: %s\n", error.c_str());
    return 1;
  }
  const std::string note = server.SettingsNote();
  if (!note.empty()) {
    std::printf("%s\n", note.c_str());
  }
  if (!server.WorkerBoundNote().empty()) {
    std::printf("%s\n", server.WorkerBoundNote().c_str());
  }
  std::printf("%s\n", server.Description().c_str());
  std::fflush(stdout);
  server.RunUntilSignal();
  std::printf("imagehost: stopped\n");
  return 0;
}
