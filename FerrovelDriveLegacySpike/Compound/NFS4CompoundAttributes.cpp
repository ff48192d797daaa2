// GETATTR and SETATTR, the attribute context of a handle, and the side files' two halves that read and
// apply a node's extended attributes.

#include "FerrovelDriveLegacySpike/Compound/NFS4CompoundResults.h"

namespace ferrovel {

// Answers attribute queries and changes for three sorts of handle: nodes of the store, side files
// computed from a base node's extended attributes, and fixed pseudo directories. GETATTR builds a
// context from the handle's target and encodes the requested attributes from it. SETATTR passes a
// store node's changes to the store, while a side file takes only a size, kept in the state as a
// declared length that the staging of later writes reads. Staged bytes reach the extended
// attributes when CLOSE or COMMIT parses them and applies the image here.
NFS4AttributeContext NFS4CompoundService::attributeContext(const NFS4FileHandle& handle) {
    NFS4AttributeContext c;
    c.capacity = store_->capacity();
    c.fileHandle = handle.bytes;
    c.fsidMajor = fsidMajor;
    c.ownerName = ownerName_;
    c.groupName = groupName_;
    switch (handle.target.kind) {
        case NFS4Target::Kind::store:
            c.attributes = store_->attributes(handle.target.node);
            c.fileID = handle.target.node.rawValue;
            c.type = c.attributes.kind == DriveNodeKind::directory ? NFS4FileType::directory
                                                                   : NFS4FileType::regular;
            c.fsidMinor = handle.share.rawValue;
            break;
        case NFS4Target::Kind::appleDouble: {
            c.attributes = store_->attributes(handle.target.node);
            c.attributes.kind = DriveNodeKind::file;
            // The length is that of an image built afresh from the store, so this reads every
            // listed extended attribute, and bytes staged but not yet applied do not count.
            c.attributes.size = appleDoubleImage(handle.target.node).size();
            c.attributes.linkCount = 1;
            // A side file carries its base's node, so the extra bit is what sets their file IDs
            // apart.
            c.fileID = handle.target.node.rawValue | NFS4Target::sideFileBit;
            c.type = NFS4FileType::regular;
            c.fsidMinor = handle.share.rawValue;
            break;
        }
        case NFS4Target::Kind::pseudoRoot:
        case NFS4Target::Kind::pseudoExport:
        case NFS4Target::Kind::pseudoVolume:
            c.fileID = handle.target.kind == NFS4Target::Kind::pseudoRoot     ? 1
                       : handle.target.kind == NFS4Target::Kind::pseudoExport ? 2
                                                                              : 3;
            c.type = NFS4FileType::directory;
            // Dates 0 are the drive epoch, 2001-01-01.
            c.attributes = DriveNodeAttributes{DriveNodeKind::directory, 0, 0, 0, 0, 2};
            c.fsidMinor = 0;
            break;
    }
    return c;
}

Bytes NFS4CompoundService::appleDoubleImage(DriveNodeID base) {
    NFS4ExtendedAttributes attributes;
    for (const std::string& name : store_->listExtendedAttributes(base))
        attributes[name] = store_->extendedAttribute(name, base);
    // When sideFile yields nothing the image is empty: GETATTR then reports size 0 and READ
    // answers end of file at once.
    return NFS4AppleDouble::sideFile(attributes).value_or(Bytes{});
}

// Makes the base's attributes match the image. With A and B stored and an image holding B and C, A
// is removed, B overwritten and C added.
void NFS4CompoundService::applyAppleDoubleAttributes(const NFS4AppleDouble::Parsed& image, DriveNodeID base) {
    state_->clearSideFileLength(base);
    for (const std::string& name : store_->listExtendedAttributes(base)) {
        if (image.attributes.count(name))
            continue;
        // A fork too large for the image was not read back, so its absence says nothing.
        if (image.resourceForkSkippedForSize && name == NFS4AppleDouble::resourceForkAttributeName)
            continue;
        store_->removeExtendedAttribute(name, base);
    }
    for (const auto& [name, value] : image.attributes)
        store_->setExtendedAttribute(name, value, base);
}

Bytes NFS4CompoundService::getAttributes(NFS4Operation op, XDRDecoder& d, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    const NFS4AttributeMask requested(decodeBitmap(d));
    const NFS4EncodedAttributes encoded = tracedAttributes(requested, attributeContext(current));
    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::ok);
    // The reply carries the mask of what was encoded, not of what was requested, because the
    // client reads the values by it.
    appendBitmap(e, encoded.mask.words);
    e.appendOpaque(encoded.values);
    return e.encodedData();
}

Bytes NFS4CompoundService::setAttributes(NFS4Operation op, XDRDecoder& d, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    try {
        NFS4StateID stateID;
        NFS4AttributeMask mask;
        ByteView values;
        // Only a failure to decode the arguments becomes badxdr here; errors from interpreting the
        // values go to the outer catch with their own status.
        try {
            stateID = nfs4DecodeStateID(d);
            mask = NFS4AttributeMask(decodeBitmap(d));
            values = d.opaque(NFS4Limits::attributeValueBytes);
        } catch (const XDRError&) {
            throw NFS4Error(NFS4Status::badxdr);
        }
        const NFS4SettableAttributes settable = decodeSettableAttributes(mask, values, nowMs_());
        const DriveAttributeUpdate& update = settable.update;
        switch (current.target.kind) {
            case NFS4Target::Kind::store:
                // A new size goes through an open of this file, as a WRITE does, or through a
                // special stateid; a stateid of another file's open is refused.
                if (update.size) {
                    const auto snapshot = state_->openSnapshot(stateID, true);
                    if (!snapshot.isAnonymous && snapshot.node != current.target.node)
                        throw NFS4Error(NFS4Status::badStateID);
                    // The access test applies only to an open that holds a drive handle, the same
                    // condition WRITE uses.
                    if (snapshot.driveHandle && !(snapshot.shareAccess & NFS4Open::shareAccessWrite))
                        throw NFS4Error(NFS4Status::openmode);
                }
                // Mode and owner are acknowledged without effect: the store keeps no permission bits,
                // and refusing them would fail every copy that preserves them.
                if (update.size || update.creationDate || update.modificationDate || update.flags)
                    store_->setAttributes(update, current.target.node);
                break;
            case NFS4Target::Kind::appleDouble: {
                // Other attributes sent for a side file change nothing, yet the reply still lists
                // those that decoding acknowledged.
                if (!update.size)
                    break;
                const DriveNodeID base = current.target.node;
                if (*update.size == 0)
                    applyAppleDoubleAttributes({}, base);
                uint64_t clientID = 0;
                try {
                    clientID = state_->openSnapshot(stateID, false).clientID;
                } catch (const NFS4Error&) {
                    // A stateid that names no open still sizes the side file, for no client.
                }
                // Must follow the call above, which clears any declared length. A later write with
                // no staged buffer starts from the base's image cut or zero-filled to this size:
                // 3000 bytes declared as 4096 gain 1096 zeros.
                state_->declareSideFileLength(base, *update.size, clientID);
                break;
            }
            default:
                throw NFS4Error(NFS4Status::rofs);
        }
        XDREncoder e;
        appendResultWithBitmap(e, op, NFS4Status::ok, settable.acknowledged.words);
        return e.take();
    } catch (...) {
        XDREncoder e;
        // A failed SETATTR still owes the client a bitmap, so errors are answered here with an
        // empty one instead of being thrown on.
        appendResultWithBitmap(e, op, nfs4StatusForThrown(std::current_exception()), {});
        return e.take();
    }
}

}  // namespace ferrovel
