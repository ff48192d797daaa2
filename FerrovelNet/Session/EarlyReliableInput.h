#pragma once
// Reliable-input connections of the peer that reached this Mac before the control connection they
// belong to was adopted. Each waits, bounded in time and in number, for that control connection; the
// session's lock guards the list, and what leaves it is started or closed after the lock.
#include <cstdint>
#include <memory>
#include <vector>

#include "FerrovelNet/Mesh/PinnedLeaf.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/Connection.h"

namespace ferrovel {

struct EarlyReliableInput {
    static constexpr size_t maxHeld = 2;
    static constexpr uint64_t holdNanos = 5'000'000'000ull;

    struct Held {
        uint64_t id = 0;
        std::shared_ptr<platform::Connection> connection;
        std::shared_ptr<platform::DispatchQueue> queue;
        uint64_t sessionID = 0;
        PeerKeyRole keyRole = PeerKeyRole::main;
    };

    std::vector<Held> held;
    uint64_t nextID = 1;

    // Holds one connection; answers its id and the held connection it pushed out (oldest first).
    struct HoldOutcome {
        uint64_t id = 0;
        std::vector<Held> evicted;
    };
    HoldOutcome hold(std::shared_ptr<platform::Connection> connection,
                     std::shared_ptr<platform::DispatchQueue> queue, uint64_t sessionID, PeerKeyRole keyRole);
    // Control of `sessionID` was adopted: the held connections of that session, in arrival order, to
    // attach; held ones of any other session stay until their own bound.
    std::vector<Held> takeFor(uint64_t sessionID);
    // The held connection `id`, its bound passed; empty when it left the list already.
    std::vector<Held> expire(uint64_t id);
    // Everything held, for a final teardown.
    std::vector<Held> takeAll();
};

}  // namespace ferrovel
