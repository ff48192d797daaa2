// READ, WRITE and COMMIT of store files through their opens, and of side files through staged images.
#include <algorithm>
#include <tuple>
#include <utility>

#include "FerrovelDriveLegacySpike/Compound/NFS4CompoundResults.h"
#include "FerrovelDriveLegacySpike/XDR/XDRError.h"

namespace ferrovel {

namespace {

constexpr int64_t replyReserveBytes = 256;

bool reachesEnd(uint64_t offset, uint64_t count, uint64_t size) {
    return offset + count < offset || offset + count >= size;
}

void closeIgnoringErrors(DriveStore& store, DriveHandleID handle) {
    try {
        store.close(handle);
    } catch (const std::exception&) {
    }
}

uint64_t heldSize(const std::vector<HeldBytes>& data) {
    uint64_t size = 0;
    for (const HeldBytes& part : data)
        size += part.size();
    return size;
}

// Cuts the held bytes down to their first `length`.
void keepFirst(std::vector<HeldBytes>& data, uint64_t length) {
    uint64_t kept = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (kept + data[i].size() >= length) {
            data[i].view = data[i].view.first(static_cast<size_t>(length - kept));
            data.resize(data[i].empty() ? i : i + 1);
            return;
        }
        kept += data[i].size();
    }
}

// A store file's bytes from offset and whether they reach its end. Where the store can read one byte
// more than asked, that byte says so and the file's size is not asked for (a second request to the
// host per READ); a read of the store's largest size asks for the size as before.
std::pair<std::vector<HeldBytes>, bool> readToEnd(DriveStore& store, DriveHandleID handle, DriveNodeID node,
                                                  uint64_t offset, int64_t length) {
    const uint64_t largest = store.capacity().maximumReadBytes;
    if (largest > static_cast<uint64_t>(length)) {
        std::vector<HeldBytes> data = store.readHeld(handle, offset, length + 1);
        const bool beyond = heldSize(data) > static_cast<uint64_t>(length);
        if (beyond)
            keepFirst(data, static_cast<uint64_t>(length));
        return {std::move(data), !beyond};
    }
    std::vector<HeldBytes> data = store.readHeld(handle, offset, length);
    const uint64_t read = heldSize(data);
    uint64_t size = 0;
    try {
        size = store.attributes(node).size;
    } catch (const DriveStoreError& error) {
        // An open file whose name went (replaced by a rename, or removed) still reads through its
        // handle; its end is where a read comes back short.
        if (error.kind() != DriveStoreError::Kind::notFound)
            throw;
        size = length > 0 && read < static_cast<uint64_t>(length) ? offset + read : UINT64_MAX;
    }
    return {std::move(data), reachesEnd(offset, read, size)};
}

}  // namespace

int64_t NFS4CompoundService::stageAppleDoubleWrite(DriveNodeID base, const NFS4StateID& stateID,
                                                   uint64_t offset, ByteView data) {
    std::optional<Bytes> image;  // the base's image, read outside the lock when the buffer needs it
    for (;;) {
        {
            std::lock_guard lock(stagingMutex_);
            // The stateid first, then the range.
            const auto snapshot = state_->openSnapshot(stateID, false);
            if (offset >= (1ull << 63) ||
                offset + data.size() > static_cast<uint64_t>(NFS4Limits::appleDoubleBytes))
                throw NFS4Error(NFS4Status::fbig);
            const auto declared = state_->declaredSideFileLength(base);
            std::optional<Bytes> buffer = snapshot.appleDoubleBuffer;
            if (!buffer && !declared && offset == 0)
                buffer = Bytes{};
            if (!buffer && image) {
                buffer = *image;
                if (declared)
                    buffer->resize(static_cast<size_t>(*declared), 0);
            }
            if (buffer) {
                if (buffer->size() < offset + data.size())
                    buffer->resize(offset + data.size(), 0);
                std::copy(data.begin(), data.end(), buffer->begin() + static_cast<std::ptrdiff_t>(offset));
                state_->setAppleDoubleBuffer(std::move(*buffer), stateID);
                return static_cast<int64_t>(data.size());
            }
        }
        image = appleDoubleImage(base);
    }
}

Bytes NFS4CompoundService::read(NFS4Operation op, XDRDecoder& d, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    const NFS4StateID stateID = nfs4DecodeStateID(d);
    const uint64_t offset = d.uint64();
    const uint32_t count = d.uint32();
    const int64_t room = NFS4Limits::replyBytes - context.replyBytes;
    if (room < replyReserveBytes)
        throw NFS4Error(NFS4Status::resource);
    const int64_t length = std::min<int64_t>({count, NFS4Limits::readBytes, room - replyReserveBytes});
    if (length <= 0)
        throw NFS4Error(NFS4Status::resource);

    std::vector<HeldBytes> data;
    uint64_t dataBytes = 0;
    bool eof = false;
    switch (current.target.kind) {
        case NFS4Target::Kind::store: {
            const DriveNodeID node = current.target.node;
            const auto snapshot = state_->openSnapshot(stateID, true);
            if (!snapshot.isAnonymous && snapshot.node != node)
                throw NFS4Error(NFS4Status::badStateID);
            // The store lends its bytes: the reply holds them, unchanged by later writes, until sent.
            if (snapshot.driveHandle) {
                std::tie(data, eof) =
                    readToEnd(*store_, *snapshot.driveHandle, snapshot.node, offset, length);
            } else {
                const DriveHandleID handle = store_->open(node, DriveOpenMode::read());
                try {
                    std::tie(data, eof) = readToEnd(*store_, handle, node, offset, length);
                } catch (...) {
                    closeIgnoringErrors(*store_, handle);
                    throw;
                }
                closeIgnoringErrors(*store_, handle);
            }
            dataBytes = heldSize(data);
            break;
        }
        case NFS4Target::Kind::appleDouble: {
            std::optional<Bytes> staged;
            try {
                staged = state_->openSnapshot(stateID, false).appleDoubleBuffer;
            } catch (const NFS4Error&) {
                // Without a usable open the side file reads as the base's current attributes.
            }
            const Bytes image = staged ? *staged : appleDoubleImage(current.target.node);
            if (offset < image.size() && offset < (1ull << 63)) {
                const ByteView part = byteRange(image, static_cast<int64_t>(offset), length);
                dataBytes = part.size();
                if (!part.empty())
                    data.push_back(HeldBytes::own(Bytes(part.begin(), part.end())));
            }
            eof = reachesEnd(offset, dataBytes, image.size());
            break;
        }
        default:
            throw NFS4Error(NFS4Status::isdir);
    }
    // The result ends with the data's length word; the data and its padding follow in the reply
    // from the buffer the store filled.
    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::ok);
    appendBool(e, eof);
    e.append(static_cast<uint32_t>(dataBytes));
    context.trailingOpaque = std::move(data);
    return e.take();
}

Bytes NFS4CompoundService::write(NFS4Operation op, XDRDecoder& d, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    const NFS4StateID stateID = nfs4DecodeStateID(d);
    const uint64_t offset = d.uint64();
    if (d.uint32() > static_cast<uint32_t>(NFS4StableHow::fileSync))
        throw NFS4Error(NFS4Status::inval);
    ByteView data;
    try {
        data = d.opaque(NFS4Limits::writeBytes);
    } catch (const XDRError& e) {
        if (e.kind() == XDRError::Kind::lengthExceedsMaximum)
            throw NFS4Error(NFS4Status::fbig);
        throw;
    }
    // Data that is most of its call is handed over held: a store that keeps it may then hold the
    // call's buffer rather than copy it, and what else that buffer holds stays small beside it.
    const HeldBytes held{context.callHolder && data.size() * 2 >= context.callBytes ? context.callHolder
                                                                                       : nullptr,
                         data};
    int64_t written = 0;
    switch (current.target.kind) {
        case NFS4Target::Kind::store: {
            const DriveNodeID node = current.target.node;
            const auto snapshot = state_->openSnapshot(stateID, true);
            if (!snapshot.isAnonymous && snapshot.node != node)
                throw NFS4Error(NFS4Status::badStateID);
            if (!snapshot.driveHandle) {
                const DriveHandleID handle = store_->open(node, DriveOpenMode::readWrite());
                try {
                    written = held.holder ? store_->writeHeld(handle, offset, held)
                                          : store_->write(handle, offset, data);
                } catch (...) {
                    closeIgnoringErrors(*store_, handle);
                    throw;
                }
                closeIgnoringErrors(*store_, handle);
            } else {
                if (!(snapshot.shareAccess & NFS4Open::shareAccessWrite))
                    throw NFS4Error(NFS4Status::openmode);
                written = held.holder ? store_->writeHeld(*snapshot.driveHandle, offset, held)
                                      : store_->write(*snapshot.driveHandle, offset, data);
            }
            break;
        }
        case NFS4Target::Kind::appleDouble:
            written = stageAppleDoubleWrite(current.target.node, stateID, offset, data);
            break;
        default:
            throw NFS4Error(NFS4Status::isdir);
    }
    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::ok);
    e.append(static_cast<uint32_t>(std::clamp<int64_t>(written, 0, 0xFFFF'FFFFll)));
    e.append(static_cast<uint32_t>(NFS4StableHow::fileSync));  // every write is stable when answered
    e.appendRaw(writeVerifier_);
    return e.take();
}

Bytes NFS4CompoundService::commit(NFS4Operation op, XDRDecoder& d, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    d.uint64();
    d.uint32();
    if (current.target.kind == NFS4Target::Kind::appleDouble) {
        const auto staged = state_->stagedAppleDouble(current.target.node);
        if (staged && !staged->empty()) {
            std::optional<NFS4AppleDouble::Parsed> image;
            try {
                image = NFS4AppleDouble::parse(*staged);
            } catch (const NFS4AppleDoubleError&) {
                // Only a complete image is applied; a partial one waits for the rest or for CLOSE.
            }
            if (image)
                applyAppleDoubleAttributes(*image, current.target.node);
        }
    }
    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::ok);
    e.appendRaw(writeVerifier_);
    return e.take();
}

}  // namespace ferrovel
