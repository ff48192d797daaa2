// OPEN: checks that consume nothing, then inside the owner's gate the file (or side file) is found or
// created, its drive handle opened, joined or upgraded, and the open registered.
#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelDriveLegacySpike/Compound/NFS4CompoundResults.h"
#include "FerrovelDriveLegacySpike/Compound/NFS4OwnerGate.h"

namespace ferrovel {

namespace {

// Tests each bit separately, so access 3 (read and write) yields both mode bits. An access with
// neither bit set would give an empty mode; open() refuses a requested access of 0 before reaching
// this.
DriveOpenMode openModeOf(uint32_t shareAccess) {
    uint8_t raw = 0;
    if (shareAccess & NFS4Open::shareAccessRead)
        raw |= DriveOpenMode::readBit;
    if (shareAccess & NFS4Open::shareAccessWrite)
        raw |= DriveOpenMode::writeBit;
    return DriveOpenMode{raw};
}

// Field order is the wire order: a replayed result is read back by byte offset at the end of
// open(), so the stateid has to stay directly after the operation number and status. The loop
// writes each 64-bit change value as a high and a low word, so after = 1 goes out as 0, 1 against
// a before of 0, 0.
Bytes openResult(NFS4Operation op, const NFS4StateID& stateID, uint32_t after, uint32_t rflags,
                 const std::vector<uint32_t>& attrset) {
    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::ok);
    e.append(stateID.seqid);
    e.appendRaw(stateID.other);
    for (uint32_t w : {0u, 0u, 0u, 0u, after})  // change_info4: atomic, before, after
        e.append(w);
    e.append(rflags);
    appendBitmap(e, attrset);
    e.append(NFS4Open::delegateNone);
    return e.take();
}

// For handles nobody will use again: a failed close must not replace the error being rethrown, nor
// fail an open that is already registered.
void closeQuietly(DriveStore& store, DriveHandleID handle) {
    try {
        store.close(handle);
    } catch (const std::exception&) {
    }
}

}  // namespace

// Decodes every argument before entering the gate, then registers the open and moves the current
// handle from the directory to the file. Errors thrown ahead of withOwnerGates never reach
// passOwnerGate with this seqid.
Bytes NFS4CompoundService::open(NFS4Operation op, XDRDecoder& d, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    const uint32_t seqid = d.uint32();
    const uint32_t shareAccess = d.uint32();
    const uint32_t shareDeny = d.uint32();
    const uint64_t clientID = d.uint64();
    const ByteView ownerView = d.opaque(NFS4Limits::opaqueLimitBytes);
    const Bytes owner(ownerView.begin(), ownerView.end());
    const uint32_t openType = d.uint32();
    uint32_t createMode = NFS4Open::modeUnchecked;
    std::optional<NFS4SettableAttributes> createAttributes;
    // The create arm has a different length for each mode, so it must be decoded exactly for the
    // claim and name behind it to be read from the right place.
    if (openType == NFS4Open::create) {
        createMode = d.uint32();
        if (createMode == NFS4Open::modeUnchecked || createMode == NFS4Open::modeGuarded) {
            const NFS4AttributeMask mask(decodeBitmap(d));
            const ByteView values = d.opaque(NFS4Limits::attributeValueBytes);
            createAttributes = decodeCreateAttributes(mask, values, nowMs_());
        } else if (createMode == NFS4Open::modeExclusive) {
            decodeVerifier(d);
        } else {
            throw NFS4Error(NFS4Status::inval);
        }
    } else if (openType != NFS4Open::noCreate) {
        throw NFS4Error(NFS4Status::inval);
    }
    if (d.uint32() != NFS4Open::claimNull)
        throw NFS4Error(NFS4Status::notsupp);
    const std::string name = decodeComponent(d);
    // Access must be 1 to 3, since an open for nothing is refused, while deny may be 0 to 3. The
    // test waits until the name has been decoded, so malformed arguments are reported first.
    if (shareAccess < NFS4Open::shareAccessRead || shareAccess > NFS4Open::shareAccessBoth ||
        shareDeny > NFS4Open::shareDenyBoth)
        throw NFS4Error(NFS4Status::inval);

    // Becomes true only once passOwnerGate lets the request through. Still false after
    // withOwnerGates returns, it marks a result stored by an earlier run.
    bool ran = false;
    const Bytes result = withOwnerGates(*state_, op, [&](NFS4SpentGates& gates) {
        passOwnerGate(*state_, clientID, owner, seqid, NFS4OwnerKind::open, gates, op);
        ran = true;
        if (current.target.kind != NFS4Target::Kind::store)
            throw NFS4Error(NFS4Status::notdir);
        const DriveNodeID directory = current.target.node;

        // A side file has no store file of its own, so this branch opens no drive handle and
        // creates nothing, whatever the open type: the base must be found by lookup, and after
        // stays 0.
        if (const auto base = NFS4AppleDouble::baseName(name)) {
            if (NFS4AppleDouble::baseName(*base))
                throw NFS4Error(NFS4Status::inval);  // the side file of a side file
            const DriveDirectoryEntry entry = store_->lookup(*base, directory);
            // Checked before registering, so that a refusal leaves no open behind.
            const DriveNodeID node = checkedNode(entry.id);
            const DriveShareID share = childShare(current.share, node);
            // Setting sideFileBit in the node keeps this open distinct from opens of the base file
            // itself. The empty handle is what later tells releaseOpens that there is nothing to
            // close.
            const auto registered =
                state_->registerOpen(clientID, owner, DriveNodeID{node.rawValue | NFS4Target::sideFileBit},
                                     share, std::nullopt, shareAccess, shareDeny, false, 0);
            context.current = handleOf(NFS4Target::appleDouble(node), share);
            const uint32_t rflags =
                NFS4Open::resultLocktypePOSIX | (registered.needsConfirm ? NFS4Open::resultConfirm : 0);
            return openResult(op, registered.stateID, 0, rflags, {});
        }

        DriveDirectoryEntry entry;
        bool created = false;
        if (openType == NFS4Open::noCreate) {
            entry = store_->lookup(name, directory);
        } else {
            // Creating first and looking up only on alreadyExists leaves no gap between a check
            // and the creation. Guarded and exclusive modes turn the collision into an error;
            // unchecked goes on with the existing entry and created stays false.
            try {
                entry = store_->createFile(name, directory);
                created = true;
            } catch (const DriveStoreError& e) {
                if (e.kind() != DriveStoreError::Kind::alreadyExists)
                    throw;
                if (createMode != NFS4Open::modeUnchecked)
                    throw NFS4Error(NFS4Status::exist);
                entry = store_->lookup(name, directory);
            }
        }
        // Covers both paths: a plain open of a directory, and an unchecked create whose name
        // turned out to belong to one.
        if (entry.attributes.kind == DriveNodeKind::directory)
            throw NFS4Error(NFS4Status::isdir);
        std::vector<uint32_t> attrset;
        if (created && createAttributes) {
            const DriveAttributeUpdate& u = createAttributes->update;
            if (u.size || u.creationDate || u.modificationDate)
                store_->setAttributes(u, entry.id);
            attrset = createAttributes->acknowledged.words;
        }
        const DriveNodeID node = checkedNode(entry.id);
        const DriveShareID share = childShare(current.share, node);
        // Built here but stored in the context only after registration, so a failure in between
        // leaves the directory as the current handle.
        NFS4FileHandle opened = handleOf(NFS4Target::store(node), share);

        uint32_t rflags = NFS4Open::resultLocktypePOSIX;
        NFS4StateID stateID;
        // Three outcomes: joined reuses the stateid and its handle, upgradable opens a replacement
        // with the access the table reports, and otherwise a new handle is opened with the
        // requested access.
        const auto existing = state_->existingOpen(clientID, owner, node, shareAccess, shareDeny);
        if (existing.kind == NFS4StateTable::ExistingOpen::Kind::joined) {
            stateID = existing.stateID;  // no store call at all
        } else {
            const bool upgrade = existing.kind == NFS4StateTable::ExistingOpen::Kind::upgradable;
            const uint32_t handleAccess = upgrade ? existing.shareAccess : shareAccess;
            const DriveHandleID handle = store_->open(node, openModeOf(handleAccess));
            NFS4StateTable::RegisteredOpen registered;
            try {
                registered = state_->registerOpen(clientID, owner, node, share, handle, shareAccess,
                                                  shareDeny, upgrade, handleAccess);
            } catch (...) {
                // Until registerOpen returns, no table entry refers to the handle, so it would
                // leak if it were not closed here.
                closeQuietly(*store_, handle);
                throw;
            }
            // The old handle is closed only after its replacement is registered, so the open is
            // not left without a usable one.
            if (registered.supersededHandle)
                closeQuietly(*store_, *registered.supersededHandle);
            stateID = registered.stateID;
            if (registered.needsConfirm)
                rflags |= NFS4Open::resultConfirm;
        }
        context.current = std::move(opened);
        return openResult(op, stateID, created ? 1 : 0, rflags, attrset);
    });

    // A retransmission ran nothing: the handle its first run left current comes back from the open
    // its stored result names, so the operations after it see the file, not the directory.
    if (!ran && result.size() >= 24 && loadUInt32BE(result.data() + 4) == NFS4Status::ok.rawValue) {
        // Offsets follow openResult: operation 0 to 3, status 4 to 7, seqid 8 to 11 and the twelve
        // other bytes 12 to 23, hence the minimum of 24.
        const NFS4StateID stateID{loadUInt32BE(result.data() + 8),
                                  Bytes(result.begin() + 12, result.begin() + 24)};
        const auto target = state_->openTarget(stateID);
        if (!target)
            throw NFS4Error(NFS4Status::badStateID);
        const NFS4Target restored = NFS4Target::fromPair(target->first.rawValue, target->second);
        context.current = handleOf(restored, target->second);
    }
    return result;
}

}  // namespace ferrovel
