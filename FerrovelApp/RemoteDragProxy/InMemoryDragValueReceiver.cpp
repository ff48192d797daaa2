#include "FerrovelApp/RemoteDragProxy/InMemoryDragValueReceiver.h"

#include <algorithm>

#include "FerrovelApp/CrossedDrop/DragAtomicFileWriteError.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

void InMemoryDragValueReceiver::begin(uint64_t expectedBytes) {
    std::lock_guard lock(mutex_);
    state_.bytes.clear();
    state_.expectedBytes = expectedBytes;
    state_.promoted = false;
}

uint64_t InMemoryDragValueReceiver::receive(ByteView chunk) {
    std::lock_guard lock(mutex_);
    state_.bytes.insert(state_.bytes.end(), chunk.begin(), chunk.end());
    return chunk.size();
}

void InMemoryDragValueReceiver::finish(ByteView sha256) {
    std::lock_guard lock(mutex_);
    const uint64_t received = state_.bytes.size();
    if (received == state_.expectedBytes) {
        const auto digest = platform::SHA256::hash(state_.bytes);
        if (sha256.size() == digest.size() && std::equal(digest.begin(), digest.end(), sha256.begin())) {
            state_.promoted = true;
            return;
        }
    }
    state_.bytes.clear();
    state_.promoted = false;
    if (received != state_.expectedBytes)
        throw DragAtomicFileWriteError::lengthMismatch(state_.expectedBytes, received);
    throw DragAtomicFileWriteError(DragAtomicFileWriteError::Kind::digestMismatch);
}

void InMemoryDragValueReceiver::abort() {
    std::lock_guard lock(mutex_);
    state_.bytes.clear();
    state_.promoted = false;
}

bool InMemoryDragValueReceiver::isComplete() const {
    std::lock_guard lock(mutex_);
    return state_.promoted;
}

Bytes InMemoryDragValueReceiver::bytes() const {
    std::lock_guard lock(mutex_);
    return state_.bytes;
}

}  // namespace ferrovel
