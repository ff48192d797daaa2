#pragma once
// The clipboard bridge's record of which pasteboard changes it has looked at and which it wrote
// itself, and what it does with one change. A plain value owned by the bridge's actor; the bridge
// starts a fresh one when its byte limit changes, so the next change counts as new.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Clipboard/ClipboardRepresentationBundle.h"
#include "FerrovelCore/Clipboard/PasteboardReading.h"

namespace ferrovel {

// What the bridge does with one pasteboard change.
struct ClipboardOutcome {
    enum class RichKind : uint8_t { image, files };

    struct Send {
        std::string text;
        bool operator==(const Send&) const = default;
    };
    struct SendBundle {
        ClipboardRepresentationBundle bundle;
        bool operator==(const SendBundle&) const = default;
    };
    struct SendRich {
        RichKind kind = RichKind::files;
        std::vector<std::string> paths;
        std::optional<ClipboardImagePayload> image;
        bool operator==(const SendRich&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    struct SkipConcealed {
        bool operator==(const SkipConcealed&) const = default;
    };
    struct DropOversize {
        bool operator==(const DropOversize&) const = default;
    };
    struct DropOversizeRich {
        bool operator==(const DropOversizeRich&) const = default;
    };
    enum class Kind : uint8_t {
        send,
        sendBundle,
        sendRich,
        none,
        skipConcealed,
        dropOversize,
        dropOversizeRich
    };

    std::variant<Send, SendBundle, SendRich, None, SkipConcealed, DropOversize, DropOversizeRich> value;

    static ClipboardOutcome send(std::string text) { return {Send{std::move(text)}}; }
    static ClipboardOutcome sendBundle(ClipboardRepresentationBundle bundle) {
        return {SendBundle{std::move(bundle)}};
    }
    static ClipboardOutcome sendRich(RichKind kind, std::vector<std::string> paths,
                                     std::optional<ClipboardImagePayload> image) {
        return {SendRich{kind, std::move(paths), std::move(image)}};
    }
    static ClipboardOutcome none() { return {None{}}; }
    static ClipboardOutcome skipConcealed() { return {SkipConcealed{}}; }
    static ClipboardOutcome dropOversize() { return {DropOversize{}}; }
    static ClipboardOutcome dropOversizeRich() { return {DropOversizeRich{}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool operator==(const ClipboardOutcome&) const = default;
};

struct ClipboardSync {
    enum class PeekOutcome : uint8_t { unchanged, skipConcealed, ready };

    static constexpr int64_t neverSeen = std::numeric_limits<int64_t>::min();

    // The image cap is richBatchCap when given, else maxBytes.
    explicit ClipboardSync(int64_t maxBytes, std::optional<int64_t> richBatchCap = std::nullopt)
        : maxBytes(maxBytes), richBatchCap(richBatchCap.value_or(maxBytes)) {}

    // This Mac wrote the pasteboard (content from a peer): changes up to this count are not sent back.
    void noteLocalWrite(int64_t changeCount);
    // Whether a change is new, and whether it may be sent; a new count is remembered.
    PeekOutcome peek(int64_t changeCount, bool concealed);
    // Copied files first, else the image under richBatchCap.
    ClipboardOutcome pollRich(PasteboardReading& pasteboard) const;

    int64_t maxBytes;
    int64_t richBatchCap;
    int64_t lastSeen = neverSeen;
    int64_t suppressedUntil = neverSeen;
};

}  // namespace ferrovel
