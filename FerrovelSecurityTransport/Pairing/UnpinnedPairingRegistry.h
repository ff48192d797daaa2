#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ferrovel {

class UnpinnedPairingAttempt;

// Bounds how many pairing attempts with Macs that are not pinned may run at once, and gives every
// attempt a lifetime. Time is always the caller's monotonic nanoseconds; the registry reads no clock.
class UnpinnedPairingRegistry : public std::enable_shared_from_this<UnpinnedPairingRegistry> {
public:
    static constexpr int defaultMaxConcurrentInbound = 4;
    static constexpr uint64_t defaultLifetimeNanos = 180'000'000'000ull;

    enum class Direction : uint8_t { inbound, outbound };
    using AttemptID = std::array<uint8_t, 16>;

    // A limit below 1 or a lifetime of 0 is a programming error that stops the process.
    static std::shared_ptr<UnpinnedPairingRegistry> make(
        int maxConcurrentInbound = defaultMaxConcurrentInbound,
        uint64_t lifetimeNanos = defaultLifetimeNanos);

    // A slot for a stranger that connected to pair; nothing when the inbound limit is reached.
    std::shared_ptr<UnpinnedPairingAttempt> beginInbound(uint64_t nowNanos);
    // The same for a stranger at that source address, which may hold one inbound slot at a time, so
    // one host cannot take every slot; an empty address is not limited this way.
    std::shared_ptr<UnpinnedPairingAttempt> beginInbound(uint64_t nowNanos, const std::string& sourceAddress);
    // An attempt this Mac started; never refused and never counted against the inbound limit.
    std::shared_ptr<UnpinnedPairingAttempt> beginOutbound(uint64_t nowNanos);

    int maxConcurrentInbound() const { return maxConcurrentInbound_; }
    uint64_t lifetimeNanos() const { return lifetimeNanos_; }
    // Records held now, of either direction.
    size_t recordCount() const;

private:
    friend class UnpinnedPairingAttempt;
    struct Record {
        Direction direction;
        uint64_t startedAtNanos;
        std::string sourceAddress;
    };
    UnpinnedPairingRegistry(int maxConcurrentInbound, uint64_t lifetimeNanos)
        : maxConcurrentInbound_(maxConcurrentInbound), lifetimeNanos_(lifetimeNanos) {}
    bool expired(const Record& record, uint64_t nowNanos) const;
    std::shared_ptr<UnpinnedPairingAttempt> addLocked(Direction direction, uint64_t nowNanos,
                                                      std::string sourceAddress = {});
    bool expireIfNeeded(const AttemptID& id, uint64_t nowNanos);
    void finish(const AttemptID& id);

    mutable std::mutex lock_;
    std::map<AttemptID, Record> records_;
    const int maxConcurrentInbound_;
    const uint64_t lifetimeNanos_;
};

// One registered attempt. Releasing the last reference gives its slot back.
class UnpinnedPairingAttempt {
public:
    ~UnpinnedPairingAttempt() { finish(); }
    UnpinnedPairingAttempt(const UnpinnedPairingAttempt&) = delete;
    UnpinnedPairingAttempt& operator=(const UnpinnedPairingAttempt&) = delete;

    // True when this call found the attempt expired (and removed it); the owner then ends the pairing.
    bool expireIfNeeded(uint64_t nowNanos) { return registry_->expireIfNeeded(id_, nowNanos); }
    // Ends the attempt; safe to repeat.
    void finish() { registry_->finish(id_); }
    const UnpinnedPairingRegistry::AttemptID& id() const { return id_; }

private:
    friend class UnpinnedPairingRegistry;
    UnpinnedPairingAttempt(UnpinnedPairingRegistry::AttemptID id,
                           std::shared_ptr<UnpinnedPairingRegistry> registry)
        : id_(id), registry_(std::move(registry)) {}
    UnpinnedPairingRegistry::AttemptID id_;
    std::shared_ptr<UnpinnedPairingRegistry> registry_;
};

}  // namespace ferrovel
