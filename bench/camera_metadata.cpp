/*
 * Builds a little-endian TIFF structure of three IFDs holding fixed camera fields and the given
 * thumbnail, wraps it as an EXIF block, builds a padded XMP packet, and splices both into a JPEG
 * as APP1 segments. CIfd collects entries, reports its encoded size and writes itself at a given
 * offset. ExifBlock asks every IFD for its Size before writing anything, because each IFD's offset
 * depends on the sizes of those before it. WithCameraMetadata puts the segments after the SOI, or
 * after a JFIF segment if one follows it.
 */
#include "bench/camera_metadata.h"

#include <cstring>
#include <string>

namespace NQuarvo::NBench {
namespace {

constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kRational = 5;

// Writes the low 16 bits of value little-endian: 0x1234 becomes 34 12 at at and at+1. The vector
// must already hold at+2 bytes.
void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// The low half goes first, so 0x12345678 is written as 78 56 34 12.
void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  Put16(out, at, value & 0xFFFF);
  Put16(out, at + 2, value >> 16);
}

// One little-endian IFD: entries in tag order, values over four bytes in a
// data area right after the entry table.
class CIfd {
 public:
  void Short(std::uint16_t tag, std::uint16_t value) { Add(tag, kShort, 1, Bytes16(value)); }
  void Long(std::uint16_t tag, std::uint32_t value) { Add(tag, kLong, 1, Bytes32(value)); }
  // The terminating zero counts in the ASCII count. A five-character string has count 6 and, being
  // over four bytes, goes in the data area.
  void Ascii(std::uint16_t tag, const std::string& text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    Add(tag, kAscii, static_cast<std::uint32_t>(bytes.size()), bytes);
  }
  void Rational(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator) {
    std::vector<std::uint8_t> bytes = Bytes32(numerator);
    const std::vector<std::uint8_t> low = Bytes32(denominator);
    bytes.insert(bytes.end(), low.begin(), low.end());
    Add(tag, kRational, 1, bytes);
  }

  std::size_t Size() const {
    // Two bytes of entry count, twelve per entry and four for the next IFD's offset, then each
    // value over four bytes rounded up to an even length: a 7-byte string takes 8.
    std::size_t size = 2 + m_entries.size() * 12 + 4;
    for (const SEntry& entry : m_entries) {
      size += entry.value.size() > 4 ? (entry.value.size() + 1) & ~std::size_t{1} : 0;
    }
    return size;
  }

  // Writes the IFD at offset at of tiff (offsets count from tiff's start);
  // next is the following IFD's offset, 0 for none.
  void Write(std::vector<std::uint8_t>& tiff, std::size_t at, std::uint32_t next) const {
    Put16(tiff, at, static_cast<std::uint32_t>(m_entries.size()));
    // The data area starts where Size places it, right after the next-IFD offset, so the offsets
    // written here match the layout the caller computed.
    std::size_t data = at + 2 + m_entries.size() * 12 + 4;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
      const SEntry& entry = m_entries[i];
      const std::size_t slot = at + 2 + i * 12;
      Put16(tiff, slot, entry.tag);
      Put16(tiff, slot + 2, entry.type);
      Put32(tiff, slot + 4, entry.count);
      // A value of four bytes or fewer sits in the entry's last four bytes. A shorter one leaves
      // the rest of the slot as the zeroed buffer has it.
      if (entry.value.size() <= 4) {
        std::memcpy(&tiff[slot + 8], entry.value.data(), entry.value.size());
      } else {
        Put32(tiff, slot + 8, static_cast<std::uint32_t>(data));
        std::memcpy(&tiff[data], entry.value.data(), entry.value.size());
        data += (entry.value.size() + 1) & ~std::size_t{1};
      }
    }
    Put32(tiff, at + 2 + m_entries.size() * 12, next);
  }

  // Sets the value of a LONG entry already added, for offsets known late.
  void SetLong(std::uint16_t tag, std::uint32_t value) {
    // Replacing a four-byte value with another leaves Size unchanged, so offsets computed before
    // the patch stay right. Every entry with the tag is changed.
    for (SEntry& entry : m_entries) {
      if (entry.tag == tag) {
        entry.value = Bytes32(value);
      }
    }
  }

 private:
  struct SEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::vector<std::uint8_t> value;
  };

  static std::vector<std::uint8_t> Bytes16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), 0, 0};
  }
  static std::vector<std::uint8_t> Bytes32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  }
  // Entries are appended without sorting, so callers must add them in ascending tag order, as
  // ExifBlock does.
  void Add(std::uint16_t tag, std::uint16_t type, std::uint32_t count,
           std::vector<std::uint8_t> value) {
    m_entries.push_back({tag, type, count, std::move(value)});
  }

  std::vector<SEntry> m_entries;
};

std::vector<std::uint8_t> ExifBlock(const std::vector<std::uint8_t>& thumbnail, unsigned width,
                                    unsigned height) {
  CIfd main;
  main.Ascii(0x010F, "Canon");
  main.Ascii(0x0110, "Canon EOS R6");
  main.Short(0x0112, 1);
  main.Rational(0x011A, 72, 1);
  main.Rational(0x011B, 72, 1);
  main.Short(0x0128, 2);
  main.Ascii(0x0131, "Adobe Photoshop Lightroom Classic 12.0 (Windows)");
  main.Ascii(0x0132, "2024:06:01 18:42:07");
  main.Long(0x8769, 0);  // the EXIF IFD's offset, set below
  CIfd exif;
  exif.Rational(0x829A, 1, 250);
  exif.Rational(0x829D, 56, 10);
  exif.Short(0x8827, 400);
  exif.Ascii(0x9003, "2024:06:01 14:03:55");
  exif.Ascii(0x9004, "2024:06:01 14:03:55");
  exif.Rational(0x920A, 50, 1);
  exif.Long(0xA002, width);
  exif.Long(0xA003, height);
  CIfd first;
  first.Short(0x0103, 6);
  first.Long(0x0201, 0);  // the thumbnail's offset, set below
  first.Long(0x0202, static_cast<std::uint32_t>(thumbnail.size()));

  // Offsets count from the TIFF header's start: header (8 bytes), main IFD, EXIF IFD, first IFD,
  // then the thumbnail bytes. Each position is the previous one plus its Size.
  constexpr std::size_t kMain = 8;
  const std::size_t exifAt = kMain + main.Size();
  const std::size_t firstAt = exifAt + exif.Size();
  const std::size_t thumbnailAt = firstAt + first.Size();
  main.SetLong(0x8769, static_cast<std::uint32_t>(exifAt));
  first.SetLong(0x0201, static_cast<std::uint32_t>(thumbnailAt));
  std::vector<std::uint8_t> tiff(thumbnailAt + thumbnail.size());
  // Byte-order mark II for little-endian, then 42, then the main IFD's offset, as a TIFF header is
  // laid out.
  tiff[0] = 'I';
  tiff[1] = 'I';
  Put16(tiff, 2, 42);
  Put32(tiff, 4, kMain);
  // Only the main IFD links on, to the first IFD. The EXIF IFD is reached through its pointer
  // entry, so its own next offset is 0.
  main.Write(tiff, kMain, static_cast<std::uint32_t>(firstAt));
  exif.Write(tiff, exifAt, 0);
  first.Write(tiff, firstAt, 0);
  std::memcpy(&tiff[thumbnailAt], thumbnail.data(), thumbnail.size());

  // The literal's embedded zero plus its terminator make the six signature bytes copied below.
  static constexpr char kSignature[] = "Exif\0";
  std::vector<std::uint8_t> block(kSignature, kSignature + 6);
  block.insert(block.end(), tiff.begin(), tiff.end());
  return block;
}

std::vector<std::uint8_t> XmpBlock(unsigned width, unsigned height) {
  std::string packet = "http://ns.adobe.com/xap/1.0/";
  packet += '\0';
  packet +=
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 7.0-c000\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
      "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
      "    xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"\n"
      "    xmlns:stEvt=\"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
      "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
      "   xmp:CreatorTool=\"Adobe Photoshop Lightroom Classic 12.0 (Windows)\"\n"
      "   xmp:ModifyDate=\"2024-06-01T18:42:07+02:00\"\n"
      "   xmp:CreateDate=\"2024-06-01T14:03:55\"\n"
      "   photoshop:DateCreated=\"2024-06-01T14:03:55\"\n"
      "   xmpMM:DocumentID=\"xmp.did:5f1c2a7e-2b7d-4c4e-9a0e-1f3b9d2c8e41\"\n"
      "   xmpMM:InstanceID=\"xmp.iid:5f1c2a7e-2b7d-4c4e-9a0e-1f3b9d2c8e41\"\n"
      "   exif:PixelXDimension=\"" +
      std::to_string(width) + "\"\n   exif:PixelYDimension=\"" + std::to_string(height) +
      "\"\n"
      "   crs:Version=\"15.0\" crs:WhiteBalance=\"As Shot\" crs:Exposure2012=\"+0.35\"\n"
      "   crs:Contrast2012=\"+12\" crs:Highlights2012=\"-48\" crs:Shadows2012=\"+31\"\n"
      "   crs:Clarity2012=\"+8\" crs:Vibrance=\"+14\" crs:LensProfileEnable=\"1\">\n"
      "   <dc:format>image/jpeg</dc:format>\n"
      "   <dc:subject><rdf:Bag><rdf:li>landscape</rdf:li><rdf:li>evening</rdf:li>"
      "<rdf:li>lake</rdf:li></rdf:Bag></dc:subject>\n"
      "   <xmpMM:History><rdf:Seq>\n";
  // Without the stEvt:changed="/metadata" editors add: ImageMagick's XMP
  // parser warns about a value that starts with a slash, on every read.
  for (int step = 0; step < 12; ++step) {
    packet += "    <rdf:li stEvt:action=\"saved\" stEvt:instanceID=\"xmp.iid:" +
              std::to_string(100000 + step) +
              "\" stEvt:when=\"2024-06-01T18:42:07+02:00\" stEvt:softwareAgent=\"Adobe "
              "Photoshop Lightroom Classic 12.0 (Windows)\"/>\n";
  }
  packet += "   </rdf:Seq></xmpMM:History>\n  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n";
  packet += std::string(2048, ' ');  // the padding editors leave for edits in place
  packet += "\n<?xpacket end=\"w\"?>";
  return std::vector<std::uint8_t>(packet.begin(), packet.end());
}

void AppendSegment(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& payload) {
  // The length field counts its own two bytes and the payload, big-endian, but not the marker: a
  // 1000-byte payload gives 1002, written 03 EA. The caller keeps payload.size() + 2 within
  // 0xFFFF.
  const std::size_t length = payload.size() + 2;
  out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
                         static_cast<std::uint8_t>(length)});
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace

std::vector<std::uint8_t> WithCameraMetadata(const std::vector<std::uint8_t>& jpeg,
                                             const std::vector<std::uint8_t>& thumbnail,
                                             unsigned width, unsigned height) {
  // Fewer than four bytes, or no SOI marker at the front, gives an empty result.
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
    return {};
  }
  const std::vector<std::uint8_t> exif = ExifBlock(thumbnail, width, height);
  const std::vector<std::uint8_t> xmp = XmpBlock(width, height);
  // A segment's length field has 16 bits, so a large thumbnail can push the EXIF block past it and
  // empty the result.
  if (exif.size() + 2 > 0xFFFF || xmp.size() + 2 > 0xFFFF) {
    return {};
  }
  // A JFIF marker must stay right after the SOI.
  std::size_t at = 2;
  if (jpeg[2] == 0xFF && jpeg[3] == 0xE0 && jpeg.size() >= 6) {
    // Skips the SOI and the marker, then the segment's length, which includes its own two bytes: a
    // length of 16 puts the insertion point at 20. A length that runs past the end gives an empty
    // result.
    at = 4 + ((std::size_t{jpeg[4]} << 8) | jpeg[5]);
    if (at > jpeg.size()) {
      return {};
    }
  }
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
  AppendSegment(out, exif);
  AppendSegment(out, xmp);
  // Everything from the insertion point on follows the two new segments unchanged, with EXIF
  // before XMP.
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
  return out;
}

}  // namespace NQuarvo::NBench
