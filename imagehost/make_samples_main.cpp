// imagehost-samples FOLDER: writes a few generated images into FOLDER, for
// trying the server without images of one's own.
#include <cstdio>
#include <string>

#include "imagehost/conversion/sample_images.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: imagehost-samples FOLDER\n");
    return 2;
  }
  std::string error;
  if (!NImageHost::WriteSampleFolder(argv[1], &error)) {
    std::fprintf(stderr, "imagehost-samples: %s\n", error.c_str());
    return 1;
  }
  std::printf("imagehost-samples: wrote sample images to %s\n", argv[1]);
  return 0;
}
