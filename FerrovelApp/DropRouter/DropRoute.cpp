/*
 * Reduces an inventory to at most one route by a fixed order of preference, then answers how that
 * route is sent and shown. from() picks the route, and requiresBulk() weighs its inlineByteCount()
 * against inlineCapacity() to choose between one inline message and a bulk transfer. inlineText()
 * and inlineByteCount() must describe the same bytes, or a payload could be sized one way and sent
 * another. Nothing is shared but two function-local constants, each built on first use.
 */
#include "FerrovelApp/DropRouter/DropRoute.h"

#include <algorithm>
#include <limits>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/DragDetection/DropLinks.h"
#include "FerrovelCore/Clipboard/WireClipboard.h"
#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"

namespace ferrovel {

namespace {

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

static_assert(DropRoute::maximumTextBytes == NotchDropWireLimits::maxPayloadBytes,
              "a dropped text routes only while the receiver would take it");

QString DropChooserLabel::title() const {
    return localized("DropRoute", titleKey.c_str());
}

const std::vector<std::string>& DropRoute::imageTypeOrder() {
    static const std::vector<std::string> order{"public.png", "public.jpeg", "public.heic", "public.tiff"};
    return order;
}

std::optional<DropRoute> DropRoute::from(const DropInventory& inventory) {
    // Promised files are added to the readable ones, so 2 files and 1 promise give files(count:
    // 3).
    if (inventory.fileURLCount > 0)
        return files(inventory.fileURLCount + inventory.promiseCount);
    if (inventory.promiseCount > 0)
        return promises(inventory.promiseCount);
    // The outer loop walks the preference order, so the inventory's own order has no effect: tiff
    // listed before png still routes as png.
    for (const auto& type : imageTypeOrder())
        if (std::find(inventory.imageTypes.begin(), inventory.imageTypes.end(), type) !=
            inventory.imageTypes.end())
            return image(type);
    if (!inventory.explicitURLStrings.empty()) {
        // An explicit URL decides alone: text beside it is not considered.
        if (auto urls = linkURLs(joinedLines(inventory.explicitURLStrings)))
            return links(std::move(*urls));
        return std::nullopt;
    }
    if (inventory.plainText) {
        const std::string& text = *inventory.plainText;
        // The length is checked before the text is tried as links, so an overlong list of links
        // gets no route either. 262,144 bytes pass, 262,145 do not.
        if (text.size() > maximumTextBytes)
            return std::nullopt;
        if (auto urls = linkURLs(text))
            return links(std::move(*urls));
        if (!text.empty())
            return DropRoute::text(text);
    }
    return std::nullopt;
}

int64_t DropRoute::inlineCapacity() {
    // The first field takes its largest value, so an encoding that widens with the value is
    // measured at its widest. Both sizes are made signed before the subtraction, which therefore
    // cannot wrap.
    static const int64_t capacity = [] {
        const ControlMessage empty(
            control::NotchDropPayload{std::numeric_limits<uint64_t>::max(), WireNotchDropKind::text, {}});
        return static_cast<int64_t>(LengthPrefixCodec::maxTLSFrame) -
               static_cast<int64_t>(empty.encode().size());
    }();
    return capacity;
}

std::string DropRoute::inlineText() const {
    switch (kind) {
        case Kind::links:
            return joinedLines(urls);
        case Kind::text:
            return string;
        case Kind::files:
        case Kind::promises:
        case Kind::image:
            break;
    }
    return {};
}

int64_t DropRoute::inlineByteCount() const {
    switch (kind) {
        case Kind::links: {
            // One line feed stands between neighbours, as in joinedLines(): links of 10 and 20
            // bytes make 31. Without the empty check, no links would count as -1.
            int64_t total = urls.empty() ? 0 : static_cast<int64_t>(urls.size()) - 1;
            for (const auto& url : urls)
                total += static_cast<int64_t>(url.size());
            return total;
        }
        case Kind::text:
            return static_cast<int64_t>(string.size());
        case Kind::files:
        case Kind::promises:
        case Kind::image:
            break;
    }
    return 0;
}

bool DropRoute::requiresBulk() const {
    switch (kind) {
        case Kind::files:
        case Kind::promises:
        case Kind::image:
            return true;
        case Kind::links:
        case Kind::text:
            break;
    }
    // A payload of exactly the capacity still goes inline.
    return inlineByteCount() > inlineCapacity();
}

DropChooserLabel DropRoute::chooserLabel() const {
    // The keys are marked for translation under the same "DropRoute" context that title() looks
    // them up in; the two must change together. Image and text give a literal 1 because their
    // route leaves count at 0.
    switch (kind) {
        case Kind::files:
        case Kind::promises:
            if (count == 1)
                return {QT_TRANSLATE_NOOP("DropRoute", "File or folder"), 1, "doc.on.doc"};
            return {QT_TRANSLATE_NOOP("DropRoute", "Items"), count, "doc.on.doc"};
        case Kind::image:
            return {QT_TRANSLATE_NOOP("DropRoute", "Image"), 1, "photo"};
        case Kind::links:
            if (urls.size() == 1)
                return {QT_TRANSLATE_NOOP("DropRoute", "Link"), 1, "link"};
            return {QT_TRANSLATE_NOOP("DropRoute", "Links"), static_cast<int64_t>(urls.size()), "link"};
        case Kind::text:
            return {QT_TRANSLATE_NOOP("DropRoute", "Text"), 1, "text.alignleft"};
    }
    return {};
}

}  // namespace ferrovel
