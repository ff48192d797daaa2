#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ferrovel {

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

    static DropRoute files(int64_t count) { return {Kind::files, count, {}, {}, {}}; }
    static DropRoute promises(int64_t count) { return {Kind::promises, count, {}, {}, {}}; }
    static DropRoute image(std::string typeIdentifier) {
        return {Kind::image, 0, std::move(typeIdentifier), {}, {}};
    }
    static DropRoute links(std::vector<std::string> urls) {
        return {Kind::links, 0, {}, std::move(urls), {}};
    }
    static DropRoute text(std::string string) { return {Kind::text, 0, {}, {}, std::move(string)}; }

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
