/*
 * Presents the shares of several hosts as one file tree: a synthetic root, a folder for each
 * device, a folder for each share, and below that the host's own nodes. applyTopology replaces the
 * set of devices, while requests turn a client node ID into a NodeKind, find the share's remote
 * store and pass the call on with the host's own IDs. Entries that come back get client IDs, and
 * open files get client handles. All of this lives in state_ under mutex_, which is released
 * before a request goes to a host, so a slow host does not block the other callers.
 */
#include "FerrovelDrive/Client/CoordinatedDriveStore.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDrive/Client/DefaultDriveCapacity.h"
#include "FerrovelDrive/Support/SyntheticNodeID.h"
#include "FerrovelDrive/Wire/DriveStoreWireMapping.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace {

using Kind = DriveStoreError::Kind;
using Case = CoordinatedDriveStore::NodeKind::Case;

// Names order by the scalars of their composed form; text that is not UTF-8 by its bytes.
std::string orderKey(const std::string& name) {
    // An "e" with a combining accent and the single accented letter get the same key. Where no
    // composed form can be made, the name stands for itself.
    return UnicodeText::nfc(name).value_or(name);
}

// Names with equal keys are less in neither direction, so a stable sort leaves them in the order
// they had.
bool nameLess(const std::string& a, const std::string& b) {
    return UnicodeText::compareScalars(orderKey(a), orderKey(b)) < 0;
}

// Only the date varies, so a change of topology shows on a synthetic folder through its date
// alone.
DriveNodeAttributes syntheticAttributes(double modificationDate) {
    return DriveNodeAttributes{DriveNodeKind::directory, 0, 0.0, modificationDate, 0, 1};
}

std::string errorText(const std::exception& error) {
    return error.what();
}

}  // namespace

// All four fields take part, including those a kind does not use. A key for a lookup must
// therefore leave unused fields empty, just as the stored key did: a device has only its peer ID,
// a share its peer and share IDs.
size_t CoordinatedDriveStore::NodeKindHash::operator()(const NodeKind& kind) const noexcept {
    size_t h = std::hash<uint8_t>{}(static_cast<uint8_t>(kind.kind));
    h = h * 31 + std::hash<std::string>{}(kind.peerID);
    h = h * 31 + std::hash<UUID>{}(kind.shareID);
    return h * 31 + std::hash<uint64_t>{}(kind.node.rawValue);
}

std::shared_ptr<CoordinatedDriveStore> CoordinatedDriveStore::make(
    std::weak_ptr<DriveServingExecutor> closes) {
    // Without a clock the topology dates come from a counter.
    return make(std::move(closes), nullptr);
}

std::shared_ptr<CoordinatedDriveStore> CoordinatedDriveStore::make(std::weak_ptr<DriveServingExecutor> closes,
                                                                   std::shared_ptr<platform::Clock> clock) {
    return std::shared_ptr<CoordinatedDriveStore>(
        new CoordinatedDriveStore(randomSyntheticRootID(), std::move(closes), std::move(clock)));
}

CoordinatedDriveStore::CoordinatedDriveStore(uint64_t nodeIDBase, std::weak_ptr<DriveServingExecutor> closes,
                                             std::shared_ptr<platform::Clock> clock)
    : root_(DriveNodeID{nodeIDBase}), closes_(std::move(closes)), clock_(std::move(clock)) {
    // The base is itself the root's node ID, and the other identities are numbered from it.
    state_.nodeIDBase = nodeIDBase;
    const NodeKind rootKind{Case::syntheticRoot, {}, {}, {}};
    // The two maps are inverses of each other, and each identity must be entered in both.
    state_.nodeKinds.emplace(nodeIDBase, rootKind);
    state_.nodeIDsByKind.emplace(rootKind, nodeIDBase);
}

// MARK: topology

DriveNodeID CoordinatedDriveStore::identityLocked(const NodeKind& kind) {
    // The caller must hold mutex_. A kind that was seen before gets its old ID back, and nothing
    // here removes an identity, so a device that leaves and returns keeps the node IDs its clients
    // know.
    const auto found = state_.nodeIDsByKind.find(kind);
    if (found != state_.nodeIDsByKind.end())
        return DriveNodeID{found->second};
    const uint64_t id = state_.nodeIDBase + state_.nextSyntheticID;
    ++state_.nextSyntheticID;
    state_.nodeKinds.emplace(id, kind);
    state_.nodeIDsByKind.emplace(kind, id);
    return DriveNodeID{id};
}

void CoordinatedDriveStore::applyTopology(const DriveTopology& topology) {
    // The state changes under the lock; tracing and closing dropped handles follow once
    // replaceTopology has returned and released it.
    finishTopologyChange(replaceTopology(topology));
}

CoordinatedDriveStore::TopologyChange CoordinatedDriveStore::replaceTopology(const DriveTopology& topology) {
    TopologyChange change;
    // One lock spans the whole replacement, so no request sees the devices half rebuilt or a
    // handle whose share has already gone.
    std::lock_guard lock(mutex_);
    // Only the bindings are cleared. The identity maps stay, which is what keeps node IDs stable.
    state_.devices.clear();
    for (const auto& [peerID, peer] : topology) {  // ascending peer ID
        DeviceBinding device{
            peerID, peer.deviceDisplayName, identityLocked({Case::device, peerID, {}, {}}), {}};
        // Pointers into the caller's topology, which outlives this call, spare copying the
        // snapshots.
        std::vector<const DriveCoordinatorShareSnapshot*> shares;
        for (const auto& share : peer.shares)
            shares.push_back(&share);
        // The order decides only which new share gets the lower node ID, since the shares are then
        // stored by share ID.
        std::stable_sort(shares.begin(), shares.end(), [](const auto* a, const auto* b) {
            return nameLess(a->displayName, b->displayName);
        });
        for (const auto* share : shares) {
            // The ID must be given out here, because syntheticPage only looks IDs up and leaves
            // out a share that has none.
            identityLocked({Case::share, peerID, share->shareID, {}});
            device.shares[share->shareID] = ShareBinding{share->shareID, share->displayName, share->remote};
        }
        state_.devices[peerID] = std::move(device);
    }

    for (auto it = state_.handles.begin(); it != state_.handles.end();) {
        const HandleBinding& handle = it->second;
        bool covered = false;
        const auto device = state_.devices.find(handle.peerID);
        if (device != state_.devices.end()) {
            const auto share = device->second.shares.find(handle.shareID);
            // The share must still be served by the very same store object. If a host comes back
            // with a new one, its old handles are dropped although the share ID is unchanged.
            covered = share != device->second.shares.end() && share->second.remote == handle.remote;
        }
        if (covered) {
            ++it;
        } else {
            // Noted before the erase, which would destroy the binding. From here on the client's
            // handle number gives staleHandle.
            change.droppedHandles.emplace_back(handle.remote, handle.remoteHandle);
            it = state_.handles.erase(it);
        }
    }

    // The signature is the visible topology as text: peer "p1" named Desk with two shares reads
    // "p1|Desk|id1:Docs,id2:Music", and a semicolon parts the devices.
    std::string signature;
    size_t shareCount = 0;
    std::vector<std::string> items;
    for (const auto& [peerID, device] : state_.devices) {
        std::vector<std::pair<std::string, std::string>> shares;
        for (const auto& [shareID, share] : device.shares)
            shares.emplace_back(shareID.uuidString(), share.displayName);
        // Sorting by the ID's text fixes the order, so the same shares give the same signature
        // each time.
        std::sort(shares.begin(), shares.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string list;
        for (const auto& [id, name] : shares)
            list += (list.empty() ? "" : ",") + id + ":" + name;
        signature += (signature.empty() ? "" : ";") + peerID + "|" + device.displayName + "|" + list;
        shareCount += device.shares.size();
        items.push_back(device.displayName + ":" + std::to_string(device.shares.size()));
    }
    // A new store object behind the same names and IDs leaves the signature equal, so the folders'
    // date does not move for it.
    if (signature != state_.topologySignature) {
        state_.topologySignature = std::move(signature);
        ++state_.topologyStamp;
        // Each change a later date than the last, so that the folders' change attribute moves too.
        const double counted = static_cast<double>(state_.topologyStamp) / 1'000'000.0;
        // With a clock, the new date is made from the last one and the wall time. Without one, the
        // third change counts as 0.000003, and at least a millionth is added to the last date so
        // that it still rises.
        state_.topologyDate = clock_ ? driveDateAfter(state_.topologyDate, clock_->wallClockMs())
                                     : std::max(counted, state_.topologyDate + 0.000'001);
    }
    if (DebugTrace::isEnabled()) {
        std::sort(items.begin(), items.end(), nameLess);
        std::string joined;
        for (const auto& item : items)
            joined += (joined.empty() ? "" : " ") + item;
        // Two devices with one and two shares, freshly applied, give "rebuild devices=2 shares=3
        // [Desk:1 Laptop:2] identities=6 closedHandles=0", the sixth identity being the root. The
        // text is made here, while the state is locked, and logged later.
        change.trace = "rebuild devices=" + std::to_string(state_.devices.size()) +
                       " shares=" + std::to_string(shareCount) + " [" + joined +
                       "] identities=" + std::to_string(state_.nodeKinds.size()) +
                       " closedHandles=" + std::to_string(change.droppedHandles.size());
    }
    return change;
}

// Must be called without mutex_ held, as it logs and hands work to the executor.
void CoordinatedDriveStore::finishTopologyChange(TopologyChange change) {
    if (change.trace)
        DebugTrace::log("drive", *change.trace);
    // The executor is held weakly and may be gone; the remote closes are then skipped, and the
    // handles are already out of the state.
    const auto executor = closes_.lock();
    if (!executor)
        return;
    // Each task owns a reference to its remote store, which keeps the store alive until the close
    // has run even though the topology no longer holds it.
    for (auto& [remote, handle] : change.droppedHandles)
        executor->submit([remote = std::move(remote), handle] {
            try {
                remote->close(handle);
            } catch (const std::exception&) {
                // The host lets go of an unclosed handle with its channel; nothing waits on this.
            }
        });
}

void CoordinatedDriveStore::setOffline(bool offline) {
    std::lock_guard lock(mutex_);
    // Only the flag changes. Devices, identities and open handles stay, so clients can go on with
    // the same IDs and handles once it is cleared.
    state_.offline = offline;
}

// MARK: resolution

void CoordinatedDriveStore::checkOnline() const {
    // The lock ends with this call, so the answer holds for that moment only; the steps that
    // follow take the lock again and look for themselves.
    std::lock_guard lock(mutex_);
    if (state_.offline)
        throw DriveStoreError(Kind::offline);
}

// Returns a copy, since the map may change once the lock is released. The ID of a node whose
// device has left is still found here; it is targetOf that then refuses it.
CoordinatedDriveStore::NodeKind CoordinatedDriveStore::kindOf(DriveNodeID node) const {
    std::lock_guard lock(mutex_);
    const auto found = state_.nodeKinds.find(node.rawValue);
    if (found == state_.nodeKinds.end())
        throw DriveStoreError(Kind::notFound);
    return found->second;
}

// For shares and the nodes inside them; the callers deal with the synthetic levels first. The
// copied pointer keeps the remote store alive through the call, even if a new topology drops the
// share meanwhile.
CoordinatedDriveStore::Target CoordinatedDriveStore::targetOf(const NodeKind& kind) const {
    std::shared_ptr<RemoteDriveStore> remote;
    {
        std::lock_guard lock(mutex_);
        const auto device = state_.devices.find(kind.peerID);
        if (device != state_.devices.end()) {
            const auto share = device->second.shares.find(kind.shareID);
            if (share != device->second.shares.end())
                remote = share->second.remote;
        }
    }
    // The node is known but nobody serves it now, so the answer is offline and not notFound.
    if (!remote)
        throw DriveStoreError(Kind::offline);
    // A share's folder has an ID only on the client side, so the host is asked about its own root.
    // For a node inside the share, the kind already carries the host's ID.
    const DriveNodeID node = kind.kind == Case::share ? remote->root() : kind.node;
    return Target{kind.peerID, kind.shareID, std::move(remote), node};
}

// Call it after the host has answered and without mutex_ held, as it takes the lock itself. The
// key includes peer and share, so equal node numbers from two hosts get different client IDs.
DriveDirectoryEntry CoordinatedDriveStore::mapped(const Target& target, DriveDirectoryEntry entry) {
    std::lock_guard lock(mutex_);
    entry.id = identityLocked({Case::remote, target.peerID, target.shareID, entry.id});
    return entry;
}

DriveNodeAttributes CoordinatedDriveStore::stampedAttributes() const {
    std::lock_guard lock(mutex_);
    return syntheticAttributes(state_.topologyDate);
}

// The copy shares ownership of the remote store, so a read or write under way can finish although
// the topology has dropped the handle.
std::optional<CoordinatedDriveStore::HandleBinding> CoordinatedDriveStore::binding(
    DriveHandleID handle) const {
    std::lock_guard lock(mutex_);
    const auto found = state_.handles.find(handle.rawValue);
    if (found == state_.handles.end())
        return std::nullopt;
    return found->second;
}

namespace {
// A share's folder is not counted here: its content, and when the host answers its attributes,
// come from the host.
bool isSynthetic(const CoordinatedDriveStore::NodeKind& kind) {
    return kind.kind == Case::syntheticRoot || kind.kind == Case::device;
}
}  // namespace

// MARK: the synthetic levels

DriveDirectoryPage CoordinatedDriveStore::syntheticPage(const NodeKind& kind,
                                                        std::optional<DriveDirectoryCursor> after,
                                                        int64_t limit) const {
    // Refused before the casts below, which would turn a negative limit into a huge count.
    if (limit < 0)
        throw DriveStoreError(Kind::invalidName);
    // Names and IDs are copied under the lock, so that the sorting can be done without it.
    std::vector<std::pair<DriveNodeID, std::string>> items;
    double date = 0;
    {
        std::lock_guard lock(mutex_);
        date = state_.topologyDate;
        if (kind.kind == Case::syntheticRoot) {
            for (const auto& [peerID, device] : state_.devices)
                items.emplace_back(device.deviceNodeID, device.displayName);
        } else {
            // A device that has left gives an empty page, not an error.
            const auto device = state_.devices.find(kind.peerID);
            if (device != state_.devices.end())
                for (const auto& [shareID, share] : device->second.shares) {
                    // A const method cannot give out new IDs, so this relies on replaceTopology
                    // having done so.
                    const auto id = state_.nodeIDsByKind.find({Case::share, kind.peerID, shareID, {}});
                    if (id != state_.nodeIDsByKind.end())
                        items.emplace_back(DriveNodeID{id->second}, share.displayName);
                }
        }
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return nameLess(a.second, b.second); });
    size_t start = 0;
    if (after) {
        const auto found = std::find_if(items.begin(), items.end(), [&](const auto& item) {
            return item.first.rawValue == after->rawValue;
        });
        // The cursor is the ID of the last entry given, and the page goes on after its place in
        // the present order. If that entry has gone, the start is the end of the list and the
        // listing stops with an empty page.
        start = found == items.end() ? items.size() : static_cast<size_t>(found - items.begin()) + 1;
    }
    DriveDirectoryPage page;
    // With five items, a cursor on the second and a limit of 10, start is 2 and end is 5.
    const size_t end =
        start + static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(items.size() - start)));
    for (size_t i = start; i < end; ++i)
        page.entries.push_back(
            DriveDirectoryEntry{items[i].first, items[i].second, syntheticAttributes(date)});
    // A limit of 0 gives neither entries nor a cursor, even when items remain; there is then no
    // last entry to take an ID from.
    if (!page.entries.empty() && end < items.size())
        page.nextCursor = DriveDirectoryCursor{page.entries.back().id.rawValue};
    return page;
}

// MARK: requirements

DriveCapacity CoordinatedDriveStore::capacity() {
    checkOnline();
    {
        std::lock_guard lock(mutex_);
        // Both loops return in their first pass: the figures are those of the first share found,
        // not a sum over the shares. Devices without shares are passed over, and with no share at
        // all the default is given.
        for (const auto& [peerID, device] : state_.devices)
            for (const auto& [shareID, share] : device.shares) {
                const DriveCapacityWire& c = share.remote->share().capacity;
                return DriveCapacity{c.totalBytes, c.freeBytes,        c.totalFiles,
                                     c.freeFiles,  c.maximumReadBytes, c.maximumWriteBytes};
            }
    }
    return defaultDriveCapacity();
}

DriveNodeAttributes CoordinatedDriveStore::attributes(DriveNodeID node) {
    checkOnline();
    const NodeKind kind = kindOf(node);
    if (isSynthetic(kind))
        return stampedAttributes();
    const Target target = targetOf(kind);
    if (kind.kind == Case::remote)
        return target.remote->attributes(target.node);
    // If the host fails to answer for a share's root, the folder still gets synthetic attributes
    // and stays visible. A share that is no longer served has already thrown offline above,
    // outside this block.
    try {
        return target.remote->attributes(target.node);
    } catch (const std::exception& error) {
        DebugTrace::log("drive", [&] {
            return "share-root attrs fell back to synthetic peer=" + kind.peerID +
                   " share=" + kind.shareID.uuidString() + " error=" + errorText(error);
        });
    }
    return stampedAttributes();
}

DriveNodeAttributes CoordinatedDriveStore::setAttributes(const DriveAttributeUpdate& update,
                                                         DriveNodeID node) {
    checkOnline();
    const NodeKind kind = kindOf(node);
    // A share's root is the host's shared folder: it takes dates as the folders inside it do.
    if (kind.kind != Case::remote && kind.kind != Case::share)
        throw DriveStoreError(Kind::readOnly);
    const Target target = targetOf(kind);
    return target.remote->setAttributes(update, target.node);
}

DriveDirectoryEntry CoordinatedDriveStore::lookup(std::string_view name, DriveNodeID directory) {
    checkOnline();
    const NodeKind kind = kindOf(directory);
    // Synthetic folders are searched through the same pages a listing gives. The page limit bounds
    // the search, so a name beyond it is reported as notFound. Names are compared by canonical
    // equivalence, so either spelling of an accented letter matches.
    if (isSynthetic(kind)) {
        std::optional<DriveDirectoryCursor> cursor;
        for (size_t pages = 0; pages < lookupPageLimit; ++pages) {
            DriveDirectoryPage page = enumerate(directory, cursor, lookupPageSize);
            for (auto& entry : page.entries)
                if (UnicodeText::canonicallyEqual(entry.name, name))
                    return std::move(entry);
            if (!page.nextCursor)
                break;
            cursor = page.nextCursor;
        }
        throw DriveStoreError(Kind::notFound);
    }
    const Target target = targetOf(kind);
    return mapped(target, target.remote->lookup(name, target.node));
}

DriveDirectoryPage CoordinatedDriveStore::enumerate(DriveNodeID directory,
                                                    std::optional<DriveDirectoryCursor> after,
                                                    int64_t limit) {
    checkOnline();
    const NodeKind kind = kindOf(directory);
    if (isSynthetic(kind))
        return syntheticPage(kind, after, limit);
    const Target target = targetOf(kind);
    // The cursor belongs to the host and passes through unchanged in both directions; only the
    // entry IDs are translated.
    DriveDirectoryPage page = target.remote->enumerate(target.node, after, limit);
    // Taken after the host has answered, and once for the whole page instead of through mapped for
    // each entry.
    std::lock_guard lock(mutex_);
    for (auto& entry : page.entries)
        entry.id = identityLocked({Case::remote, target.peerID, target.shareID, entry.id});
    return page;
}

DriveHandleID CoordinatedDriveStore::open(DriveNodeID node, DriveOpenMode mode) {
    checkOnline();
    const NodeKind kind = kindOf(node);
    // The kinds turned away here, root, device and share, are all folders.
    if (kind.kind != Case::remote)
        throw DriveStoreError(Kind::isDirectory);
    const Target target = targetOf(kind);
    const DriveHandleID remoteHandle = target.remote->open(target.node, mode);
    std::lock_guard lock(mutex_);
    // Clients get numbers of this store's own, because two hosts may hand out the same handle
    // number.
    const uint64_t client = state_.nextClientHandle++;
    state_.handles.emplace(client, HandleBinding{target.peerID, target.shareID, target.remote, remoteHandle});
    return DriveHandleID{client};
}

void CoordinatedDriveStore::close(DriveHandleID handle) {
    checkOnline();
    // The binding leaves the table before the host is called. A second close of the same handle
    // gets staleHandle, and the handle is gone for the client even if the host's close throws.
    std::optional<HandleBinding> removed;
    {
        std::lock_guard lock(mutex_);
        const auto found = state_.handles.find(handle.rawValue);
        if (found == state_.handles.end())
            throw DriveStoreError(Kind::staleHandle);
        removed = std::move(found->second);
        state_.handles.erase(found);
    }
    // Outside the lock, so waiting for the host holds up nobody else.
    removed->remote->close(removed->remoteHandle);
}

Bytes CoordinatedDriveStore::read(DriveHandleID handle, uint64_t offset, int64_t length) {
    checkOnline();
    // The handle alone leads to the remote store that opened it; neither the node ID nor the
    // present topology is consulted.
    const auto bound = binding(handle);
    if (!bound)
        throw DriveStoreError(Kind::staleHandle);
    return bound->remote->read(bound->remoteHandle, offset, length);
}

int64_t CoordinatedDriveStore::write(DriveHandleID handle, uint64_t offset, ByteView data) {
    checkOnline();
    const auto bound = binding(handle);
    if (!bound)
        throw DriveStoreError(Kind::staleHandle);
    return bound->remote->write(bound->remoteHandle, offset, data);
}

DriveDirectoryEntry CoordinatedDriveStore::createFile(std::string_view name, DriveNodeID directory) {
    checkOnline();
    const NodeKind kind = kindOf(directory);
    // Devices and shares come from the topology alone, so nothing can be created beside them.
    // Inside a share's own folder it is allowed, and targetOf then names the host's root.
    if (isSynthetic(kind))
        throw DriveStoreError(Kind::readOnly);
    const Target target = targetOf(kind);
    return mapped(target, target.remote->createFile(name, target.node));
}

DriveDirectoryEntry CoordinatedDriveStore::createDirectory(std::string_view name, DriveNodeID directory) {
    checkOnline();
    const NodeKind kind = kindOf(directory);
    if (isSynthetic(kind))
        throw DriveStoreError(Kind::readOnly);
    const Target target = targetOf(kind);
    return mapped(target, target.remote->createDirectory(name, target.node));
}

void CoordinatedDriveStore::remove(std::string_view name, DriveNodeID directory) {
    checkOnline();
    const NodeKind kind = kindOf(directory);
    if (isSynthetic(kind))
        throw DriveStoreError(Kind::readOnly);
    const Target target = targetOf(kind);
    // The removed node's client ID stays in the maps, so a later use of it still reaches the host,
    // which has to answer for it.
    target.remote->remove(name, target.node);
}

void CoordinatedDriveStore::rename(DriveNodeID sourceDirectory, std::string_view sourceName,
                                   DriveNodeID destinationDirectory, std::string_view destinationName) {
    checkOnline();
    const NodeKind source = kindOf(sourceDirectory);
    if (isSynthetic(source))
        throw DriveStoreError(Kind::readOnly);
    const NodeKind destination = kindOf(destinationDirectory);
    if (isSynthetic(destination))
        throw DriveStoreError(Kind::readOnly);
    // One request goes to one host and names one share, so both folders must lie in the same share
    // of the same peer. Moving between two shares of one device is refused too.
    if (source.peerID != destination.peerID || source.shareID != destination.shareID)
        throw DriveStoreError(Kind::crossDevice);
    const Target from = targetOf(source);
    const Target to = targetOf(destination);
    // The reference stays valid because from holds the store until the method ends.
    const RemoteDriveStore& remote = *from.remote;
    // The folders are named by the host's node IDs, not the client's, and the operation gets a
    // fresh ID from the store's multiplexer.
    const DriveRenameRequest request{remote.multiplexer()->mintOperationID(),
                                     remote.share().shareID,
                                     from.node.rawValue,
                                     std::string(sourceName),
                                     to.node.rawValue,
                                     std::string(destinationName)};
    const DriveMessage reply = from.remote->send(DriveMessage(request), false).reply;
    // Success carries nothing to translate: the client IDs of both folders stay as they are.
    if (reply.as<DriveRenameResult>())
        return;
    // An error code without a matching store error becomes unsupported, as does a reply of any
    // other type below.
    if (const auto* error = reply.as<DriveError>())
        throw DriveStoreWireMapping::storeError(error->code).value_or(DriveStoreError(Kind::unsupported));
    throw DriveStoreError(Kind::unsupported);
}

std::vector<std::string> CoordinatedDriveStore::listExtendedAttributes(DriveNodeID node) {
    checkOnline();
    const NodeKind kind = kindOf(node);
    // Above the host's nodes the list is empty rather than an error, which agrees with
    // extendedAttribute giving notFound for any name there. Setting or removing one gives
    // readOnly.
    if (kind.kind != Case::remote)
        return {};
    const Target target = targetOf(kind);
    return target.remote->listExtendedAttributes(target.node);
}

Bytes CoordinatedDriveStore::extendedAttribute(std::string_view name, DriveNodeID node) {
    checkOnline();
    const NodeKind kind = kindOf(node);
    if (kind.kind != Case::remote)
        throw DriveStoreError(Kind::notFound);
    const Target target = targetOf(kind);
    return target.remote->extendedAttribute(name, target.node);
}

void CoordinatedDriveStore::setExtendedAttribute(std::string_view name, ByteView data, DriveNodeID node) {
    checkOnline();
    const NodeKind kind = kindOf(node);
    if (kind.kind != Case::remote)
        throw DriveStoreError(Kind::readOnly);
    const Target target = targetOf(kind);
    target.remote->setExtendedAttribute(name, data, target.node);
}

void CoordinatedDriveStore::removeExtendedAttribute(std::string_view name, DriveNodeID node) {
    checkOnline();
    const NodeKind kind = kindOf(node);
    if (kind.kind != Case::remote)
        throw DriveStoreError(Kind::readOnly);
    const Target target = targetOf(kind);
    target.remote->removeExtendedAttribute(name, target.node);
}

// Locks are refused outright: neither the handle nor the offline flag is looked at, so the answer
// is unsupported even while offline.
void CoordinatedDriveStore::lock(DriveHandleID, DriveLockOwner, uint64_t, uint64_t, bool) {
    throw DriveStoreError(Kind::unsupported);
}

void CoordinatedDriveStore::unlock(DriveHandleID, DriveLockOwner, uint64_t, uint64_t) {
    throw DriveStoreError(Kind::unsupported);
}

}  // namespace ferrovel
