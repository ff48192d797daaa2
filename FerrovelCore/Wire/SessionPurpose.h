#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// What one TLS connection between two paired Macs is for.
enum class SessionPurpose : uint8_t { control = 1, reliableInput = 2, bulk = 3, drive = 4 };

inline constexpr std::array<SessionPurpose, 4> allSessionPurposes = {
    SessionPurpose::control, SessionPurpose::reliableInput, SessionPurpose::bulk, SessionPurpose::drive};

// Accepts 1 to 4 only.
std::optional<SessionPurpose> SessionPurposeFromRaw(uint8_t raw);

// The first frame the dialing side sends on a new connection: which purpose it serves and which
// session it joins. Unlike the control frame, its version must be 3.
struct SessionPurposeHeader {
    // "PURP" read big-endian.
    static constexpr uint32_t magic = 0x50555250;
    static constexpr uint16_t version = 3;
    // The bytes `encode` produces, and the header as it travels behind the channel's 4-byte length.
    static constexpr int payloadSize = 15;
    static constexpr int framedSize = 19;

    SessionPurpose purpose = SessionPurpose::control;
    uint64_t sessionID = 0;
    bool operator==(const SessionPurposeHeader&) const = default;

    // The 15 header bytes; never fails.
    Bytes encode() const;
    // Throws WireError; bytes after the session ID are not examined.
    static SessionPurposeHeader decode(ByteView bytes);
};

}  // namespace ferrovel
