#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelApp/Clipboard/LazyFileProvider.h"
#include "FerrovelCore/Clipboard/ClipboardRepresentationBundle.h"
#include "FerrovelCore/Clipboard/PasteboardReading.h"
#include "platform/AppKit/Pasteboard.h"

namespace ferrovel {

// What the pasteboard holds, as the clipboard tick tells it apart.
enum class PasteboardContentKind : uint8_t { empty, text, link, image, files, other };

// A reader that can also say what kind of content the pasteboard holds.
class PasteboardRichKindDetecting : public PasteboardReading {
public:
    virtual PasteboardContentKind contentKind() = 0;
};

// Answers the clipboard watcher's questions from a system pasteboard, and prepares copied images
// for sending. Unreadable or malformed content reads as absent. Main queue only.
class PasteboardAdapter final : public PasteboardRichKindDetecting {
public:
    // The largest TIFF read for re-encoding (128 MiB); the send cap applies after re-encoding.
    static constexpr int64_t maximumTIFFBytes = 134'217'728;

    explicit PasteboardAdapter(std::shared_ptr<platform::SystemPasteboard> pb) : pb_(std::move(pb)) {}

    int64_t changeCount() override { return pb_->changeCount(); }
    std::optional<std::string> readPlainText() override;
    bool isConcealed() override;
    ImageReadResult readImage(int64_t maxBytes) override;
    // Nothing while this system's lazy files are on the pasteboard (files from a peer are never
    // offered back, and reading them would pull them); nothing for an empty list.
    std::optional<std::vector<std::string>> readFilePaths() override;
    bool hasRichText() override;
    PasteboardContentKind contentKind() override;

    // Every copied file's path, lazy ones included (asking their providers): callers check for the
    // lazy type first. Empty when there are none; none when the list is malformed.
    std::optional<std::vector<std::string>> allFileURLPaths();
    // Plain text (valid UTF-8) with the RTF and HTML beside it, or RTF and HTML alone when the copy
    // has no plain text; none when plain text is there but not UTF-8. No size limit.
    std::optional<ClipboardRepresentationBundle> readRichBundle();

    static PasteboardContentKind classifyPasteboardTypes(
        const std::optional<std::vector<std::string>>& types);
    static std::optional<Bytes> transcodeToPNG(const Bytes& data);
    // The type and bytes to send for a copied image: re-encoded to PNG when asked and smaller, and
    // only within the payload's cap.
    static std::optional<std::pair<std::string, Bytes>> preparedImage(const ClipboardImagePayload& payload);
    // The types whose presence marks copied content as secret or transient.
    static const std::set<std::string>& concealedMarkerTypes();
    // The local paths of the file URLs in a URI list; web addresses and other hosts' files are skipped.
    // None when a line is not a URL.
    static std::optional<std::vector<std::string>> filePathsInURIList(const Bytes& list);

    // Called by the offer installer with every lazy provider it makes.
    std::function<void(const std::shared_ptr<LazyFileProvider>&)> debugOnLazyProviderCreated;

    platform::SystemPasteboard& pasteboard() { return *pb_; }

private:
    bool hasAnyType(const std::set<std::string>& wanted);

    std::shared_ptr<platform::SystemPasteboard> pb_;
};

}  // namespace ferrovel
