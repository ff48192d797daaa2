#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

namespace ferrovel {

// What a drop's pasteboard carries, summed up for choosing its route.
struct DropInventory {
    // How many readable files the pasteboard names.
    int64_t fileURLCount = 0;
    // How many promised files it carries, by the promise counting rules.
    int64_t promiseCount = 0;
    // The image types present, in the order "public.png", "public.jpeg", "public.heic", "public.tiff".
    std::vector<std::string> imageTypes;
    // The pasteboard's explicit URL as a one-element list, or empty.
    std::vector<std::string> explicitURLStrings;
    // The pasteboard's plain text.
    std::optional<std::string> plainText;

    bool operator==(const DropInventory&) const = default;
};

// How the notch panel shows a route: a title (an English key of the string table), an item count and
// a symbol name.
struct DropChooserLabel {
    std::string titleKey;
    int64_t count = 0;
    std::string symbolName;
    bool operator==(const DropChooserLabel&) const = default;

    // The title in the current locale.
    QString title() const;
};

// What a drag or a drop carries, as one of five routes: files, promised files, an image, web links or
// a text. Only the fields of its own kind are set; the others keep their empty values.
struct DropRoute {
    enum class Kind : uint8_t { files, promises, image, links, text };
    Kind kind = Kind::files;
    int64_t count = 0;              // files, promises
    std::string typeIdentifier;     // image
    std::vector<std::string> urls;  // links, in order
    std::string string;             // text (UTF-8)

    bool operator==(const DropRoute&) const = default;

    // The image types a drop is read for, in the order they are preferred.
    static const std::vector<std::string>& imageTypeOrder();
    // The longest text a drop may carry (exactly this many UTF-8 bytes still route).
    static constexpr uint64_t maximumTextBytes = 262'144;

    static DropRoute files(int64_t count) { return {Kind::files, count, {}, {}, {}}; }
    static DropRoute promises(int64_t count) { return {Kind::promises, count, {}, {}, {}}; }
    static DropRoute image(std::string typeIdentifier) {
        return {Kind::image, 0, std::move(typeIdentifier), {}, {}};
    }
    static DropRoute links(std::vector<std::string> urls) {
        return {Kind::links, 0, {}, std::move(urls), {}};
    }
    static DropRoute text(std::string string) { return {Kind::text, 0, {}, {}, std::move(string)}; }

    // The one route an inventory takes, or none when it carries nothing that can be sent: files
    // first (promised files count with them), then promised files, an image, the explicit URL's
    // links, and last the text (links when it is made of links).
    static std::optional<DropRoute> from(const DropInventory& inventory);

    // The most payload bytes one inline notch drop message carries: the largest control frame less
    // the encoding of an empty notch drop payload message, so the route and the sender that checks
    // the frame never disagree. Any thread.
    static int64_t inlineCapacity();

    // The bytes a links or text route sends: the links joined with line feeds (no trailing one), or
    // the text; empty for the other routes.
    std::string inlineText() const;
    // The length of inlineText(): 0 for files, promises and an image.
    int64_t inlineByteCount() const;
    // Files, promises and an image go by bulk transfer; links and text only when they are longer than
    // inlineCapacity().
    bool requiresBulk() const;
    // The panel's label of the route.
    DropChooserLabel chooserLabel() const;

    // The route as traces show it: "files(count: 2)", "image(public.png)", "links(count: 3)",
    // "text(bytes: 12)"; never the text or the links themselves.
    std::string description() const {
        switch (kind) {
            case Kind::files:
                return "files(count: " + std::to_string(count) + ")";
            case Kind::promises:
                return "promises(count: " + std::to_string(count) + ")";
            case Kind::image:
                return "image(" + typeIdentifier + ")";
            case Kind::links:
                return "links(count: " + std::to_string(urls.size()) + ")";
            case Kind::text:
                return "text(bytes: " + std::to_string(string.size()) + ")";
        }
        return {};
    }
};

}  // namespace ferrovel
