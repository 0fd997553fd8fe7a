#pragma once
// The store's public face for values outside a collection: the CompressedBlob form, which the riff
// server sends and the download window decodes, and its two coding functions. Qt-free; the
// functions keep no state and may be called from any thread.
//
// CompressedBlob (the stored form of a compressed value; also the riff server's download format)
//   Offset  Size  Meaning
//   0       4     Int32 L, little-endian. L > 0: compressed, plain length L.
//                 L < 0: stored raw, plain length -L. Never 0.
//   4       rest  L > 0: a zlib stream (RFC 1950) that inflates to exactly L bytes;
//                 L < 0: the value's bytes unchanged.
// An empty value is stored as zero bytes (no length field). A value whose zlib stream is not
// strictly smaller than the value is stored raw, so a one-byte value becomes ff ff ff ff xx.

#include <cstdint>
#include <functional>

#include "base/errors.h"
#include "base/memory_stream.h"

namespace kelvoro {

// zlib refused to compress (message "error").
class ECompressionError : public Exception {
  public:
    using Exception::Exception;
};
// Corrupt, impossible or absurd compressed data (message "error").
class EDecompressionError : public Exception {
  public:
    using Exception::Exception;
};

// Compresses source's whole content into dest as a CompressedBlob (engine level 0..255, see
// ZlibLevelFor); dest ends at position 0.
void CompressBlob(const TMemoryStream& source, TMemoryStream& dest, std::uint8_t level = 1,
                  const std::function<void(int)>& progress = {});
// The largest plain value the store compresses or decodes: 256 MiB. The format would allow up to
// 2^31 - 1 bytes (the length field is an Int32), but a value is held in memory whole, and more than
// once while it is coded; riffs are Standard MIDI Files of a few kilobytes, and even long
// multi-track songs stay below a few megabytes, so the cap only ever meets damaged or hostile data.
inline constexpr std::int64_t kMaxBlobPlainSize = std::int64_t{256} << 20;

// Decodes a CompressedBlob read from source's position 0 into dest (position 0). A truncated stream
// is EReadError; corrupt data, a declared length the payload cannot produce, or a value longer than
// kMaxBlobPlainSize is EDecompressionError. The output grows as the stream inflates: a declared
// length costs no memory that the data does not fill.
void DecompressBlob(const TMemoryStream& source, TMemoryStream& dest,
                    const std::function<void(int)>& progress = {});
// The same with the caller's own bound on the plain size (for bodies from the network): a value
// longer than min(maxPlainSize, kMaxBlobPlainSize) is EDecompressionError.
void DecompressBlob(const TMemoryStream& source, TMemoryStream& dest, std::int64_t maxPlainSize,
                    const std::function<void(int)>& progress = {});

}  // namespace kelvoro
