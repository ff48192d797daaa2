#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Drag/DragManifest.h"

namespace ferrovel {

// Why a manifest item cannot be shown as a dragged item here.
class DragNativeItemProjectionError : public std::exception {
public:
    enum class Kind : uint8_t { mixedValueAndFile, multipleFileRepresentations, unsupportedFileType };

    static DragNativeItemProjectionError mixedValueAndFile(uint32_t itemID);
    static DragNativeItemProjectionError multipleFileRepresentations(uint32_t itemID, int64_t count);
    static DragNativeItemProjectionError unsupportedFileType(uint32_t itemID, DragRepresentationID id,
                                                             std::string uti);

    Kind kind() const { return kind_; }
    uint32_t itemID() const { return itemID_; }
    int64_t count() const { return count_; }  // multipleFileRepresentations
    DragRepresentationID representationID() const { return representationID_; }  // unsupportedFileType
    const std::string& uti() const { return uti_; }                              // unsupportedFileType
    // The case and its payload, e.g. "multipleFileRepresentations(4, 2)".
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const DragNativeItemProjectionError& other) const {
        return kind_ == other.kind_ && itemID_ == other.itemID_ && count_ == other.count_ &&
               representationID_ == other.representationID_ && uti_ == other.uti_;
    }

private:
    DragNativeItemProjectionError(Kind kind, uint32_t itemID) : kind_(kind), itemID_(itemID) {}
    Kind kind_;
    uint32_t itemID_ = 0;
    int64_t count_ = 0;
    DragRepresentationID representationID_;
    std::string uti_;
    std::string text_;
};

// How one manifest item is offered on this Mac's drag pasteboard.
struct DragNativeItemProjection {
    // Every representation is one pasteboard value of the item.
    struct CachedValues {
        DragManifestItem item;
        bool operator==(const CachedValues&) const = default;
    };
    // The item is one promised file, from its only file representation.
    struct File {
        DragManifestItem item;
        DragRepresentationDescriptor representation;
        bool operator==(const File&) const = default;
    };
    // The item carries only plain data (no text, no URL): one promised file written from its first value.
    struct ValueAsFilePromise {
        DragManifestItem item;
        DragRepresentationDescriptor representation;
        bool operator==(const ValueAsFilePromise&) const = default;
    };
    enum class Kind : uint8_t { cachedValues, file, valueAsFilePromise };

    std::variant<CachedValues, File, ValueAsFilePromise> value;
    bool operator==(const DragNativeItemProjection&) const = default;

    // Throws DragNativeItemProjectionError.
    explicit DragNativeItemProjection(const DragManifestItem& item);

    Kind kind() const { return static_cast<Kind>(value.index()); }
    const DragManifestItem& item() const;
};

// What a dragged item's image and place in the stack of images are drawn from.
struct DragProxyItemPresentation {
    std::optional<std::string> filenameExtension;  // lower case, from the item's safe name
    std::optional<std::string> typeIdentifier;
    double cascade = 0;  // the item's offset in the stack of images, the same across and down
    bool operator==(const DragProxyItemPresentation&) const = default;

    // The images of items after the sixth sit on the sixth's.
    static constexpr double cascadeStep = 7;
    static constexpr size_t cascadeItems = 5;

    // The presentation of the item at `index` of its manifest; `fallbackType` is the manifest preview's
    // primary type, for an item without representations.
    static DragProxyItemPresentation of(const DragManifestItem& item, size_t index,
                                        const std::optional<std::string>& fallbackType);
    // The path extension, lower-cased, of the first suggested filename (else the item's suggested
    // name) once made safe; none when it has none.
    static std::optional<std::string> extensionFor(const std::optional<std::string>& suggestedName,
                                                   const std::vector<DragRepresentationDescriptor>& reps);
    // The type of the first file representation, else of the first representation, else the fallback.
    static std::optional<std::string> typeIdentifierFor(const std::vector<DragRepresentationDescriptor>& reps,
                                                        const std::optional<std::string>& fallbackType);
    // 7 x min(index, 5).
    static double cascadeFor(size_t index);
};

}  // namespace ferrovel
