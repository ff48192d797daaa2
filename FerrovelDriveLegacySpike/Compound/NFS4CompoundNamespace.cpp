// CREATE, REMOVE and RENAME: the namespace changes other than OPEN. Store entries never take a
// side-file name ("._" and a valid name): those names stand for a base file's extended attributes.
#include "FerrovelDriveLegacySpike/Compound/NFS4CompoundResults.h"

namespace ferrovel {

namespace {

// change_info4 is never atomic here: before 0, after 1.
void appendChangeInfo(XDREncoder& e) {
    e.append(uint32_t{0});
    e.append(uint64_t{0});
    e.append(uint64_t{1});
}

Bytes changeInfoResult(NFS4Operation op, int changeInfoCount) {
    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::ok);
    for (int i = 0; i < changeInfoCount; ++i)
        appendChangeInfo(e);
    return e.take();
}

bool isSideFileName(const std::string& name) {
    return NFS4AppleDouble::baseName(name).has_value();
}

// The store directory a handle names; anything above the export or a side file is read-only.
DriveNodeID storeDirectory(const NFS4FileHandle& handle) {
    if (handle.target.kind != NFS4Target::Kind::store)
        throw NFS4Error(NFS4Status::rofs);
    return handle.target.node;
}

}  // namespace

Bytes NFS4CompoundService::create(NFS4Operation op, XDRDecoder& d, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    const auto type = NFS4FileTypeFromRaw(d.uint32());
    if (!type || *type == NFS4FileType::regular)
        throw NFS4Error(NFS4Status::badtype);
    switch (*type) {
        case NFS4FileType::block:
        case NFS4FileType::character:
            try {
                d.uint32();
                d.uint32();
            } catch (const std::exception&) {
            }
            throw NFS4Error(NFS4Status::notsupp);
        case NFS4FileType::symlink:
            try {
                d.string(NFS4Limits::nameBytes);
            } catch (const std::exception&) {
            }
            throw NFS4Error(NFS4Status::notsupp);
        case NFS4FileType::directory:
            break;
        default:
            throw NFS4Error(NFS4Status::notsupp);
    }
    const std::string name = decodeComponent(d);
    const NFS4AttributeMask mask(decodeBitmap(d));
    const ByteView values = d.opaque(NFS4Limits::attributeValueBytes);
    // Decoded for their errors and acknowledged; a new directory takes the store's own attributes.
    const NFS4SettableAttributes attributes = decodeCreateAttributes(mask, values, nowMs_());
    const DriveNodeID parent = storeDirectory(current);
    if (isSideFileName(name))
        throw NFS4Error(NFS4Status::inval);
    const DriveDirectoryEntry entry = store_->createDirectory(name, parent);
    const DriveNodeID node = checkedNode(entry.id);
    const DriveShareID share = childShare(current.share, node);
    context.current = handleOf(NFS4Target::store(node), share);
    rememberParent(node, parent, current.share);

    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::ok);
    appendChangeInfo(e);
    appendBitmap(e, attributes.acknowledged.words);
    return e.take();
}

Bytes NFS4CompoundService::remove(NFS4Operation op, XDRDecoder& d, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    const std::string name = decodeComponent(d);
    const DriveNodeID directory = storeDirectory(current);
    if (const auto base = NFS4AppleDouble::baseName(name)) {
        // Removing a side file removes what it stands for: every extended attribute of its base.
        const DriveDirectoryEntry entry = store_->lookup(*base, directory);
        if (store_->listExtendedAttributes(entry.id).empty())
            throw NFS4Error(NFS4Status::noent);
        applyAppleDoubleAttributes({}, entry.id);
        return changeInfoResult(op, 1);
    }
    store_->remove(name, directory);
    return changeInfoResult(op, 1);
}

Bytes NFS4CompoundService::rename(NFS4Operation op, XDRDecoder& d, Context& context) {
    if (!context.saved || !context.current)
        throw NFS4Error(NFS4Status::nofilehandle);
    const NFS4FileHandle source = *context.saved, target = *context.current;
    const std::string oldName = decodeComponent(d);
    const std::string newName = decodeComponent(d);
    const DriveNodeID sourceDirectory = storeDirectory(source);
    const DriveNodeID targetDirectory = storeDirectory(target);
    if (source.share != target.share)
        throw NFS4Error(NFS4Status::xdev);
    if (isSideFileName(newName))
        throw NFS4Error(NFS4Status::inval);
    store_->rename(sourceDirectory, oldName, targetDirectory, newName);
    return changeInfoResult(op, 2);
}

}  // namespace ferrovel
