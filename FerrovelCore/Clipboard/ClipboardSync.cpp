#include "FerrovelCore/Clipboard/ClipboardSync.h"

#include <algorithm>

namespace ferrovel {

void ClipboardSync::noteLocalWrite(int64_t changeCount) {
    suppressedUntil = std::max(suppressedUntil, changeCount);
}

ClipboardSync::PeekOutcome ClipboardSync::peek(int64_t changeCount, bool concealed) {
    if (changeCount == lastSeen)
        return PeekOutcome::unchanged;
    lastSeen = changeCount;
    if (suppressedUntil >= changeCount)
        return PeekOutcome::unchanged;
    return concealed ? PeekOutcome::skipConcealed : PeekOutcome::ready;
}

ClipboardOutcome ClipboardSync::pollRich(PasteboardReading& pasteboard) const {
    if (auto paths = pasteboard.readFilePaths(); paths && !paths->empty())
        return ClipboardOutcome::sendRich(ClipboardOutcome::RichKind::files, std::move(*paths), std::nullopt);
    auto read = pasteboard.readImage(richBatchCap);
    if (auto* image = std::get_if<ImageReadResult::Image>(&read.value))
        return ClipboardOutcome::sendRich(
            ClipboardOutcome::RichKind::image, {},
            ClipboardImagePayload{std::move(image->uti), std::move(image->data), false, richBatchCap});
    if (auto* image = std::get_if<ImageReadResult::Transcodable>(&read.value))
        return ClipboardOutcome::sendRich(
            ClipboardOutcome::RichKind::image, {},
            ClipboardImagePayload{std::move(image->uti), std::move(image->data), true, richBatchCap});
    if (std::holds_alternative<ImageReadResult::Oversize>(read.value))
        return ClipboardOutcome::dropOversizeRich();
    return ClipboardOutcome::none();
}

}  // namespace ferrovel
