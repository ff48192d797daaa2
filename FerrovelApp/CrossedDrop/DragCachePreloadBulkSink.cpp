/*
 * Gathers a pushed value in memory, checks it and hands it to the representation cache. finish()
 * and fail() both mark the sink as settling, drop the transfer from the registry and end in
 * settle(), which lets one completion through. The two flags have separate locks, neither held
 * while the registry, the cache or the completion is called.
 */
#include "FerrovelApp/CrossedDrop/DragCachePreloadBulkSink.h"

#include <algorithm>
#include <utility>

#include "FerrovelApp/CrossedDrop/DragRepresentationProviderRegistry.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

DragCachePreloadBulkSink::DragCachePreloadBulkSink(
    std::shared_ptr<DragRepresentationProviderRegistry> registry, uint64_t transferID,
    DragRepresentationKey key, uint64_t expectedBytes, Bytes expectedDigest,
    std::function<void(bool stored)> completion)
    : registry_(std::move(registry)),
      transferID_(transferID),
      key_(key),
      expectedBytes_(expectedBytes),
      expectedDigest_(std::move(expectedDigest)),
      completion_(std::move(completion)) {}

void DragCachePreloadBulkSink::begin(uint64_t, uint64_t) {
    bytes_.clear();
}

void DragCachePreloadBulkSink::receive(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void DragCachePreloadBulkSink::finish(const Bytes& sha256) {
    setSettling();
    registry_->forgetPreload(transferID_);
    bool stored = false;
    // The digest sent at the end of the stream and the one computed below must both equal the
    // expected digest; the cheap tests come first, so a mismatch here costs no hashing.
    if (bytes_.size() == expectedBytes_ && sha256 == expectedDigest_) {
        const auto digest = platform::SHA256::hash(bytes_);
        if (std::equal(digest.begin(), digest.end(), expectedDigest_.begin(), expectedDigest_.end())) {
            try {
                registry_->cache()->store(HeldBytes::own(std::move(bytes_)), key_);
                stored = true;
            } catch (const DragRepresentationCacheError&) {
                stored = false;
            }
            // The move leaves bytes_ in an unspecified state, so it is reset whether or not the
            // store succeeded.
            bytes_ = Bytes();
        }
    }
    settle(stored);
}

void DragCachePreloadBulkSink::fail(const DragBulkReceiveFailure&) {
    setSettling();
    registry_->forgetPreload(transferID_);
    settle(false);
}

bool DragCachePreloadBulkSink::isSettling() const {
    std::lock_guard lock(settlingMutex_);
    return settling_;
}

bool DragCachePreloadBulkSink::isTerminal() const {
    std::lock_guard lock(terminalMutex_);
    return terminal_;
}

void DragCachePreloadBulkSink::setSettling() {
    std::lock_guard lock(settlingMutex_);
    settling_ = true;
}

void DragCachePreloadBulkSink::settle(bool stored) {
    {
        std::lock_guard lock(terminalMutex_);
        if (terminal_)
            return;
        // Set before the completion runs, so a second call, even from within it, returns early.
        terminal_ = true;
    }
    if (completion_)
        completion_(stored);
}

}  // namespace ferrovel
