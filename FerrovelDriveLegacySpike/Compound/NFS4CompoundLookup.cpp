// The operations that put a handle into the COMPOUND or judge a name without opening anything.
#include "FerrovelDriveLegacySpike/Compound/NFS4CompoundResults.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4XDR.h"
#include "FerrovelDriveLegacySpike/XDR/XDRError.h"

namespace ferrovel {

namespace {

// Both lookup and securityInfo compare against this constant under the pseudo root, so the two
// agree on the one name that exists there.
constexpr std::string_view pseudoExportName = "ferrovel";
// lookup stores this number as the parent of the store's root. lookupParent recognises that record
// by its pseudoFilesystem share and doesn't read the number.
constexpr uint64_t pseudoVolumeNode = 2;  // the node of "/ferrovel/<secret>"

// The view borrows the string's storage, so it must not outlive the string.
ByteView nameBytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The table is asked with the node and share that the target's pair yields, while the returned
// handle keeps the share the caller passed. putFileHandle goes the other way, from bytes to pair
// to target.
NFS4FileHandle NFS4CompoundService::handleOf(NFS4Target target, DriveShareID share) {
    const auto [node, pairShare] = target.pair(share);
    return {target, share, handles_->handle(node, pairShare)};
}

// Picks the share a child is handed out under. With splitting on, child 57 of the export root gets
// share 57, and whatever lies below it inherits 57. With splitting off it stays in exportRoot, as
// does a child reached from the pseudo filesystem. READDIR entries and lookup both come here, so a
// node listed and then looked up from one directory carries the same share.
DriveShareID NFS4CompoundService::childShare(DriveShareID directoryShare, DriveNodeID child) const {
    const bool ordinary =
        directoryShare != DriveShareID::exportRoot && directoryShare != DriveShareID::pseudoFilesystem;
    if (splitExportRootChildren_ && directoryShare == DriveShareID::exportRoot)
        return DriveShareID{child.rawValue};
    return ordinary ? directoryShare : DriveShareID::exportRoot;
}

// NFS4Target reserves this bit, so a store node that carries it is refused as a server fault
// before a share, handle or parent record is made from it.
DriveNodeID NFS4CompoundService::checkedNode(DriveNodeID node) const {
    if (node.rawValue & NFS4Target::sideFileBit)
        throw NFS4Error(NFS4Status::serverfault);
    return node;
}

// Needs no current handle, so a COMPOUND can begin with it.
Bytes NFS4CompoundService::putRootFileHandle(NFS4Operation op, XDRDecoder&, Context& context) {
    context.current = handleOf(NFS4Target::pseudoRoot(), DriveShareID::pseudoFilesystem);
    return nfs4OkResult(op);
}

Bytes NFS4CompoundService::putFileHandle(NFS4Operation op, XDRDecoder& d, Context& context) {
    ByteView bytes;
    try {
        bytes = d.opaque(NFS4Limits::fileHandleBytes);
    } catch (const XDRError& e) {
        // Only an overlong handle turns into badhandle; other decoding errors pass on as they are.
        if (e.kind() == XDRError::Kind::lengthExceedsMaximum)
            throw NFS4Error(NFS4Status::badhandle);
        throw;
    }
    const auto [node, share] = handles_->resolve(bytes);
    // The client's bytes are copied into the handle, because the view only borrows them. Resolving
    // comes first, so a handle that fails there leaves the current one in place.
    context.current =
        NFS4FileHandle{NFS4Target::fromPair(node, share), share, Bytes(bytes.begin(), bytes.end())};
    return nfs4OkResult(op);
}

Bytes NFS4CompoundService::getFileHandle(NFS4Operation op, XDRDecoder&, Context& context) {
    return getFileHandleResult(op, context.current);
}

Bytes NFS4CompoundService::saveFileHandle(NFS4Operation op, XDRDecoder&, Context& context) {
    return saveFileHandleResult(op, context.current, context.saved);
}

Bytes NFS4CompoundService::restoreFileHandle(NFS4Operation op, XDRDecoder&, Context& context) {
    return restoreFileHandleResult(op, context.current, context.saved);
}

// One call takes one step: pseudo root, export, volume, store root, then store entries. The
// current handle is assigned last in each case, so a failed step leaves it unchanged.
Bytes NFS4CompoundService::lookup(NFS4Operation op, XDRDecoder& d, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    const std::string name = decodeComponent(d);
    switch (current.target.kind) {
        case NFS4Target::Kind::appleDouble:
            throw NFS4Error(NFS4Status::notdir);
        case NFS4Target::Kind::pseudoRoot:
            if (name != pseudoExportName)
                throw NFS4Error(NFS4Status::noent);
            context.current = handleOf(NFS4Target::pseudoExport(), DriveShareID::pseudoFilesystem);
            return nfs4OkResult(op);
        case NFS4Target::Kind::pseudoExport:
            // This name is the secret, so the comparison must not show by its timing how much of a
            // guess matched; a plain == would not give that.
            if (!constantTimeEqualOverLonger(nameBytes(name), exportSecretComponent_))
                throw NFS4Error(NFS4Status::noent);
            context.current = handleOf(NFS4Target::pseudoVolume(), DriveShareID::pseudoFilesystem);
            return nfs4OkResult(op);
        case NFS4Target::Kind::pseudoVolume: {
            if (Bytes(name.begin(), name.end()) != volumeNameComponent_)
                throw NFS4Error(NFS4Status::noent);
            const DriveNodeID root = checkedNode(store_->root());
            NFS4FileHandle next = handleOf(NFS4Target::store(root), DriveShareID::exportRoot);
            // This record is what lets lookupParent climb from the store's root back into the
            // pseudo filesystem.
            rememberParent(root, DriveNodeID{pseudoVolumeNode}, DriveShareID::pseudoFilesystem);
            context.current = std::move(next);
            return nfs4OkResult(op);
        }
        case NFS4Target::Kind::store:
            break;
    }
    const DriveNodeID directory = current.target.node;
    // A side file is no entry of the store: its base name is looked up instead, and the handle
    // names the base's node with an appleDouble target.
    if (const auto base = NFS4AppleDouble::baseName(name)) {
        const DriveDirectoryEntry entry = store_->lookup(*base, directory);
        const DriveNodeID node = checkedNode(entry.id);
        // A side file exists only while its base has extended attributes.
        if (store_->listExtendedAttributes(node).empty())
            throw NFS4Error(NFS4Status::noent);
        context.current = handleOf(NFS4Target::appleDouble(node), childShare(current.share, node));
        return nfs4OkResult(op);
    }
    const DriveDirectoryEntry entry = store_->lookup(name, directory);
    const DriveNodeID node = checkedNode(entry.id);
    NFS4FileHandle next = handleOf(NFS4Target::store(node), childShare(current.share, node));
    // Clients ask LOOKUPP only of directories, so only theirs are worth a record.
    if (entry.attributes.kind == DriveNodeKind::directory)
        rememberParent(node, directory, current.share);
    context.current = std::move(next);
    return nfs4OkResult(op);
}

Bytes NFS4CompoundService::lookupParent(NFS4Operation op, XDRDecoder&, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    switch (current.target.kind) {
        case NFS4Target::Kind::appleDouble:
            throw NFS4Error(NFS4Status::notdir);
        case NFS4Target::Kind::pseudoRoot:
            throw NFS4Error(NFS4Status::noent);
        case NFS4Target::Kind::pseudoExport:
            context.current = handleOf(NFS4Target::pseudoRoot(), DriveShareID::pseudoFilesystem);
            return nfs4OkResult(op);
        case NFS4Target::Kind::pseudoVolume:
            context.current = handleOf(NFS4Target::pseudoExport(), DriveShareID::pseudoFilesystem);
            return nfs4OkResult(op);
        case NFS4Target::Kind::store:
            break;
    }
    const auto parent = parentOf(current.target.node);
    if (!parent)
        throw NFS4Error(NFS4Status::noent);
    // Must be tested before the return below, which would take the recorded pseudo node 2 for a
    // node of the store.
    if (parent->share == DriveShareID::pseudoFilesystem) {
        context.current = handleOf(NFS4Target::pseudoVolume(), DriveShareID::pseudoFilesystem);
        return nfs4OkResult(op);
    }
    // The share comes from the record, not from the child: with splitting on, child 57 has share
    // 57 but its parent is in exportRoot.
    context.current = handleOf(NFS4Target::store(checkedNode(parent->node)), parent->share);
    return nfs4OkResult(op);
}

Bytes NFS4CompoundService::securityInfo(NFS4Operation op, XDRDecoder& d, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    const std::string name = decodeComponent(d);
    bool known = true;
    switch (current.target.kind) {
        case NFS4Target::Kind::appleDouble:
            throw NFS4Error(NFS4Status::notdir);
        case NFS4Target::Kind::pseudoRoot:
            known = name == pseudoExportName;
            break;
        case NFS4Target::Kind::pseudoExport:
            known = constantTimeEqualOverLonger(nameBytes(name), exportSecretComponent_);
            break;
        case NFS4Target::Kind::pseudoVolume:
            known = Bytes(name.begin(), name.end()) == volumeNameComponent_;
            break;
        case NFS4Target::Kind::store:
            // The entry is dropped; the call matters for the error it throws when the name can't
            // be found.
            store_->lookup(name, current.target.node);
            break;
    }
    if (!known)
        throw NFS4Error(NFS4Status::noent);
    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::ok);
    // The length of the flavour list, which has one element.
    e.append(uint32_t{1});
    e.append(uint32_t{1});  // AUTH_SYS
    return e.take();
}

Bytes NFS4CompoundService::access(NFS4Operation op, XDRDecoder& d, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    const uint32_t requested = d.uint32();
    uint32_t supported = 0;
    switch (current.target.kind) {
        case NFS4Target::Kind::store:
            // Anything but a directory loses the lookup right: asked for read and lookup on a
            // regular file, both reply words say read alone.
            supported = store_->attributes(current.target.node).kind == DriveNodeKind::directory
                            ? NFS4Access::all
                            : NFS4Access::all & ~NFS4Access::lookup;
            break;
        case NFS4Target::Kind::appleDouble:
            supported = NFS4Access::read | NFS4Access::modify | NFS4Access::extend | NFS4Access::deleteEntry;
            break;
        // The three pseudo directories can be read and walked but not changed.
        default:
            supported = NFS4Access::read | NFS4Access::lookup | NFS4Access::execute;
            break;
    }
    // Supported names only the asked rights this server can judge, as other servers answer; a client
    // that takes supported != access as a refusal (libnfs) could otherwise open nothing.
    supported &= requested;
    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::ok);
    e.append(supported);
    e.append(supported);
    return e.take();
}

Bytes NFS4CompoundService::setClientID(NFS4Operation op, XDRDecoder& d, Context&) {
    const ByteView verifier = decodeVerifier(d);
    const ByteView ownerID = d.opaque(NFS4Limits::opaqueLimitBytes);
    // The callback is read only to stay aligned: this server never calls back.
    d.uint32();
    d.string(255);
    d.string(255);
    d.uint32();
    const auto registration = state_->setClientID(verifier, ownerID, nowMs_());
    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::ok);
    e.append(registration.clientID);
    // Written without a length, as a verifier has a fixed size; confirmClientID reads it back the
    // same way.
    e.appendRaw(registration.confirm);
    return e.take();
}

Bytes NFS4CompoundService::confirmClientID(NFS4Operation op, XDRDecoder& d, Context&) {
    const uint64_t clientID = d.uint64();
    const ByteView confirm = decodeVerifier(d);
    // Confirming can hand back opens to be released. If it throws, releaseOpens is not reached.
    releaseOpens(state_->confirmClientID(clientID, confirm, nowMs_()));
    return nfs4OkResult(op);
}

Bytes NFS4CompoundService::renew(NFS4Operation op, XDRDecoder& d, Context&) {
    // A refusal has to arrive as an exception, since the reply is otherwise always ok.
    state_->renew(d.uint64(), nowMs_());
    return nfs4OkResult(op);
}

}  // namespace ferrovel
