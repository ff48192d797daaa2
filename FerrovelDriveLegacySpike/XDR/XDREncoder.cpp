/*
 * Writes length-prefixed, padded opaques and keeps the first oversized one as a stored failure,
 * which encodedData() throws instead of returning the body.
 */
#include "FerrovelDriveLegacySpike/XDR/XDREncoder.h"

namespace ferrovel {

XDREncoder::Failure::Failure(int64_t byteCount, int64_t maximum)
    : byteCount_(byteCount),
      maximum_(maximum),
      text_("XDR field of " + std::to_string(byteCount) + " bytes exceeds " + std::to_string(maximum)) {}

void XDREncoder::appendOpaque(ByteView bytes) {
    const auto n = static_cast<int64_t>(bytes.size());
    if (n > maximumOpaqueBytes) {
        if (!failure_)
            failure_.emplace(n, maximumOpaqueBytes);
        // A zero length word still stands for the field, so whatever is appended next stays on a
        // word boundary.
        writer_.writeUInt32(0);
        return;
    }
    writer_.writeUInt32(static_cast<uint32_t>(n));
    writer_.writeRawBytes(bytes);
    static constexpr uint8_t zeros[3] = {0, 0, 0};
    // n = 6 adds two zeros; n = 8 gives 4 % 4 = 0 and adds none.
    writer_.writeRawBytes(ByteView(zeros, static_cast<size_t>((4 - n % 4) % 4)));
}

void XDREncoder::appendString(std::string_view text) {
    appendOpaque(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Bytes XDREncoder::encodedData() const {
    if (failure_)
        throw *failure_;
    return writer_.bytes();
}

}  // namespace ferrovel
