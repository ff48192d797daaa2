/*
 * Gathers one announced value in memory between a begin and a finish, and marks it complete only
 * if its length and SHA-256 both match. The running bytes, the announced length and the promoted
 * flag sit in one state that every method reads or changes under the same mutex. The size cap is
 * checked at begin against the announcement and again at each chunk, since a sender may deliver
 * more than it announced.
 */
#include "FerrovelApp/RemoteDragProxy/InMemoryDragValueReceiver.h"

#include <algorithm>
#include <cstdint>

#include "FerrovelApp/CrossedDrop/DragAtomicFileWriteError.h"
#include "FerrovelApp/CrossedDrop/DragRepresentationCache.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace {
constexpr auto valueCap = static_cast<uint64_t>(DragRepresentationCache::maximumValueBytes);
}

void InMemoryDragValueReceiver::begin(uint64_t expectedBytes) {
    std::lock_guard lock(mutex_);
    state_.bytes = Bytes();
    state_.expectedBytes = expectedBytes;
    state_.promoted = false;
    // The state is reset before this check, so a refused announcement still leaves no bytes of an
    // earlier value behind. The size is clamped before the signed cast: 2^64 - 1 would otherwise
    // be reported as -1.
    if (expectedBytes > valueCap)
        throw DragRepresentationCacheError::representationTooLarge(
            static_cast<int64_t>(std::min<uint64_t>(expectedBytes, INT64_MAX)),
            DragRepresentationCache::maximumValueBytes);
}

uint64_t InMemoryDragValueReceiver::receive(ByteView chunk) {
    std::lock_guard lock(mutex_);
    const uint64_t total = state_.bytes.size() + chunk.size();
    if (total > valueCap) {
        state_.bytes = Bytes();
        throw DragRepresentationCacheError::representationTooLarge(
            static_cast<int64_t>(total), DragRepresentationCache::maximumValueBytes);
    }
    state_.bytes.insert(state_.bytes.end(), chunk.begin(), chunk.end());
    return chunk.size();
}

void InMemoryDragValueReceiver::finish(ByteView sha256) {
    std::lock_guard lock(mutex_);
    // The count is taken before the bytes are cleared because the error below needs it. With 10
    // bytes announced and 7 received, no digest is computed and the error is lengthMismatch(10,
    // 7).
    const uint64_t received = state_.bytes.size();
    if (received == state_.expectedBytes) {
        const auto digest = platform::SHA256::hash(state_.bytes);
        // The size test must come first: std::equal reads as many bytes from sha256 as the digest
        // has.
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
