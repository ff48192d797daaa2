#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// A copied image as read for sending: its type, its bytes, whether it must be re-encoded first, and
// the cap it was read under.
struct ClipboardImagePayload {
    std::string uti;
    Bytes data;
    bool needsTranscode = false;
    int64_t capBytes = 0;
    bool operator==(const ClipboardImagePayload&) const = default;
};

// The answer of an image read under a byte cap.
struct ImageReadResult {
    // Image data of a type that can be sent as it is, within the cap.
    struct Image {
        std::string uti;
        Bytes data;
        bool operator==(const Image&) const = default;
    };
    // Image data that must be re-encoded before it is sent.
    struct Transcodable {
        std::string uti;
        Bytes data;
        bool operator==(const Transcodable&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    struct Oversize {
        bool operator==(const Oversize&) const = default;
    };
    std::variant<Image, Transcodable, None, Oversize> value = None{};
    bool operator==(const ImageReadResult&) const = default;
};

// How the clipboard watcher reads the local pasteboard.
class PasteboardReading {
public:
    virtual ~PasteboardReading() = default;
    virtual int64_t changeCount() = 0;
    virtual std::optional<std::string> readPlainText() = 0;
    // Whether the content carries a marker that programs use for secret or transient content.
    virtual bool isConcealed() = 0;
    virtual ImageReadResult readImage(int64_t maxBytes) = 0;
    // The paths of copied files.
    virtual std::optional<std::vector<std::string>> readFilePaths() = 0;
    // Whether RTF or HTML is present.
    virtual bool hasRichText() = 0;
};

}  // namespace ferrovel
