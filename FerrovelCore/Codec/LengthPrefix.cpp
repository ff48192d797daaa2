#include "FerrovelCore/Codec/LengthPrefix.h"

#include <limits>

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelCore/Support/FatalStop.h"

namespace ferrovel::LengthPrefix {

Bytes frame(ByteView payload, std::string_view tooLong) {
    if (payload.size() > std::numeric_limits<uint32_t>::max())
        fatalStop(tooLong);
    Bytes out;
    out.reserve(headerBytes + payload.size());
    appendBigEndian(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Scan scan(ByteView buffer, size_t offset, uint64_t maxFrame) {
    Scan result;
    if (offset >= buffer.size() || buffer.size() - offset < headerBytes)
        return result;
    const uint64_t length = loadUInt32BE(buffer.data() + offset);
    if (length > maxFrame) {
        result.status = Scan::Status::tooLarge;
        return result;
    }
    const size_t start = offset + headerBytes;
    if (buffer.size() - start < length)
        return result;
    result.status = Scan::Status::complete;
    result.payloadOffset = start;
    result.length = static_cast<size_t>(length);
    result.next = start + result.length;
    return result;
}

}  // namespace ferrovel::LengthPrefix
