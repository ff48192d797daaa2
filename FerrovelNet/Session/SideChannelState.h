#pragma once
// One side channel of a session, bulk or drive: the channel installed now with its connection, and the
// bounded back-off that redials it after a loss. The session's lock guards it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/Network/Connection.h"
#include "platform/Network/NetworkTypes.h"

namespace ferrovel {

// What a lost side channel asks for: dial this endpoint after the delay, unless a newer loss or an
// installed channel made the generation stale.
struct SideChannelRedial {
    platform::NetworkEndpoint endpoint;
    uint64_t generation = 0;
    double delaySeconds = 0;
    bool operator==(const SideChannelRedial&) const = default;
};

// What losing a side channel decided.
struct SideChannelLoss {
    bool stale = false;  // not the installed channel: nothing changed
    std::shared_ptr<platform::Connection> connection;
    std::optional<SideChannelRedial> redial;
};

template <typename Channel>
struct SideChannelState {
    // A channel that stayed up this long starts the back-off over.
    static constexpr uint64_t stableNanos = 9'999'999'999;
    // Redials after the first loss: 0.5 s, 1 s, 2 s, 4 s, 8 s, then none.
    static constexpr int64_t maxRedialAttempt = 4;

    // What a replacement or a link reset took out, to be closed after the lock.
    struct Taken {
        std::shared_ptr<Channel> channel;
        std::shared_ptr<platform::Connection> connection;
    };

    std::shared_ptr<Channel> channel;
    std::shared_ptr<platform::Connection> connection;
    int64_t redialAttempt = 0;
    uint64_t installedNanos = 0;
    uint64_t redialGeneration = 0;

    // Installs a channel in place of the current one, which is handed back; `installedAt` stamps it
    // (a channel this Mac dialed is stamped when it becomes ready).
    Taken install(std::shared_ptr<Channel> next, std::shared_ptr<platform::Connection> nextConnection,
                  std::optional<uint64_t> installedAt) {
        Taken taken{std::exchange(channel, std::move(next)),
                    std::exchange(connection, std::move(nextConnection))};
        if (installedAt)
            installedNanos = *installedAt;
        return taken;
    }

    // The installed channel `lost` ended. `redialTo`: where to dial again while the session still
    // wants the channel (none: it does not). `restartBackOff`: work waits on the channel, so the next
    // dial goes after the shortest delay and does not count against the budget.
    SideChannelLoss lose(const Channel* lost, uint64_t nowNanos,
                         const std::optional<platform::NetworkEndpoint>& redialTo,
                         bool restartBackOff = false) {
        SideChannelLoss loss;
        if (!lost || channel.get() != lost) {
            loss.stale = true;
            return loss;
        }
        if (installedNanos != 0 && (nowNanos < installedNanos || nowNanos - installedNanos > stableNanos))
            redialAttempt = 0;
        loss.connection = std::exchange(connection, nullptr);
        channel.reset();
        if (redialTo && redialAttempt <= maxRedialAttempt) {
            int64_t exponent = restartBackOff ? 0 : redialAttempt;
            redialAttempt = restartBackOff ? 0 : redialAttempt + 1;
            ++redialGeneration;
            double delay = std::min(8.0, 0.5 * std::ldexp(1.0, static_cast<int>(exponent)));
            loss.redial = SideChannelRedial{*redialTo, redialGeneration, delay};
        }
        return loss;
    }

    // A redial decided at `generation` still goes ahead: no newer loss, no channel installed meanwhile,
    // and the session (`wanted`) still wants one.
    bool redialStillWanted(uint64_t generation, bool wanted) const {
        return wanted && generation == redialGeneration && !channel;
    }

    // The link reset's share: the channel and its connection go, the back-off starts over and a redial
    // decided on the old link does not go ahead.
    Taken reset() {
        redialAttempt = 0;
        ++redialGeneration;
        return Taken{std::exchange(channel, nullptr), std::exchange(connection, nullptr)};
    }
};

}  // namespace ferrovel
