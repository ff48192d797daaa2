/*
 * Rebuilds a peer's clipboard bundle from parts that arrive as separate files. An offer that
 * passes the sequence gate is installed, acceptPart() checks each file against the offer's metas,
 * and completeIfReady() reads, unpacks and applies the set once it is full. Parts that overtake
 * their offer wait in a per-peer list that install() drains. The per-peer maps have no lock, so
 * calls and timers must share the main queue. Timers cannot be recalled, so they check on firing
 * whether their offer or part is still there.
 */
#include "FerrovelApp/Clipboard/ClipboardBundleAssembler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/Log/Logger.h"

namespace ferrovel {

namespace {

const platform::Logger& assemblerLog() {
    static const platform::Logger log{"app.ferrovel", "clipboard"};
    return log;
}

}  // namespace

// The constructor is private, which rules out make_shared; shared ownership is needed because the
// timers rely on weak_from_this().
std::shared_ptr<ClipboardBundleAssembler> ClipboardBundleAssembler::make(
    std::shared_ptr<platform::DispatchQueue> mainQueue, std::shared_ptr<platform::FileCalls> files,
    MaxBytes maxBytes) {
    return std::shared_ptr<ClipboardBundleAssembler>(
        new ClipboardBundleAssembler(std::move(mainQueue), std::move(files), std::move(maxBytes)));
}

ClipboardBundleAssembler::ClipboardBundleAssembler(std::shared_ptr<platform::DispatchQueue> mainQueue,
                                                   std::shared_ptr<platform::FileCalls> files,
                                                   MaxBytes maxBytes)
    : mainQueue_(std::move(mainQueue)), files_(std::move(files)), maxBytes_(std::move(maxBytes)) {}

ClipboardBundleAssembler::~ClipboardBundleAssembler() = default;

// Never negative, so the cast to uint64_t in completeIfReady() cannot turn a bad setting into a
// huge cap. Without a callback the cap is 0.
int64_t ClipboardBundleAssembler::maxBytes() const {
    const int64_t value = maxBytes_ ? maxBytes_() : 0;
    return value < 1 ? 0 : value;
}

std::optional<uint64_t> ClipboardBundleAssembler::latestSequence(const std::string& peer) const {
    auto it = latestSequenceByPeer_.find(peer);
    if (it == latestSequenceByPeer_.end())
        return std::nullopt;
    return it->second;
}

// An unknown peer counts as 0, so sequence 0 is never admitted and 1 is the lowest that can be.
// After 7, another 7 is refused and 8 passes.
bool ClipboardBundleAssembler::passesSequenceGate(const std::string& peer, uint64_t sequence) const {
    return sequence > latestSequence(peer).value_or(0);
}

bool ClipboardBundleAssembler::admitInlineBundle(const std::string& peer, uint64_t sequence) {
    if (!passesSequenceGate(peer, sequence))
        return false;
    latestSequenceByPeer_[peer] = sequence;
    // The files go before the entry is erased, as the entry holds the only list of them. The
    // bundle stays remembered as offered, so its parts still under way are deleted on arrival.
    discardStagedParts(peer);
    activeByPeer_.erase(peer);
    return true;
}

bool ClipboardBundleAssembler::openOffer(const std::string& peer, uint64_t sequence, uint64_t bundleID,
                                         const std::vector<WireClipboardBundleMeta>& metas) {
    if (!passesSequenceGate(peer, sequence))
        return false;
    // Checked before install(), so a malformed offer leaves the peer's open offer and sequence as
    // they were.
    try {
        ClipboardRepresentationBundle::validateWireMetas(metas);
    } catch (const ClipboardBundleError&) {
        return false;
    }
    // Without compression both sizes are the same, which lets completion treat offers of either
    // version alike.
    std::vector<OfferMeta> offerMetas;
    for (const auto& meta : metas)
        offerMetas.push_back({meta.uti, ClipboardCompressionAlgorithm::none, meta.byteCount, meta.byteCount});
    install(peer, sequence, bundleID, std::move(offerMetas));
    return true;
}

bool ClipboardBundleAssembler::openOfferV2(const std::string& peer, uint64_t sequence, uint64_t bundleID,
                                           const std::vector<WireClipboardBundleMetaV2>& metas) {
    if (!passesSequenceGate(peer, sequence))
        return false;
    try {
        ClipboardRepresentationBundle::validateWireMetasV2(metas);
    } catch (const ClipboardBundleError&) {
        return false;
    }
    std::vector<OfferMeta> offerMetas;
    for (const auto& meta : metas) {
        auto algorithm = ClipboardCompressionAlgorithmFromRaw(meta.algorithm);
        // One unknown algorithm refuses the whole offer, again before anything has been replaced.
        if (!algorithm)
            return false;
        offerMetas.push_back({meta.uti, *algorithm, meta.originalByteCount, meta.transferByteCount});
    }
    install(peer, sequence, bundleID, std::move(offerMetas));
    return true;
}

// Replaces whatever offer the peer had open. The old carriers are deleted first, since overwriting
// the entry would lose track of their files, and early parts join last, since acceptPart() needs
// the new offer in place.
void ClipboardBundleAssembler::install(const std::string& peer, uint64_t sequence, uint64_t bundleID,
                                       std::vector<OfferMeta> metas) {
    latestSequenceByPeer_[peer] = sequence;
    discardStagedParts(peer);
    activeByPeer_[peer] = ActiveOffer{sequence, bundleID, std::move(metas), {}};
    auto& offered = offeredByPeer_[peer];
    offered.push_back(bundleID);
    // The 65th bundle pushes out the oldest; a part of a bundle no longer listed would be held as
    // early instead of being deleted as late.
    if (offered.size() > rememberedBundles)
        offered.erase(offered.begin());
    // Never cancelled: a late fire finds another offer, or none, and leaves it alone.
    std::weak_ptr<ClipboardBundleAssembler> weak = weak_from_this();
    // Seconds to nanoseconds: 30 becomes 30,000,000,000.
    const auto delay = static_cast<uint64_t>(offerTimeoutSeconds_ * 1e9);
    mainQueue_->asyncAfter(delay, [weak, peer, bundleID, sequence] {
        if (auto self = weak.lock())
            self->expireOffer(peer, bundleID, sequence);
    });
    // Its parts that came first join it now.
    std::vector<EarlyPart> joining;
    // Matching parts are moved out of the list before any is accepted, so no iterator into it is
    // live while acceptPart() runs.
    if (auto early = earlyByPeer_.find(peer); early != earlyByPeer_.end()) {
        auto& held = early->second;
        for (auto it = held.begin(); it != held.end();) {
            if (it->bundleID == bundleID) {
                joining.push_back(std::move(*it));
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The last of these can complete the offer, so a bundle may be applied before openOffer()
    // returns. If one mismatches, the offer is dropped and the rest are deleted, as the bundle now
    // counts as offered.
    for (const auto& part : joining)
        acceptPart(peer, part.bundleID, part.batchCount, part.batchIndex, part.uti, part.url);
}

// Tells a late part from an early one: a listed bundle has had its offer, so its part is not held
// to wait for another.
bool ClipboardBundleAssembler::wasOffered(const std::string& peer, uint64_t bundleID) const {
    auto it = offeredByPeer_.find(peer);
    return it != offeredByPeer_.end() &&
           std::find(it->second.begin(), it->second.end(), bundleID) != it->second.end();
}

void ClipboardBundleAssembler::holdEarly(const std::string& peer, EarlyPart part) {
    auto& held = earlyByPeer_[peer];
    // The oldest part makes room, file included, so a peer never has more than 32 waiting.
    if (held.size() >= maxEarlyParts) {
        remove(held.front().part);
        held.erase(held.begin());
    }
    std::weak_ptr<ClipboardBundleAssembler> weak = weak_from_this();
    mainQueue_->asyncAfter(static_cast<uint64_t>(offerTimeoutSeconds_ * 1e9),
                           [weak, peer, staged = part.part] {
                               if (auto self = weak.lock())
                                   self->expireEarly(peer, staged);
                           });
    // Moved only now, after the timer above has taken its copy of the staged part.
    held.push_back(std::move(part));
}

// Finds the part by its path. One that has joined its offer is no longer in the list, so the timer
// passes it by.
void ClipboardBundleAssembler::expireEarly(const std::string& peer, const StagedPart& staged) {
    auto early = earlyByPeer_.find(peer);
    if (early == earlyByPeer_.end())
        return;
    auto& held = early->second;
    auto it = std::find_if(held.begin(), held.end(),
                           [&](const EarlyPart& part) { return part.part.path == staged.path; });
    if (it == held.end())
        return;
    remove(it->part);
    held.erase(it);
}

void ClipboardBundleAssembler::discardEarlyParts(const std::string& peer) {
    auto early = earlyByPeer_.find(peer);
    if (early == earlyByPeer_.end())
        return;
    for (const auto& part : early->second)
        remove(part.part);
    earlyByPeer_.erase(early);
}

void ClipboardBundleAssembler::acceptPart(const std::string& peer, uint64_t bundleID, uint32_t batchCount,
                                          uint32_t batchIndex, const std::string& uti,
                                          const std::filesystem::path& url) {
    // Comes first because keeping and deleting both go through the opened folder; a part whose
    // folder cannot be opened stays on disk.
    const auto located = locate(url);
    if (!located) {
        assemblerLog().error("clipboard bundle part in no folder that can be opened ignored");
        return;
    }
    const StagedPart& staged = *located;
    auto it = activeByPeer_.find(peer);
    const auto latest = latestSequence(peer);
    // Neither open nor remembered means the offer has yet to come, so the part waits for it.
    if ((it == activeByPeer_.end() || it->second.bundleID != bundleID) && !wasOffered(peer, bundleID)) {
        holdEarly(peer, {bundleID, batchCount, batchIndex, uti, url, staged});
        return;
    }
    // What is left here belongs to a bundle already replaced, applied or expired, so its file has
    // no further use.
    if (it == activeByPeer_.end() || it->second.bundleID != bundleID || !latest ||
        *latest != it->second.sequence) {
        remove(staged);
        return;
    }
    auto& offer = it->second;
    bool matches = false;
    // The bounds test guards the lookup in metas: with three metas, count 3 and index 2 go on,
    // while index 3 is refused.
    if (batchCount == offer.metas.size() && batchIndex < batchCount) {
        const auto& meta = offer.metas[batchIndex];
        const auto size = stagedSize(staged);
        // The size on disk is compared with the transferred size, which for a packed part is the
        // packed one.
        matches = size && *size == meta.transferByteCount && uti == meta.uti;
    }
    if (!matches) {
        // One bad part ends the whole offer, which could no longer be completed as declared.
        // Dropping the sequence as well lets the peer offer again, even under the same number.
        remove(staged);
        discardStagedParts(peer);
        activeByPeer_.erase(peer);
        latestSequenceByPeer_.erase(peer);
        return;
    }
    // A part sent again for the same index takes the place of the first, which nothing else would
    // ever remove from disk.
    auto [slot, inserted] = offer.carriers.try_emplace(batchIndex, staged);
    // With an equal path the new file has taken the old one's place on disk, so deleting the old
    // part would delete the new one.
    if (!inserted && slot->second.path != staged.path) {
        remove(slot->second);
        slot->second = staged;
    }
    completeIfReady(peer);
}

// Carriers are keyed by distinct indices below the number of metas, so equal sizes mean that each
// index is filled and the at() below finds its part.
void ClipboardBundleAssembler::completeIfReady(const std::string& peer) {
    auto it = activeByPeer_.find(peer);
    if (it == activeByPeer_.end() || it->second.carriers.size() != it->second.metas.size())
        return;
    const ActiveOffer offer = it->second;
    const int64_t limit = maxBytes();
    std::vector<ClipboardRepresentation> representations;
    bool failed = false;
    // A representation of unknown type, over the cap or unreadable is skipped and the others go
    // on; one that fails to unpack drops the bundle.
    for (size_t index = 0; index < offer.metas.size() && !failed; ++index) {
        const auto& meta = offer.metas[index];
        auto type = ClipboardTextUTIFromWire(meta.uti);
        if (!type)
            continue;
        // The sizes are the peer's word: check them before reading, and read no more than the part
        // the offer declared. A packed part is only ever sent when it is shorter than its original,
        // so one above the cap could not unpack within it either.
        const auto cap = static_cast<uint64_t>(limit);
        // With a cap of 1,048,576, a part of 300,000 bytes that claims to unpack to 4,000,000 is
        // skipped unread.
        if (meta.originalByteCount > cap || meta.transferByteCount > cap)
            continue;
        auto bytes = readStaged(offer.carriers.at(static_cast<uint32_t>(index)), meta.transferByteCount);
        if (!bytes)
            continue;
        try {
            representations.push_back(
                {*type, ClipboardPayloadCodec::decompress(
                            *bytes, meta.algorithm, static_cast<int64_t>(meta.originalByteCount), limit)});
        } catch (const ClipboardCompressionError& error) {
            assemblerLog().error("clipboard bundle dropped: {}", error.what());
            failed = true;
        }
    }
    // Files and offer go whatever the outcome, and before the callback runs, so a call back into
    // this object finds the offer closed. The sequence stays, so the same bundle is not admitted
    // twice.
    discardStagedParts(peer);
    activeByPeer_.erase(peer);
    if (failed || representations.empty() || !onApply_)
        return;
    std::optional<ClipboardRepresentationBundle> bundle;
    try {
        bundle = ClipboardRepresentationBundle::filteredSubset(std::move(representations));
    } catch (const ClipboardBundleError& error) {
        assemblerLog().error("clipboard bundle dropped: {}", error.what());
        return;
    }
    // Called through a copy, so the function survives if it replaces onApply_ while running.
    auto apply = onApply_;
    apply(*bundle);
}

// Both numbers must match, so the timer of a replaced offer leaves its successor alone. Forgetting
// the sequence lets the peer send the timed-out offer again.
void ClipboardBundleAssembler::expireOffer(const std::string& peer, uint64_t bundleID, uint64_t sequence) {
    auto it = activeByPeer_.find(peer);
    if (it == activeByPeer_.end() || it->second.bundleID != bundleID || it->second.sequence != sequence)
        return;
    discardStagedParts(peer);
    activeByPeer_.erase(peer);
    latestSequenceByPeer_.erase(peer);
}

void ClipboardBundleAssembler::discardStagedParts(const std::string& peer) {
    auto it = activeByPeer_.find(peer);
    if (it == activeByPeer_.end())
        return;
    for (const auto& [index, part] : it->second.carriers)
        remove(part);
    it->second.carriers.clear();
}

// Staged parts are deleted while the open offer still lists them. With the offered IDs gone too, a
// bundle ID used again in a new session counts as early, not late.
void ClipboardBundleAssembler::forgetPeer(const std::string& peer) {
    discardStagedParts(peer);
    discardEarlyParts(peer);
    offeredByPeer_.erase(peer);
    activeByPeer_.erase(peer);
    latestSequenceByPeer_.erase(peer);
}

std::optional<ClipboardBundleAssembler::StagedPart> ClipboardBundleAssembler::locate(
    const std::filesystem::path& url) const {
    // Dots are resolved as text, without asking the disk: /in/a/../b.txt becomes /in/b.txt.
    const auto normal = url.lexically_normal();
    if (!normal.is_absolute() || !normal.has_filename())
        return std::nullopt;
    auto name = normal.filename().string();
    if (name == "." || name == "..")
        return std::nullopt;
    const auto folder = normal.parent_path();
    const int fd =
        files_->openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    // Folder takes over the descriptor and closes it when the last copy of the part is gone.
    return StagedPart{std::make_shared<const Folder>(files_, fd), std::move(name), normal};
}

std::optional<uint64_t> ClipboardBundleAssembler::stagedSize(const StagedPart& part) const {
    struct stat info {};
    // Looks at the entry itself, so a link is not a regular file here and gives no size. The sign
    // is checked before the cast to unsigned.
    if (files_->fstatAt(part.folder->fd, part.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_size < 0)
        return std::nullopt;
    return static_cast<uint64_t>(info.st_size);
}

std::optional<Bytes> ClipboardBundleAssembler::readStaged(const StagedPart& part, uint64_t count) const {
    const int fd = files_->openAt(part.folder->fd, part.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<Bytes> result;
    struct stat info {};
    // Type and size are checked again on the opened file, which may have changed since
    // acceptPart() measured it.
    if (files_->fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<uint64_t>(info.st_size) == count) {
        Bytes bytes(count);
        uint64_t done = 0;
        // Reads may fall short: 100 bytes can come as 60 and then 40. An interrupted read is
        // repeated, while an early end or an error leaves done below count and so no result.
        while (done < count) {
            const ssize_t got = files_->read(fd, bytes.data() + done, count - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<uint64_t>(got);
        }
        if (done == count)
            result = std::move(bytes);
    }
    files_->close(fd);
    return result;
}

// Works relative to the open folder, and a file that is already gone is not treated as an error.
void ClipboardBundleAssembler::remove(const StagedPart& part) const {
    (void)files_->unlinkAt(part.folder->fd, part.name.c_str(), 0);
}

}  // namespace ferrovel
