// READDIR: a store directory listed through the store's own cursors. A cookie is the cursor after an
// entry plus 3 (0 starts, 1 and 2 are never issued), guarded by a verifier that changes with the
// directory's attributes. Side-file names are never listed; the pseudo directories list as empty.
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

Bytes NFS4CompoundService::encodeDirectoryEntry(const DriveDirectoryEntry& entry,
                                                const NFS4FileHandle& directory,
                                                std::optional<DriveDirectoryCursor> nextCursor,
                                                const NFS4AttributeMask& requested) {
    const DriveNodeID node = checkedNode(entry.id);
    const DriveShareID share = childShare(directory.share, node);
    NFS4AttributeContext context;
    context.fileHandle = handles_->handle(node.rawValue, share);
    context.capacity = store_->capacity();
    context.fileID = node.rawValue;
    context.type =
        entry.attributes.kind == DriveNodeKind::directory ? NFS4FileType::directory : NFS4FileType::regular;
    context.attributes = entry.attributes;
    context.fsidMajor = fsidMajor;
    context.fsidMinor = share.rawValue;
    context.ownerName = ownerName_;
    context.groupName = groupName_;
    const NFS4EncodedAttributes encoded = tracedAttributes(requested, context);
    uint64_t cookie = lastEntryCookie;
    if (nextCursor) {
        if (nextCursor->rawValue > lastEntryCookie - firstIssuedCookie)
            throw NFS4Error(NFS4Status::serverfault);
        cookie = nextCursor->rawValue + firstIssuedCookie;
    }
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
    std::optional<DriveDirectoryCursor> cursor;
    if (cookie == 1 || cookie == 2)
        throw NFS4Error(NFS4Status::badCookie);
    if (cookie >= firstIssuedCookie) {
        // Clients that keep no verifier send zeros; the store still refuses a cursor it no longer
        // knows, so only a verifier that was kept and no longer matches is a changed directory.
        if (clientVerifier != verifier && !allZero(clientVerifier))
            throw NFS4Error(NFS4Status::notSame);
        cursor = DriveDirectoryCursor{cookie - firstIssuedCookie};
    }

    Bytes entries;
    int64_t count = 0, byteTotal = 0, dirTotal = 0, calls = 0;
    bool firstCall = true;
    // Every enumeration but the first counts against the limit; none once it is spent.
    auto enumerate = [&](std::optional<DriveDirectoryCursor> after,
                         int64_t limit) -> std::optional<DriveDirectoryPage> {
        if (!firstCall) {
            if (calls >= NFS4Limits::readDirScanCalls - 1)
                return std::nullopt;
            ++calls;
        }
        firstCall = false;
        return store_->enumerate(directory, after, limit);
    };
    auto callsSpent = [&] {
        if (count == 0)
            throw NFS4Error(NFS4Status::resource);
        return listingResult(op, verifier, entries, false);
    };

    for (;;) {
        std::optional<DriveDirectoryPage> page = enumerate(cursor, 1);
        if (!page)
            return callsSpent();
        if (page->entries.empty())
            return listingResult(op, verifier, entries, true);
        if (isSideFileName(page->entries.front().name)) {
            // Pass over the run of hidden entries in batches; the probe resumes after its last one.
            std::optional<DriveDirectoryPage> batch = enumerate(cursor, NFS4Limits::readDirScanBatch);
            for (;;) {
                if (!batch)
                    return callsSpent();
                if (batch->entries.empty())
                    return listingResult(op, verifier, entries, true);
                if (!isSideFileName(batch->entries.front().name))
                    break;  // the directory changed since the probe: probe again from the same cursor
                size_t hidden = 0;
                while (hidden < batch->entries.size() && isSideFileName(batch->entries[hidden].name))
                    ++hidden;
                if (hidden < batch->entries.size()) {
                    // Take the hidden run alone, so that its cursor lands just before the next entry.
                    batch = enumerate(cursor, static_cast<int64_t>(hidden));
                    continue;
                }
                if (!batch->nextCursor)
                    return listingResult(op, verifier, entries, true);
                cursor = batch->nextCursor;
                batch = enumerate(cursor, NFS4Limits::readDirScanBatch);
            }
            continue;
        }

        const DriveDirectoryEntry& entry = page->entries.front();
        const Bytes encoded = encodeDirectoryEntry(entry, current, page->nextCursor, requested);
        const auto bytesAfter = checkedSum(byteTotal, static_cast<int64_t>(encoded.size()));
        const auto dirAfter =
            checkedSum(dirTotal, static_cast<int64_t>(entry.name.size()) + directoryEntryOverhead);
        if (!bytesAfter || !dirAfter || *bytesAfter > maxBudget || *dirAfter > dirBudget) {
            if (count == 0)
                throw NFS4Error(NFS4Status::toosmall);
            return listingResult(op, verifier, entries, false);
        }
        entries.insert(entries.end(), encoded.begin(), encoded.end());
        if (!page->nextCursor)
            return listingResult(op, verifier, entries, true);
        if (++count >= NFS4Limits::readDirEntries)
            return listingResult(op, verifier, entries, false);
        byteTotal = *bytesAfter;
        dirTotal = *dirAfter;
        cursor = page->nextCursor;
    }
}

}  // namespace ferrovel
