#pragma once
#include <cstdint>
#include <exception>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Codec/DecodeError.h"
#include "FerrovelCore/Wire/InputFrames.h"

namespace ferrovel {

// The kind bytes that open the plaintext of a sealed datagram.
struct SealedDatagramKind {
    static constexpr uint8_t motion = 0;        // a MotionFrame, motion keys
    static constexpr uint8_t probe = 1;         // an 8-byte token, motion keys
    static constexpr uint8_t reliableFast = 2;  // a ReliableInputFrame, reliable-fast keys
};

struct ReliableFastDatagramKind {
    static constexpr uint8_t value = SealedDatagramKind::reliableFast;
};

// The plaintext of the datagram copy of one reliable-input frame: the kind byte 2, then the frame.
// Why a datagram copy's plaintext is refused.
class ReliableFastDatagramError : public DecodeError {
public:
    enum class Kind : uint8_t { wrongKind, empty };
    static ReliableFastDatagramError wrongKind(uint8_t found) {
        return ReliableFastDatagramError(Kind::wrongKind, found);
    }
    static ReliableFastDatagramError empty() { return ReliableFastDatagramError(Kind::empty, 0); }
    Kind kind() const { return kind_; }
    // The first byte found, for wrongKind.
    uint8_t found() const { return found_; }
    const char* what() const noexcept override { return kind_ == Kind::empty ? "empty" : "wrongKind"; }
    bool operator==(const ReliableFastDatagramError& other) const {
        return kind_ == other.kind_ && found_ == other.found_;
    }

private:
    ReliableFastDatagramError(Kind kind, uint8_t found) : kind_(kind), found_(found) {}
    Kind kind_;
    uint8_t found_;
};

namespace ReliableFastDatagram {

Bytes encode(const ReliableInputFrame& frame);
// Throws ReliableFastDatagramError, or the frame decoder's WireError unchanged.
ReliableInputFrame decode(ByteView bytes);

}  // namespace ReliableFastDatagram

}  // namespace ferrovel
