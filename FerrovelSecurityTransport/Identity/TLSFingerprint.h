#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// The DER building blocks shared by the SubjectPublicKeyInfo and the certificate builder.
namespace der {
// A definite length: one byte below 128, else 0x80 + n and n big-endian bytes without leading zeros.
Bytes length(size_t n);
// tag, the length of the concatenated children, the children.
Bytes element(uint8_t tag, std::initializer_list<ByteView> children);
// INTEGER from big-endian unsigned bytes (minimal, with a 0x00 in front of a high first byte).
Bytes integer(ByteView unsignedBigEndian);
}  // namespace der

// The DER SubjectPublicKeyInfo of a P-256 public key.
namespace SPKI {
// Wraps the raw point (04 || X || Y) as an id-ecPublicKey / prime256v1 SPKI; the point is not checked.
Bytes der(ByteView ecPoint);
}  // namespace SPKI

// The SHA-256 of a key's DER SubjectPublicKeyInfo: the key under which a peer is pinned.
struct TLSFingerprint {
    Bytes bytes;
    bool operator==(const TLSFingerprint&) const = default;
    static TLSFingerprint ofSPKI(ByteView spki);
};

// One paired Mac as remembered.
struct PinnedPeer {
    std::string machineID;
    TLSFingerprint fingerprint;
    std::string deviceName;
    bool operator==(const PinnedPeer&) const = default;
};

// What removing a pin achieved.
enum class PinRemoval {
    removed,               // gone from the store
    removedPendingDelete,  // the store could not delete it yet but records the removal and retries at load
    failed,                // not gone for good: the pin would come back at the next load
};

// A store of pinned peers, one per machine ID.
class PinStore {
public:
    virtual ~PinStore() = default;
    virtual std::vector<PinnedPeer> load() = 0;
    // Default: the first loaded peer with the machine ID.
    virtual std::optional<PinnedPeer> pinnedPeer(const std::string& machineID);
    // Default: the machine ID of the first loaded peer pinned with the fingerprint.
    virtual std::optional<std::string> machineID(const TLSFingerprint& fingerprint);
    virtual void add(const PinnedPeer& peer) = 0;
    // Default: add, then true only when the same peer reads back.
    virtual bool addPersisting(const PinnedPeer& peer);
    virtual PinRemoval remove(const std::string& machineID) = 0;
};

// A thread-safe store in memory.
class InMemoryPinStore final : public PinStore {
public:
    std::vector<PinnedPeer> load() override;
    std::optional<PinnedPeer> pinnedPeer(const std::string& machineID) override;
    std::optional<std::string> machineID(const TLSFingerprint& fingerprint) override;
    void add(const PinnedPeer& peer) override;
    bool addPersisting(const PinnedPeer& peer) override;
    PinRemoval remove(const std::string& machineID) override;

private:
    std::mutex lock_;
    std::unordered_map<std::string, PinnedPeer> peers_;
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::TLSFingerprint> {
    size_t operator()(const ferrovel::TLSFingerprint& f) const noexcept {
        size_t h = std::hash<size_t>{}(f.bytes.size());
        for (uint8_t b : f.bytes) h = h * 1099511628211ull ^ b;
        return h;
    }
};
