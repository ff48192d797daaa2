#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// The framing of every TLS stream between two Macs: a 4-byte big-endian payload length, then the
// payload. Each stream's codec wraps this with its own limit and its own error.
namespace LengthPrefix {

inline constexpr size_t headerBytes = 4;

// The header, then the payload. A payload of 2^32 bytes or more is a caller's fault: the process
// stops with `tooLong`.
Bytes frame(ByteView payload, std::string_view tooLong);

// What stands at one offset of a receive buffer.
struct Scan {
    enum class Status : uint8_t { incomplete, tooLarge, complete };
    Status status = Status::incomplete;
    size_t payloadOffset = 0;  // complete: where the payload starts
    size_t length = 0;         // complete: the payload's length
    size_t next = 0;           // complete: the offset just past the frame
};
// tooLarge as soon as the 4 length bytes announce more than maxFrame, before any payload has
// arrived; incomplete while the header or the payload is short (an offset at or past the end too).
Scan scan(ByteView buffer, size_t offset, uint64_t maxFrame);

}  // namespace LengthPrefix

}  // namespace ferrovel
