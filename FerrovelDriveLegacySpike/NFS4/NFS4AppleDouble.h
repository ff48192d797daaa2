#pragma once
// The "._" side files (AppleDouble version 2) through which a client keeps a file's Finder information,
// resource fork and other extended attributes on a server without named attributes. They are never
// stored: they are built from, and parsed back into, the base node's extended attributes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Codec/DecodeError.h"

namespace ferrovel {

class NFS4AppleDoubleError : public DecodeError {
public:
    enum class Kind : uint8_t {
        notAppleDouble,  // no AppleDouble version 2 header
        malformed,       // the header is right, the structure is not
        tooLarge,        // more than 1 MiB
    };
    explicit NFS4AppleDoubleError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override;
    bool operator==(const NFS4AppleDoubleError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

using NFS4ExtendedAttributes = std::map<std::string, Bytes>;

struct NFS4AppleDouble {
    static constexpr std::string_view namePrefix = "._";
    static constexpr uint32_t headerMagic = 0x00051607;
    static constexpr uint32_t version2 = 0x00020000;
    static constexpr std::string_view filler = "Mac OS X        ";
    static constexpr uint32_t attributeMagic = 0x41545452;  // "ATTR"
    static constexpr std::string_view finderInfoAttributeName = "com.apple.FinderInfo";
    static constexpr std::string_view resourceForkAttributeName = "com.apple.ResourceFork";
    static constexpr size_t maximumImageBytes = 1'048'576;
    static constexpr size_t maximumEntries = 16;
    static constexpr size_t maximumAttributeRecords = 128;
    static constexpr size_t maximumValueBytes = 65'536;

    // What a parsed image carries. A resource fork entry over maximumValueBytes is not taken but noted,
    // so that applying an image that carries no other fork leaves the node's own fork as it is instead of
    // removing it (a side file rewritten by a client carries back the large fork it read).
    struct Parsed {
        NFS4ExtendedAttributes attributes;
        bool resourceForkSkippedForSize = false;
        bool operator==(const Parsed&) const = default;
    };

    // The base name of a side-file name ("._" and a valid drive name); none otherwise.
    static std::optional<std::string> baseName(std::string_view companion);
    // The side-file image of the attributes; none when there is nothing to represent.
    static std::optional<Bytes> sideFile(const NFS4ExtendedAttributes& attributes);
    // Reads an image; throws NFS4AppleDoubleError. Never reads outside the given bytes.
    static Parsed parse(ByteView image);
    static NFS4ExtendedAttributes extendedAttributes(ByteView image) { return parse(image).attributes; }
};

}  // namespace ferrovel
