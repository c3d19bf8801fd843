// imagehost-samples FOLDER [--large]: writes a few generated images into
// FOLDER, for trying the server without images of one's own; --large adds
// large.jpg, a 12-megapixel photograph-sized JPEG for loading the server.
#include <cstdio>
#include <fstream>
#include <string>

#include "imagehost/tools/sample_images.h"

int main(int argc, char** argv) {
  const bool large = argc == 3 && std::string(argv[2]) == "--large";
  if (argc != 2 && !large) {
    std::fprintf(stderr, "usage: imagehost-samples FOLDER [--large]\n");
    return 2;
  }
  std::string error;
  if (!NImageHost::WriteSampleFolder(argv[1], &error)) {
    std::fprintf(stderr, "imagehost-samples: %s\n", error.c_str());
    return 1;
  }
  if (large) {
    const auto bytes = NImageHost::MakeSampleImage(4000, 3000, NImageHost::EImageFormat::kJpeg, 7);
    std::ofstream file(std::string(argv[1]) + "/large.jpg", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (bytes.empty() || !file.good()) {
      std::fprintf(stderr, "imagehost-samples: cannot write large.jpg\n");
      return 1;
    }
  }
  std::printf("imagehost-samples: wrote sample images to %s\n", argv[1]);
  return 0;
}
