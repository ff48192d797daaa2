/*
 * Takes values off the front of a record through need(), which refuses a count that is negative or
 * past the end before the reader is touched; string() goes through opaque() and so inherits its
 * limit and padding rules.
 */
#include "FerrovelDriveLegacySpike/XDR/XDRDecoder.h"

namespace ferrovel {

void XDRDecoder::need(int64_t count) const {
    if (count < 0 || count > remainingByteCount())
        throw XDRError::truncated(count, remainingByteCount());
}

uint32_t XDRDecoder::uint32() {
    need(4);
    return reader_.readUInt32();
}

uint64_t XDRDecoder::uint64() {
    need(8);
    return reader_.readUInt64();
}

ByteView XDRDecoder::raw(int64_t count) {
    need(count);
    return reader_.readRawView(static_cast<size_t>(count));
}

ByteView XDRDecoder::opaque(int64_t maximum) {
    const uint32_t length = uint32();
    // The sign test must come first: cast to unsigned, a maximum of -1 would become huge and let
    // any length through.
    if (maximum < 0 || length > static_cast<uint64_t>(maximum)) {
        throw XDRError::lengthExceedsMaximum(length, maximum);
    }
    const auto n = static_cast<int64_t>(length);
    need(n);
    // Rounds up to a multiple of four: n = 5 takes 8 bytes, n = 8 takes 8.
    const int64_t padded = n + (4 - n % 4) % 4;
    need(padded);
    ByteView all = reader_.readRawView(static_cast<size_t>(padded));
    return all.first(static_cast<size_t>(n));
}

std::string XDRDecoder::string(int64_t maximumUTF8Bytes) {
    ByteView bytes = opaque(maximumUTF8Bytes);
    if (!isValidUTF8(bytes))
        throw XDRError::invalidUTF8();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

ByteView XDRDecoder::remainder() {
    return reader_.readRawView(static_cast<size_t>(remainingByteCount()));
}

}  // namespace ferrovel
