#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"

namespace ferrovel {

// A display of the sending Mac: its identifier, its frame in whole points and its backing scale
// times 100 (200 for a 2x display). 22 bytes on the wire.
struct WireDisplay {
    uint32_t displayID = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint16_t scaleHundredths = 0;
    bool operator==(const WireDisplay&) const = default;

    void encode(BinaryWriter& writer) const;
    static WireDisplay decode(BinaryReader& reader);
};

// A Mac's offset in the two-Mac virtual plane.
struct WireArrangementOffset {
    std::string machineID;
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const WireArrangementOffset&) const = default;

    void encode(BinaryWriter& writer) const;
    static WireArrangementOffset decode(BinaryReader& reader);
};

// One display's origin in the shared virtual plane.
struct WireDisplayVirtualOrigin {
    std::string machineID;
    uint32_t displayID = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const WireDisplayVirtualOrigin&) const = default;

    void encode(BinaryWriter& writer) const;
    static WireDisplayVirtualOrigin decode(BinaryReader& reader);
};

// A display of the sending Mac with its stable identity: UUID string and a fallback for displays
// without one.
struct WireScreenIdentity {
    uint32_t displayID = 0;
    std::string uuid;
    std::string fallback;
    bool operator==(const WireScreenIdentity&) const = default;

    void encode(BinaryWriter& writer) const;
    static WireScreenIdentity decode(BinaryReader& reader);
};

// A screen of any Mac of the mesh and its origin in the mesh plane.
struct WireMeshSeat {
    std::string machineID;
    std::string uuid;
    std::string fallback;
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const WireMeshSeat&) const = default;

    void encode(BinaryWriter& writer) const;
    static WireMeshSeat decode(BinaryReader& reader);
};

// A paired Mac and the 32-byte SHA-256 fingerprint under which the sender pinned it.
struct WireMeshPeer {
    std::string machineID;
    Bytes fingerprint;
    bool operator==(const WireMeshPeer&) const = default;

    void encode(BinaryWriter& writer) const;
    static WireMeshPeer decode(BinaryReader& reader);
};

// The interface a wake endpoint belongs to.
enum class WakeInterfaceKind : uint8_t { ethernet = 1, wifi = 2 };

// Accepts 1 and 2 only.
inline std::optional<WakeInterfaceKind> WakeInterfaceKindFromRaw(uint8_t raw) {
    if (raw == 1 || raw == 2)
        return static_cast<WakeInterfaceKind>(raw);
    return std::nullopt;
}

// A MAC address a sleeping peer can be woken at. Only the validating constructor makes one, so every
// endpoint holds a usable unicast MAC.
class WireWakeEndpoint {
public:
    static constexpr size_t macLength = 6;
    // The most endpoints one `wakeEndpoints` message may list.
    static constexpr size_t maximumListCount = 8;

    // Throws WireError::invalidValue "invalid wake endpoint" unless the MAC has exactly 6 bytes, is
    // neither all 00 nor all FF, and has the group bit (bit 0 of the first byte) clear.
    WireWakeEndpoint(ByteView mac, WakeInterfaceKind kind);

    const std::array<uint8_t, macLength>& mac() const { return mac_; }
    WakeInterfaceKind kind() const { return kind_; }
    bool operator==(const WireWakeEndpoint&) const = default;

    // Kind byte, then the 6 MAC bytes with no length.
    void encode(BinaryWriter& writer) const;
    static WireWakeEndpoint decode(BinaryReader& reader);

private:
    std::array<uint8_t, macLength> mac_{};
    WakeInterfaceKind kind_;
};

}  // namespace ferrovel
