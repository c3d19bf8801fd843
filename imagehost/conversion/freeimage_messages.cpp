/*
 * Keeps the first FreeImage message seen on each thread while a collector lives there. The
 * constructor registers itself in a thread-local pointer, the destructor clears it, and the
 * callback writes only into a live collector that holds nothing yet.
 */
#include "imagehost/conversion/freeimage_messages.h"

namespace NImageHost {
namespace {

// One slot per thread, so conversions running on other threads never see each other's messages; it
// is null while no collector is alive.
thread_local CFreeImageMessages* t_messages = nullptr;

}  // namespace

CFreeImageMessages::CFreeImageMessages() {
  t_messages = this;
}

CFreeImageMessages::~CFreeImageMessages() {
  // Resets to null rather than to any earlier collector, which is why collectors must not nest.
  t_messages = nullptr;
}

void RecordFreeImageMessage(FREE_IMAGE_FORMAT /*format*/, const char* message) {
  if (t_messages != nullptr && t_messages->m_first.empty() && message != nullptr) {
    t_messages->m_first = std::string(message).substr(0, 200);
    // An empty message still marks the conversion as troubled, so it is replaced and Any() becomes
    // true.
    if (t_messages->m_first.empty()) {
      t_messages->m_first = "decoder error";
    }
  }
}

}  // namespace NImageHost
