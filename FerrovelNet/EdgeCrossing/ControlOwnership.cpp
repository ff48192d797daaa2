/*
 * Decides, one input at a time, whether this Mac drives the peer, and names inputs and effects for
 * logs. handle() moves between local, remote and suspended and returns the effects of the move; it
 * carries none of them out itself. An empty list does not prove that the state stayed the same,
 * since resume changes it without any effect.
 */
#include "FerrovelNet/EdgeCrossing/ControlOwnership.h"

#include <fmt/format.h>

namespace ferrovel {

std::string ControlInput::traceLabel() const {
    switch (kind()) {
        case Kind::edgeCross: {
            const Point p = std::get<EdgeCross>(value).entry;
            return fmt::format("edgeCross(entry: {:.1f},{:.1f})", p.x, p.y);
        }
        case Kind::suspend:
            // fmt prints a uint8_t as a number, not as a character.
            return fmt::format("suspend(reason: {})", std::get<Suspend>(value).reason);
        case Kind::edgeApproach:
            return "edgeApproach";
        case Kind::edgeExit:
            return "edgeExit";
        case Kind::channelLost:
            return "channelLost";
        case Kind::controlRevoked:
            return "controlRevoked";
        case Kind::resume:
            return "resume";
    }
    return "unknown";
}

std::string ControlEffect::traceLabel() const {
    switch (kind()) {
        case Kind::claimControl: {
            const Point p = std::get<ClaimControl>(value).entry;
            return fmt::format("claimControl(entry: {:.1f},{:.1f})", p.x, p.y);
        }
        case Kind::cursorDecouple:
            return std::get<CursorDecouple>(value).decoupled ? "cursorDecouple(true)"
                                                             : "cursorDecouple(false)";
        case Kind::enterRemote:
            return "enterRemote";
        case Kind::exitRemote:
            return "exitRemote";
        case Kind::panicRelease:
            return "panicRelease";
    }
    return "unknown";
}

std::vector<ControlEffect> ControlOwnership::handle(const ControlInput& input) {
    // Leaving remote releases what is held before forwarding stops, and re-attaches the cursor last.
    const auto leaveRemote = [] {
        return std::vector<ControlEffect>{ControlEffect::panicRelease(), ControlEffect::exitRemote(),
                                          ControlEffect::cursorDecouple(false)};
    };
    switch (input.kind()) {
        case ControlInput::Kind::edgeCross: {
            // A crossing cannot end a suspension; only resume does. A crossing while already
            // remote is accepted and claims control again at the new entry.
            if (state_ == State::suspended)
                return {};
            state_ = State::remote;
            const Point entry = std::get<ControlInput::EdgeCross>(input.value).entry;
            return {ControlEffect::claimControl(entry), ControlEffect::enterRemote(),
                    ControlEffect::cursorDecouple(true)};
        }
        case ControlInput::Kind::suspend:
            switch (state_) {
                case State::local:
                    state_ = State::suspended;
                    // Nothing was being forwarded and the cursor was still attached, so the
                    // release is the only effect needed.
                    return {ControlEffect::panicRelease()};
                case State::remote:
                    state_ = State::suspended;
                    return leaveRemote();
                case State::suspended:
                    return {};
            }
            return {};
        case ControlInput::Kind::edgeApproach:
            return {};
        case ControlInput::Kind::edgeExit:
        case ControlInput::Kind::channelLost:
        case ControlInput::Kind::controlRevoked:
            // Only remote has something to leave. After edgeExit has returned its three effects, a
            // following channelLost finds local and returns none; while suspended, a lost link
            // does not end the suspension.
            if (state_ != State::remote)
                return {};
            state_ = State::local;
            return leaveRemote();
        case ControlInput::Kind::resume:
            // Resuming leads to local even when the suspension began in remote, so a new edgeCross
            // is needed before the peer is driven again.
            if (state_ == State::suspended)
                state_ = State::local;
            return {};
    }
    return {};
}

}  // namespace ferrovel
