// READDIR: a store directory listed through the store's own cursors, a page of entries per store call.
// A cookie (0 starts, 1 and 2 are never issued) names a reply this service made and an entry of it,
// and so where the listing goes on: a store cursor and how many entries of its page to pass over. It
// is guarded by a verifier that changes with the directory's attributes. Side-file names are never
// listed; the pseudo directories list as empty.
#include <limits>

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelDriveLegacySpike/Compound/NFS4CompoundResults.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace {

constexpr std::string_view storeVerifierLabel = "ferrovel readdir store directory";
constexpr std::string_view pseudoVerifierLabel = "ferrovel readdir pseudo directory";
constexpr uint64_t firstIssuedCookie = 3;
constexpr uint64_t lastEntryCookie = std::numeric_limits<uint64_t>::max();
constexpr int64_t largestListingBytes = 1'048'576;
constexpr int64_t smallestListingBytes = 129;
// Every entry also costs the directory budget its cookie and name length.
constexpr int64_t directoryEntryOverhead = 12;

Bytes verifierOf(ByteView key, ByteView message) {
    const auto mac = platform::hmacSHA256(key, message);
    return Bytes(mac.begin(), mac.begin() + NFS4Limits::verifierBytes);
}

bool isSideFileName(const std::string& name) {
    return NFS4AppleDouble::baseName(name).has_value();
}

bool allZero(ByteView bytes) {
    for (uint8_t b : bytes)
        if (b != 0)
            return false;
    return true;
}

Bytes listingResult(NFS4Operation op, const Bytes& verifier, const Bytes& entries, bool eof) {
    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::ok);
    e.appendRaw(verifier);
    e.appendRaw(entries);
    appendBool(e, false);
    appendBool(e, eof);
    return e.take();
}

// Adds without wrapping; none when the sum would pass the largest value.
std::optional<int64_t> checkedSum(int64_t a, int64_t b) {
    if (b > std::numeric_limits<int64_t>::max() - a)
        return std::nullopt;
    return a + b;
}

}  // namespace

Bytes NFS4CompoundService::cookieVerifier(DriveNodeID directory) {
    NFS4AttributeContext context;
    context.attributes = store_->attributes(directory);
    Bytes message(storeVerifierLabel.begin(), storeVerifierLabel.end());
    appendBigEndian(message, directory.rawValue);
    appendBigEndian(message, context.changeID());
    return verifierOf(cookieSecret_, message);
}

Bytes NFS4CompoundService::pseudoCookieVerifier() const {
    return verifierOf(cookieSecret_, Bytes(pseudoVerifierLabel.begin(), pseudoVerifierLabel.end()));
}

uint64_t NFS4CompoundService::reserveListingReply(DriveNodeID directory) {
    std::lock_guard lock(listingsMutex_);
    // Reply numbers stay below 2^55, so that number, index and offset fit a cookie below the last.
    const uint64_t reply = nextListingReply_;
    nextListingReply_ = nextListingReply_ + 1 >= (uint64_t{1} << 55) ? 1 : nextListingReply_ + 1;
    listingReplies_.insert_or_assign(reply, ListingReply{directory, {}});
    listingReplyOrder_.push_back(reply);
    while (listingReplyOrder_.size() > keptListingReplies) {
        listingReplies_.erase(listingReplyOrder_.front());
        listingReplyOrder_.pop_front();
    }
    return reply;
}

void NFS4CompoundService::fillListingReply(uint64_t reply, std::vector<ListingResume> resumes) {
    std::lock_guard lock(listingsMutex_);
    if (const auto found = listingReplies_.find(reply); found != listingReplies_.end())
        found->second.resumes = std::move(resumes);
}

std::optional<NFS4CompoundService::ListingResume> NFS4CompoundService::listingResume(
    uint64_t cookie, DriveNodeID directory) const {
    const uint64_t value = cookie - firstIssuedCookie;
    const uint64_t reply = value >> 8;
    const size_t index = static_cast<size_t>(value & 0xFF);
    std::lock_guard lock(listingsMutex_);
    const auto found = listingReplies_.find(reply);
    if (found == listingReplies_.end() || found->second.directory != directory ||
        index >= found->second.resumes.size())
        return std::nullopt;
    return found->second.resumes[index];
}

Bytes NFS4CompoundService::encodeDirectoryEntry(const DriveDirectoryEntry& entry,
                                                const NFS4FileHandle& directory, uint64_t cookie,
                                                const NFS4AttributeMask& requested,
                                                const DriveCapacity& capacity) {
    const DriveNodeID node = checkedNode(entry.id);
    const DriveShareID share = childShare(directory.share, node);
    NFS4AttributeContext context;
    // A handle is kept in the table once issued: only a client that asks for the entries' handles is
    // given them, so that a large folder listed by names and attributes leaves the table as it was.
    if (requested.contains(NFS4Attribute::fileHandle))
        context.fileHandle = handles_->handle(node.rawValue, share);
    context.capacity = capacity;
    context.fileID = node.rawValue;
    context.type =
        entry.attributes.kind == DriveNodeKind::directory ? NFS4FileType::directory : NFS4FileType::regular;
    context.attributes = entry.attributes;
    context.fsidMajor = fsidMajor;
    context.fsidMinor = share.rawValue;
    context.ownerName = ownerName_;
    context.groupName = groupName_;
    const NFS4EncodedAttributes encoded = tracedAttributes(requested, context);
    XDREncoder e;
    appendBool(e, true);
    e.append(cookie);
    e.appendString(entry.name);
    appendBitmap(e, encoded.mask.words);
    e.appendOpaque(encoded.values);
    return e.encodedData();
}

Bytes NFS4CompoundService::readDirectory(NFS4Operation op, XDRDecoder& d, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    const uint64_t cookie = d.uint64();
    const ByteView verifierView = decodeVerifier(d);
    const Bytes clientVerifier(verifierView.begin(), verifierView.end());
    const int64_t dirCount = d.uint32();
    const int64_t maxCount = d.uint32();
    const NFS4AttributeMask requested(decodeBitmap(d));

    const int64_t room = NFS4Limits::replyBytes - context.replyBytes;
    if (room < 0)
        throw NFS4Error(NFS4Status::toosmall);
    const int64_t maxBudget = std::min({maxCount, room, largestListingBytes});
    if (maxBudget < smallestListingBytes)
        throw NFS4Error(NFS4Status::toosmall);
    const int64_t dirBudget = dirCount == 0 ? maxBudget : std::min(dirCount, maxBudget);

    switch (current.target.kind) {
        case NFS4Target::Kind::appleDouble:
            throw NFS4Error(NFS4Status::notdir);
        case NFS4Target::Kind::pseudoRoot:
        case NFS4Target::Kind::pseudoExport:
        case NFS4Target::Kind::pseudoVolume:
            if (cookie != 0)
                throw NFS4Error(NFS4Status::badCookie);
            return listingResult(op, pseudoCookieVerifier(), {}, true);
        case NFS4Target::Kind::store:
            break;
    }

    const DriveNodeID directory = current.target.node;
    const Bytes verifier = cookieVerifier(directory);
    ListingResume at;
    if (cookie == 1 || cookie == 2)
        throw NFS4Error(NFS4Status::badCookie);
    if (cookie >= firstIssuedCookie) {
        if (cookie == lastEntryCookie)
            return listingResult(op, verifier, {}, true);
        // Clients that keep no verifier send zeros; the cookie still has to be one this service
        // knows, so only a verifier that was kept and no longer matches is a changed directory.
        if (clientVerifier != verifier && !allZero(clientVerifier))
            throw NFS4Error(NFS4Status::notSame);
        const auto resume = listingResume(cookie, directory);
        if (!resume)
            throw NFS4Error(NFS4Status::badCookie);
        at = *resume;
    }

    const DriveCapacity capacity = store_->capacity();
    const uint64_t reply = reserveListingReply(directory);
    std::vector<ListingResume> resumes;
    Bytes entries;
    int64_t byteTotal = 0, dirTotal = 0, calls = 0;
    const auto finish = [&](bool eof) {
        fillListingReply(reply, std::move(resumes));
        return listingResult(op, verifier, entries, eof);
    };

    for (;;) {
        // A page holds what this reply still takes beyond the entries it passes over first; hidden
        // side files among them only cost their place.
        if (calls >= NFS4Limits::readDirScanCalls) {
            if (resumes.empty())
                throw NFS4Error(NFS4Status::resource);
            return finish(false);
        }
        ++calls;
        const int64_t wanted = NFS4Limits::readDirEntries - static_cast<int64_t>(resumes.size());
        const DriveDirectoryPage page = store_->enumerate(directory, at.from, at.skip + wanted);
        const size_t size = page.entries.size();
        if (size <= at.skip) {
            if (!page.nextCursor)
                return finish(true);
            at = ListingResume{page.nextCursor, static_cast<uint32_t>(at.skip - size)};
            continue;
        }
        for (size_t i = at.skip; i < size; ++i) {
            const DriveDirectoryEntry& entry = page.entries[i];
            if (isSideFileName(entry.name))
                continue;
            const bool lastOfPage = i + 1 == size;
            uint64_t entryCookie = lastEntryCookie;
            ListingResume after{at.from, static_cast<uint32_t>(i + 1)};
            if (lastOfPage)
                after = ListingResume{page.nextCursor, 0};
            if (!lastOfPage || page.nextCursor)
                entryCookie = ((reply << 8) | resumes.size()) + firstIssuedCookie;
            const Bytes encoded = encodeDirectoryEntry(entry, current, entryCookie, requested, capacity);
            const auto bytesAfter = checkedSum(byteTotal, static_cast<int64_t>(encoded.size()));
            const auto dirAfter =
                checkedSum(dirTotal, static_cast<int64_t>(entry.name.size()) + directoryEntryOverhead);
            if (!bytesAfter || !dirAfter || *bytesAfter > maxBudget || *dirAfter > dirBudget) {
                if (resumes.empty())
                    throw NFS4Error(NFS4Status::toosmall);
                return finish(false);
            }
            entries.insert(entries.end(), encoded.begin(), encoded.end());
            byteTotal = *bytesAfter;
            dirTotal = *dirAfter;
            resumes.push_back(after);
            if (entryCookie == lastEntryCookie)
                return finish(true);
            if (static_cast<int64_t>(resumes.size()) >= NFS4Limits::readDirEntries)
                return finish(false);
        }
        if (!page.nextCursor)
            return finish(true);
        at = ListingResume{page.nextCursor, 0};
    }
}

}  // namespace ferrovel
