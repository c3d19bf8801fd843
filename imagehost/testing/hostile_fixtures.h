// Damaged and hostile sources for the tests, built on the spot: truncated
// files of every format whose header says how much data follows, GIFs whose
// first frame does not fit their screen, PNGs full of compressed text, and
// headers that ask a decoder for far more memory than their image needs.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <vector>

namespace NImageHost::NTesting {

using Bytes = std::vector<std::uint8_t>;

// A 64x48 picture of colour bands in format, bpp bits a pixel (8: a
// palette), written by FreeImage with its save flags.
Bytes EncodeBands(FREE_IMAGE_FORMAT format, int bpp, int flags = 0);
// The same picture in 32-bit float RGB, for the HDR formats.
Bytes EncodeFloatBands(FREE_IMAGE_FORMAT format, int flags = 0);

// Formats FreeImage doesn't write: a 256-colour run-length PCX and a 24-bit
// Sun raster file of the same picture.
Bytes PcxBands();
// The bands as an AVIF; with ispeWidth and ispeHeight set, every 'ispe'
// box claims that size instead.
Bytes AvifBands(std::uint32_t ispeWidth = 0, std::uint32_t ispeHeight = 0);
Bytes RasBands();
// An icon file of one icon, the bands as a PNG.
Bytes IcoBands();

// A GIF of one frame, all palette entry 1 (green), frame.width x
// frame.height at left, top on a screen of screenWidth x screenHeight whose
// background is transparent.
Bytes GifWithFrame(int screenWidth, int screenHeight, int left, int top, int frameWidth,
                   int frameHeight);

// A PNG of the bands with count zTXt chunks, each inflating to
// inflatedBytes, and one short tEXt comment.
Bytes PngWithTextChunks(int count, std::uint64_t inflatedBytes);

// A little-endian TIFF header and directory claiming a width x height image
// in tiles of tileWidth x tileHeight, with no pixel data.
Bytes TiledTiffClaiming(std::uint32_t width, std::uint32_t height, std::uint32_t tileWidth,
                        std::uint32_t tileHeight);

// A PSD header claiming channels channels of a 16x16 image, empty
// sections, and no data.
Bytes PsdClaimingChannels(std::uint16_t channels);

// A PSD of the bands, its channels raw or run-length encoded, with a
// thumbnail resource if asked, whose JPEG is not a JPEG at all: decoding it
// fails. (Written here: FreeImage's PSD encoder leaks.)
Bytes PsdBands(bool runLengths, bool thumbnail);

// The first 16 bytes of an OpenEXR file: cut inside its header.
Bytes ExrCutInHeader();

}  // namespace NImageHost::NTesting
