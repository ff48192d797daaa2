#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Clipboard/ClipboardPayloadCodec.h"
#include "FerrovelCore/Clipboard/ClipboardRepresentationBundle.h"
#include "FerrovelCore/Clipboard/WireClipboard.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// Collects the staged parts of rich clipboard bundles too large to travel inline: a peer's offer
// lists one meta per representation, each part arrives as one received file in the staging folder,
// and once the last one is in the parts are read back, unpacked, validated and handed to onApply.
// It also keeps each peer's newest admitted clipboard sequence, so late offers and inline bundles
// are ignored.
//
// Each part is taken from the folder the bulk receiver landed it in (the receive folder as it was when
// that peer's session began receiving, which need not be the one set now): it is read and deleted only
// through that folder, held open while the part is kept, and never through a link. A refused part is
// deleted. Main queue only.
class ClipboardBundleAssembler : public std::enable_shared_from_this<ClipboardBundleAssembler> {
public:
    using MaxBytes = std::function<int64_t()>;
    using OnApply = std::function<void(const ClipboardRepresentationBundle&)>;

    static constexpr double defaultOfferTimeoutSeconds = 30;

    // maxBytes is the receive cap; a value below 1 counts as 0.
    static std::shared_ptr<ClipboardBundleAssembler> make(std::shared_ptr<platform::DispatchQueue> mainQueue,
                                                          std::shared_ptr<platform::FileCalls> files,
                                                          MaxBytes maxBytes);
    ~ClipboardBundleAssembler();
    ClipboardBundleAssembler(const ClipboardBundleAssembler&) = delete;
    ClipboardBundleAssembler& operator=(const ClipboardBundleAssembler&) = delete;

    void setOnApply(OnApply onApply) { onApply_ = std::move(onApply); }
    double offerTimeout() const { return offerTimeoutSeconds_; }
    int64_t maxBytes() const;

    // The sequence gate of a complete bundle that arrived inline: true when admitted, which also
    // replaces the peer's open offer. The caller filters and applies the bundle itself.
    bool admitInlineBundle(const std::string& peer, uint64_t sequence);
    // Opens an offer (first version: uncompressed metas). True when opened.
    bool openOffer(const std::string& peer, uint64_t sequence, uint64_t bundleID,
                   const std::vector<WireClipboardBundleMeta>& metas);
    // Opens an offer of the second version (algorithm and both sizes per meta). True when opened.
    bool openOfferV2(const std::string& peer, uint64_t sequence, uint64_t bundleID,
                     const std::vector<WireClipboardBundleMetaV2>& metas);
    // One received part (url: where the bulk receiver landed it): kept when it matches its open
    // offer, otherwise deleted. The parts travel apart from their offer and can overtake it: a part of
    // a bundle not yet offered is held for an offer's timeout and joins its offer when that opens.
    void acceptPart(const std::string& peer, uint64_t bundleID, uint32_t batchCount, uint32_t batchIndex,
                    const std::string& uti, const std::filesystem::path& url);
    // Deletes every staged part of the peer's open offer; the offer itself stays.
    void discardStagedParts(const std::string& peer);
    // The peer's session ended or its channel was reset: its staged parts go, and so do its open offer
    // and its sequence, so its next bundle is admitted from sequence 1.
    void forgetPeer(const std::string& peer);

    // What is kept per peer.
    bool hasOpenOffer(const std::string& peer) const { return activeByPeer_.count(peer) != 0; }
    std::optional<uint64_t> latestSequence(const std::string& peer) const;

private:
    // The folder a part landed in, open while a part in it is kept.
    struct Folder {
        Folder(std::shared_ptr<platform::FileCalls> files, int fd) : files(std::move(files)), fd(fd) {}
        ~Folder() { files->close(fd); }
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        std::shared_ptr<platform::FileCalls> files;
        int fd;
    };
    struct StagedPart {
        std::shared_ptr<const Folder> folder;
        std::string name;
        std::filesystem::path path;  // where it lies, as the receiver named it (normalised)
    };
    struct OfferMeta {
        std::string uti;
        ClipboardCompressionAlgorithm algorithm = ClipboardCompressionAlgorithm::none;
        uint64_t originalByteCount = 0;
        uint64_t transferByteCount = 0;
    };
    struct ActiveOffer {
        uint64_t sequence = 0;
        uint64_t bundleID = 0;
        std::vector<OfferMeta> metas;
        std::map<uint32_t, StagedPart> carriers;  // batch index to the staged part
    };

    // A part that arrived before its offer.
    struct EarlyPart {
        uint64_t bundleID = 0;
        uint32_t batchCount = 0;
        uint32_t batchIndex = 0;
        std::string uti;
        std::filesystem::path url;
        StagedPart part;
    };
    // Bundles offered by a peer lately, whose parts arriving now come late; and the most parts held early.
    static constexpr size_t rememberedBundles = 64;
    static constexpr size_t maxEarlyParts = 32;

    ClipboardBundleAssembler(std::shared_ptr<platform::DispatchQueue> mainQueue,
                             std::shared_ptr<platform::FileCalls> files, MaxBytes maxBytes);
    bool passesSequenceGate(const std::string& peer, uint64_t sequence) const;
    void install(const std::string& peer, uint64_t sequence, uint64_t bundleID, std::vector<OfferMeta> metas);
    void completeIfReady(const std::string& peer);
    void expireOffer(const std::string& peer, uint64_t bundleID, uint64_t sequence);
    void holdEarly(const std::string& peer, EarlyPart part);
    void expireEarly(const std::string& peer, const StagedPart& part);
    void discardEarlyParts(const std::string& peer);
    bool wasOffered(const std::string& peer, uint64_t bundleID) const;
    // The part at url, its folder opened (not through a link); none when the path names no file
    // directly in a folder that can be opened.
    std::optional<StagedPart> locate(const std::filesystem::path& url) const;
    std::optional<uint64_t> stagedSize(const StagedPart& part) const;
    // Exactly count bytes of a staged regular file of that size; none otherwise.
    std::optional<Bytes> readStaged(const StagedPart& part, uint64_t count) const;
    void remove(const StagedPart& part) const;

    std::shared_ptr<platform::DispatchQueue> mainQueue_;
    std::shared_ptr<platform::FileCalls> files_;
    MaxBytes maxBytes_;
    double offerTimeoutSeconds_ = defaultOfferTimeoutSeconds;
    OnApply onApply_;
    std::map<std::string, ActiveOffer> activeByPeer_;
    std::map<std::string, uint64_t> latestSequenceByPeer_;
    std::map<std::string, std::vector<uint64_t>> offeredByPeer_;  // oldest first
    std::map<std::string, std::vector<EarlyPart>> earlyByPeer_;   // in arrival order
};

}  // namespace ferrovel
