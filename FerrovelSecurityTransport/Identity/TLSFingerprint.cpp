/*
 * Encodes the small part of DER that keys and certificates need, computes the fingerprint of a
 * public key, and stores pinned peers. The encoders build on one another, and the fingerprint
 * hashes their SPKI output, so changing a single encoded byte would break existing pins. The base
 * store answers lookups by scanning load(), while the in-memory store overrides them to work
 * directly on its map under one lock.
 */
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"

#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

Bytes der::length(size_t n) {
    if (n < 128) return {static_cast<uint8_t>(n)};
    Bytes be;
    // Prepends the low byte each round, giving big-endian order: 300 becomes 0x82 0x01 0x2C.
    for (size_t v = n; v; v >>= 8) be.insert(be.begin(), static_cast<uint8_t>(v & 0xFF));
    be.insert(be.begin(), static_cast<uint8_t>(0x80 + be.size()));
    return be;
}

Bytes der::element(uint8_t tag, std::initializer_list<ByteView> children) {
    size_t total = 0;
    for (auto c : children) total += c.size();
    Bytes out{tag};
    auto len = length(total);
    out.insert(out.end(), len.begin(), len.end());
    for (auto c : children) out.insert(out.end(), c.begin(), c.end());
    return out;
}

Bytes der::integer(ByteView value) {
    Bytes v(value.begin(), value.end());
    // A leading zero is dropped only if the next byte is below 0x80, as it otherwise keeps the
    // number positive: 00 00 05 becomes 05, while 00 80 stays. Empty input encodes zero.
    size_t skip = 0;
    while (v.size() - skip >= 2 && v[skip] == 0x00 && v[skip + 1] < 0x80) ++skip;
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(skip));
    if (v.empty()) v.push_back(0x00);
    else if (v[0] >= 0x80) v.insert(v.begin(), 0x00);
    return element(0x02, {v});
}

Bytes SPKI::der(ByteView ecPoint) {
    static const Bytes algorithm = {0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                    0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    // A BIT STRING starts with its count of unused bits, zero for whole bytes.
    static const Bytes noUnusedBits = {0x00};
    Bytes bitString = der::element(0x03, {noUnusedBits, ecPoint});
    return der::element(0x30, {algorithm, bitString});
}

TLSFingerprint TLSFingerprint::ofSPKI(ByteView spki) {
    auto digest = platform::SHA256::hash(spki);
    return TLSFingerprint{Bytes(digest.begin(), digest.end())};
}

std::optional<PinnedPeer> PinStore::pinnedPeer(const std::string& machineID) {
    for (auto& peer : load())
        if (peer.machineID == machineID) return peer;
    return std::nullopt;
}

std::optional<std::string> PinStore::machineID(const TLSFingerprint& fingerprint) {
    for (auto& peer : load())
        if (peer.fingerprint == fingerprint) return peer.machineID;
    return std::nullopt;
}

// Reads back through the virtual lookup, so an override of pinnedPeer decides what counts as
// stored.
bool PinStore::addPersisting(const PinnedPeer& peer) {
    add(peer);
    auto back = pinnedPeer(peer.machineID);
    return back && *back == peer;
}

// Returns copies, in no particular order, that callers can use after the lock is released.
std::vector<PinnedPeer> InMemoryPinStore::load() {
    std::lock_guard lock(lock_);
    std::vector<PinnedPeer> out;
    for (auto& [_, peer] : peers_) out.push_back(peer);
    return out;
}

std::optional<PinnedPeer> InMemoryPinStore::pinnedPeer(const std::string& machineID) {
    std::lock_guard lock(lock_);
    auto it = peers_.find(machineID);
    if (it == peers_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> InMemoryPinStore::machineID(const TLSFingerprint& fingerprint) {
    std::lock_guard lock(lock_);
    for (auto& [_, peer] : peers_)
        if (peer.fingerprint == fingerprint) return peer.machineID;
    return std::nullopt;
}

void InMemoryPinStore::add(const PinnedPeer& peer) {
    std::lock_guard lock(lock_);
    peers_[peer.machineID] = peer;
}

// The lock is left to add(), because std::mutex cannot be locked twice by one thread.
bool InMemoryPinStore::addPersisting(const PinnedPeer& peer) {
    add(peer);
    return true;
}

// An unknown machine ID also reports removed, since the pin is absent either way.
PinRemoval InMemoryPinStore::remove(const std::string& machineID) {
    std::lock_guard lock(lock_);
    peers_.erase(machineID);
    return PinRemoval::removed;
}

}  // namespace ferrovel
