#pragma once
// The client end of one peer's drive channel: mints the operation IDs of outgoing drive requests,
// pairs each reply with its request, caps the requests in flight, expires those whose deadline
// passed, and closes the handle of an open that was given up before its answer came.
//
// No I/O and no timer of its own: it sends through an injected closure, reads an injected clock, and
// its owner (the session bridge) calls reapDeadlines() on its tick. Any thread may call anything.
// Every request's completion runs exactly once (answered, reaped, cancelled or failed to send), never
// under the lock. A cancelled multiplexer stays cancelled; the next channel gets a new one.

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "FerrovelCore/Drive/DriveMessage.h"

namespace ferrovel {

class DriveMultiplexer {
public:
    enum class Error : uint8_t { tooManyInFlight, timedOut, offline, channelClosed };
    // The reply as it arrived (possibly the error case; replies are not interpreted here) or why none
    // will come.
    using Outcome = std::variant<DriveMessage, Error>;
    using Completion = std::function<void(Outcome)>;
    // Hands a message to the channel; false when it could not be sent.
    using Deliver = std::function<bool(const DriveMessage&)>;
    using Clock = std::function<uint64_t()>;

    // The most abandoned opens remembered for a closing reply to their late answers.
    static constexpr size_t abandonedOpenLimit = 64;

    // `directionBit` is 0 or 2^63 (the two ends of a channel use opposite bits); `now` reads
    // monotonic nanoseconds.
    static std::shared_ptr<DriveMultiplexer> make(int64_t maxInFlight, uint64_t metadataDeadlineNanos,
                                                  uint64_t dataDeadlineNanos, uint64_t directionBit,
                                                  Clock now, Deliver deliver);
    // The same over a send that confirms nothing: every send counts as taken.
    template <typename Send>
    requires std::is_void_v<std::invoke_result_t<Send&, const DriveMessage&>>
    static std::shared_ptr<DriveMultiplexer> make(int64_t maxInFlight, uint64_t metadataDeadlineNanos,
                                                  uint64_t dataDeadlineNanos, uint64_t directionBit,
                                                  Clock now, Send send) {
        return make(maxInFlight, metadataDeadlineNanos, dataDeadlineNanos, directionBit, std::move(now),
                    Deliver([send = std::move(send)](const DriveMessage& message) mutable {
                        send(message);
                        return true;
                    }));
    }

    DriveMultiplexer(const DriveMultiplexer&) = delete;
    DriveMultiplexer& operator=(const DriveMultiplexer&) = delete;

    // The next ID of this side: the direction bit over a sequence that starts at 1.
    DriveOperationID mintOperationID();
    // Registers and sends a request whose ID the caller minted and does not reuse while it is pending.
    // `dataDeadline` gives it the data deadline, which progress extends, instead of the metadata one.
    void request(const DriveMessage& message, bool dataDeadline, Completion completion);
    // A message from the peer: completes the request it answers; anything else is dropped, except a
    // late open result for an abandoned open, which is answered with a close.
    void handleInbound(const DriveMessage& message);
    // A data request is still moving: its deadline starts again from now.
    void noteDataProgress(DriveOperationID id);
    // Fails every pending request with `reason`, forgets abandoned opens and refuses later requests
    // with offline, for good.
    void cancelAll(Error reason);
    // Expires every pending request whose deadline is now or past, with timedOut.
    void reapDeadlines();

    // Waits until fewer than the most requests are pending, or the multiplexer is cancelled. Pending
    // requests end by their reply, their deadline or the cancel, so the wait ends too. False at once
    // for a multiplexer that takes no request at all.
    bool waitForRoom();

    // The multiplexer's clock, for callers that time their own work on the same clock.
    uint64_t now() const { return now_(); }
    size_t pendingCount() const;

private:
    struct Pending {
        bool dataDeadline = false;
        uint64_t deadlineNanos = 0;
        bool isOpen = false;
        Completion completion;
    };
    struct State {
        uint64_t sequence = 0;  // the last sequence number minted
        std::map<DriveOperationID, Pending> pending;
        bool cancelled = false;
        std::deque<DriveOperationID> abandonedOpens;  // oldest first
    };

    DriveMultiplexer(int64_t maxInFlight, uint64_t metadataDeadlineNanos, uint64_t dataDeadlineNanos,
                     uint64_t directionBit, Clock now, Deliver deliver);

    const int64_t maxInFlight_;
    const uint64_t metadataDeadlineNanos_;
    const uint64_t dataDeadlineNanos_;
    const uint64_t directionBit_;
    const Clock now_;
    const Deliver deliver_;
    mutable std::mutex mutex_;
    std::condition_variable room_;  // a pending request ended, or the multiplexer was cancelled
    State state_;
};

// The case's name: "tooManyInFlight", "timedOut", "offline", "channelClosed".
const char* driveMultiplexerErrorName(DriveMultiplexer::Error error);

}  // namespace ferrovel
