#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"

namespace ferrovel {

// One copied file offered by `clipboardOffer`; its bytes are pulled later.
struct WireClipboardFileMeta {
    std::string name;  // a plain file name: no "/", no zero byte, not "." or ".."
    std::string uti;
    uint64_t byteCount = 0;
    bool operator==(const WireClipboardFileMeta&) const = default;

    void encode(BinaryWriter& writer) const;
    static WireClipboardFileMeta decode(BinaryReader& reader);
};

// One text representation of a rich clipboard bundle sent inline.
struct WireClipboardTextRep {
    std::string uti;
    Bytes data;
    bool operator==(const WireClipboardTextRep&) const = default;

    void encode(BinaryWriter& writer) const;
    static WireClipboardTextRep decode(BinaryReader& reader);
};

// One representation of a bundle whose bytes follow over the bulk channel.
struct WireClipboardBundleMeta {
    std::string uti;
    uint64_t byteCount = 0;
    bool operator==(const WireClipboardBundleMeta&) const = default;

    void encode(BinaryWriter& writer) const;
    static WireClipboardBundleMeta decode(BinaryReader& reader);
};

// A representation of the second bundle version, possibly compressed (algorithm 0 none, 1 LZFSE).
struct WireClipboardTextRepV2 {
    std::string uti;
    uint8_t algorithm = 0;
    uint32_t originalByteCount = 0;
    Bytes payload;
    bool operator==(const WireClipboardTextRepV2&) const = default;

    void encode(BinaryWriter& writer) const;
    static WireClipboardTextRepV2 decode(BinaryReader& reader);
};

// The metadata of a second-version representation that follows over the bulk channel.
struct WireClipboardBundleMetaV2 {
    std::string uti;
    uint8_t algorithm = 0;
    uint64_t originalByteCount = 0;
    uint64_t transferByteCount = 0;
    bool operator==(const WireClipboardBundleMetaV2&) const = default;

    void encode(BinaryWriter& writer) const;
    static WireClipboardBundleMetaV2 decode(BinaryReader& reader);
};

// The largest original size a representation may declare (64 MiB).
inline constexpr uint64_t clipboardMaximumDeclaredOriginalBytes = 67'108'864;

// What was dropped on the notch panel for this Mac.
enum class WireNotchDropKind : uint8_t { text = 1, links = 2 };

inline std::optional<WireNotchDropKind> WireNotchDropKindFromRaw(uint8_t raw) {
    if (raw == 1 || raw == 2)
        return static_cast<WireNotchDropKind>(raw);
    return std::nullopt;
}

// What the receiver of a notch drop did with it.
enum class WireNotchDropReceipt : uint8_t { delivered = 1, copied = 2, opened = 3, rejected = 4 };

inline std::optional<WireNotchDropReceipt> WireNotchDropReceiptFromRaw(uint8_t raw) {
    if (raw >= 1 && raw <= 4)
        return static_cast<WireNotchDropReceipt>(raw);
    return std::nullopt;
}

namespace NotchDropWireLimits {
// The largest notch drop payload (256 KiB).
inline constexpr uint64_t maxPayloadBytes = 262'144;
// The most links one `links` payload is meant to carry; the control decoder does not look inside.
inline constexpr size_t maxLinkCount = 16;
}  // namespace NotchDropWireLimits

}  // namespace ferrovel
