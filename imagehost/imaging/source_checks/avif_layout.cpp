#include "imagehost/imaging/source_checks/avif_layout.h"

#include <cstring>
#include <string_view>

namespace NImageHost {
namespace {

std::uint64_t ReadBig(const std::uint8_t* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | at[i];
  }
  return value;
}

struct SBox {
  std::string_view type;
  std::size_t content = 0;  // offset of the box's content
  std::size_t end = 0;      // offset just past the box
};

// The boxes within [begin, end), in order, each checked to fit within end;
// false if one doesn't.
template <class Visit>
bool ForEachBox(const std::vector<std::uint8_t>& bytes, std::size_t begin, std::size_t end,
                const Visit& visit) {
  std::size_t at = begin;
  while (at < end) {
    if (end - at < 8) {
      return false;
    }
    std::uint64_t size = ReadBig(bytes.data() + at, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (end - at < 16) {
        return false;
      }
      size = ReadBig(bytes.data() + at + 8, 8);
      header = 16;
    } else if (size == 0) {
      // "To the end of the file": only for a top-level box, which this
      // reader's callers pass the file's end for.
      size = end - at;
    }
    if (size < header || size > end - at) {
      return false;
    }
    SBox box;
    box.type = std::string_view(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    box.content = at + header;
    box.end = at + static_cast<std::size_t>(size);
    if (!visit(box)) {
      return false;
    }
    at = box.end;
  }
  return true;
}

}  // namespace

SAvifLayout CheckAvifLayout(const std::vector<std::uint8_t>& bytes, std::uint64_t maxPixels) {
  SAvifLayout layout;
  bool tooMany = false;
  // meta is a full box (four bytes of version and flags before its boxes);
  // iprp and ipco are plain; ispe is a full box holding width and height.
  const auto properties = [&](const SBox& ipco) {
    return ForEachBox(bytes, ipco.content, ipco.end, [&](const SBox& property) {
      if (property.type != "ispe") {
        return true;
      }
      if (property.end - property.content < 12) {
        return false;
      }
      const SSize size{ReadBig(bytes.data() + property.content + 4, 4),
                       ReadBig(bytes.data() + property.content + 8, 4)};
      tooMany = tooMany || size.width * size.height > maxPixels;
      if (size.width * size.height > layout.size.width * layout.size.height) {
        layout.size = size;
      }
      return true;
    });
  };
  const bool framed = ForEachBox(bytes, 0, bytes.size(), [&](const SBox& top) {
    if (top.type != "meta") {
      return true;
    }
    if (top.end - top.content < 4) {
      return false;
    }
    return ForEachBox(bytes, top.content + 4, top.end, [&](const SBox& inMeta) {
      if (inMeta.type != "iprp") {
        return true;
      }
      return ForEachBox(bytes, inMeta.content, inMeta.end, [&](const SBox& inIprp) {
        return inIprp.type != "ipco" || properties(inIprp);
      });
    });
  });
  if (!framed || layout.size.width == 0 || layout.size.height == 0) {
    layout.verdict = ESourceLayout::kTruncated;
  } else if (tooMany) {
    layout.verdict = ESourceLayout::kTooManyPixels;
  } else {
    layout.verdict = ESourceLayout::kFits;
  }
  return layout;
}

}  // namespace NImageHost
