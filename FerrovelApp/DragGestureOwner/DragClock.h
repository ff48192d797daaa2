#pragma once
// How the drag stack reads time and draws identifiers, behind two narrow interfaces so that its logic
// runs unchanged over other implementations.
#include <cstdint>
#include <memory>
#include <mutex>

#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

// Monotonic nanoseconds. Callable from any thread.
class DragClock {
public:
    virtual ~DragClock() = default;
    virtual uint64_t nowNanos() = 0;
};

// Fresh identities of gestures, hops and provider requests. Callable from any thread.
class DragIDGenerating {
public:
    virtual ~DragIDGenerating() = default;
    virtual DragSessionID nextSessionID() = 0;
    virtual DragHopID nextHopID() = 0;
    virtual DragProviderRequestID nextRequestID() = 0;
};

// The system's uptime clock, asked of the probe's clock boundary first: 0 when it is refused.
class SystemMonotonicDragClock final : public DragClock {
public:
    SystemMonotonicDragClock(std::shared_ptr<DragHostAccessProbe> hostAccess,
                             std::shared_ptr<platform::Clock> clock);
    uint64_t nowNanos() override;

private:
    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    const std::shared_ptr<platform::Clock> clock_;
};

// Session and hop IDs share one counter for their low word; their high word holds "NDRG" in the top
// 32 bits over 32 random bits drawn once per run. With the probe's entropy boundary refused, the high
// word is 0 and the counter does not move.
class SystemDragIDGenerator final : public DragIDGenerating {
public:
    // Top 32 bits of every session and hop ID's high word.
    static constexpr uint64_t marker = 0x4E445247'00000000ull;

    explicit SystemDragIDGenerator(std::shared_ptr<DragHostAccessProbe> hostAccess);
    DragSessionID nextSessionID() override;
    DragHopID nextHopID() override;
    DragProviderRequestID nextRequestID() override;

    struct State {
        uint64_t nextSession = 1;
        uint64_t nextRequest = 1;
        uint64_t nextTransfer = 1;  // transfer IDs come from the session manager instead
        uint64_t sessionNonce = 0;  // 0 until drawn
    };

private:
    // (high, low) of the next session or hop ID.
    std::pair<uint64_t, uint64_t> nextSessionWords();

    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    std::mutex lock_;
    State state_;  // guarded by lock_
};

}  // namespace ferrovel
