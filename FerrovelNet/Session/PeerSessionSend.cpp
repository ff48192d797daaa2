// Input toward the peer this Mac drives. Everything but pointer motion is a numbered reliable frame
// on the reliable-input channel, one in flight at a time, with a sealed datagram copy once the UDP
// path is proven; pointer motion leaves as cumulative, accelerated deltas in sealed datagrams paced
// by the coalescer, and falls back to the reliable road while UDP is not usable.
#include <algorithm>
#include <cmath>
#include <limits>

#include "FerrovelCore/Geometry/WireNumbers.h"
#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/ReliableInputChannel.h"
#include "FerrovelNet/Motion/ReliableFastDatagram.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace {

bool carriesDeltas(const Bytes& event) {
    return EventCodec::compactMotionDeltas(event).has_value();
}

// One raw delta in 1/256 point after acceleration. The curve comes from stored settings, so a gain
// that is not finite counts as 1.0 and a product beyond the 64-bit range saturates.
int64_t acceleratedFixedPoint(double raw, double gain) {
    return clampInt64(raw * (std::isfinite(gain) ? gain : 1.0) * 256.0);
}

// The cumulative sums stay at the 64-bit limits rather than wrap.
int64_t saturatingAdd(int64_t sum, int64_t delta) {
    int64_t result = 0;
    if (!__builtin_add_overflow(sum, delta, &result))
        return result;
    return delta > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

// ---- Core: the reliable queue ----

PeerSessionCore::PendingFrame PeerSessionCore::PendingFrame::mergingMotion(const PendingFrame& older) const {
    PendingFrame merged = *this;
    auto newer = EventCodec::compactMotionDeltas(frame.event);
    auto earlier = EventCodec::compactMotionDeltas(older.frame.event);
    if (!newer || !earlier)
        return merged;
    merged.frame.event = *EventCodec::withCompactMotionDeltas(frame.event, int64_t{newer->dx} + earlier->dx,
                                                              int64_t{newer->dy} + earlier->dy);
    return merged;
}

void MotionState::enqueueOutgoing(PendingFrame frame) {
    if (frame.coalesceable && !outgoing.empty() && outgoing.back().coalesceable)
        outgoing.back() = frame.mergingMotion(outgoing.back());
    else
        outgoing.push_back(std::move(frame));
    while (outgoing.size() > outgoingMotionLimit) {
        auto first = std::find_if(outgoing.begin(), outgoing.end(),
                                  [](const PendingFrame& f) { return f.coalesceable; });
        if (first == outgoing.end())
            return;
        auto next = first + 1;
        if (next != outgoing.end() && next->coalesceable)
            *next = next->mergingMotion(*first);
        outgoing.erase(first);
    }
}

std::optional<ReliableInputFrame> MotionState::takeNextOutgoing() {
    if (reliableSendInFlight || outgoing.empty())
        return std::nullopt;
    ReliableInputFrame frame = std::move(outgoing.front().frame);
    outgoing.erase(outgoing.begin());
    frame.reliableSeq = ++reliableSendSeq;
    reliableSendInFlight = true;
    ++motionStats.sentTCP;
    return frame;
}

std::optional<Bytes> PeerSessionCore::reliableFastCopy(const ReliableInputFrame& frame) {
    if ((peerCapabilities & CapabilityFlags::reliableFastInput) == 0 || !reliableFastSealer || !motion)
        return std::nullopt;
    bool secondaryProven = udpSecondaryProbeAcked && motionSecondary && motionSecondary->isReady();
    if (!udpProbeAcked && !secondaryProven)
        return std::nullopt;
    std::optional<Bytes> sealed;
    try {
        sealed = reliableFastSealer->seal(ReliableFastDatagram::encode(frame), 0, frame.reliableSeq);
    } catch (const platform::CryptoError&) {
        return std::nullopt;
    }
    ++motionStats.sentReliableFastUDP;
    return sealed;
}

std::optional<PeerSessionCore::ReliableTransmit> PeerSessionCore::takeNextTransmit(uint64_t nowNanos) {
    auto frame = takeNextOutgoing();
    if (!frame)
        return std::nullopt;
    ReliableTransmit transmit{std::move(*frame), reliable, std::nullopt, {}};
    transmit.fastCopy = reliableFastCopy(transmit.frame);
    if (transmit.fastCopy)
        transmit.fastCopyRoute = motionDatagramRoute(DatagramKind::reliableFast, nowNanos);
    return transmit;
}

PeerSessionCore::DatagramRoute PeerSessionCore::motionDatagramRoute(DatagramKind kind, uint64_t nowNanos) {
    lastMotionSendNanos = nowNanos;
    DatagramRoute route;
    bool useSecondary = motionSecondary && udpSecondaryProbeAcked && motionSecondary->isReady();
    if (useSecondary) {
        route.secondary = motionSecondary;
        if (kind == DatagramKind::motion)
            ++motionStats.sentUDP2;
        else
            ++motionStats.sentReliableFastUDP2;
    }
    if (udpProbeAcked || !useSecondary)
        route.primary = motion;
    return route;
}

// ---- Core: sealing motion ----

PeerSessionCore::SealedMotion PeerSessionCore::sealMotion(Bytes bytes, uint64_t nowNanos) {
    SealedMotion result;
    ++motionSendSeq;  // spent even when the datagram does not go out
    MotionFrame frame{motionEpoch, motionSendSeq, reliableSendSeq, cumulativeDX, cumulativeDY, nowNanos, bytes};
    auto encoded = frame.encode();
    Bytes plaintext;
    plaintext.reserve(1 + encoded.size());
    plaintext.push_back(SealedDatagramKind::motion);
    plaintext.insert(plaintext.end(), encoded.begin(), encoded.end());
    std::optional<Bytes> sealed;
    if (sealer) {
        try {
            sealed = sealer->seal(plaintext, motionEpoch, motionSendSeq);
        } catch (const platform::CryptoError&) {
        }
    }
    if (!sealed || sealed->size() > maxMotionDatagramSize) {
        result.overTLS = std::move(bytes);
        return result;
    }
    ++motionStats.sentUDP;
    result.datagram = std::move(sealed);
    return result;
}

PeerSessionCore::SealedMotion PeerSessionCore::sealCoalescedMotion(uint64_t nowNanos) {
    motionFlushScheduled = false;
    if (timerStopped || !controlOwnership.isRemote() || !inputReady() || !sealer || !motion)
        return {};
    auto bytes = coalescer.tick(nowNanos);
    if (!bytes)
        return {};
    return sealMotion(std::move(*bytes), nowNanos);
}

// ---- Session: the reliable road ----

void PeerSession::sendReliableInput(const Bytes& event) {
    uint64_t nowNanos = now();
    auto next = withLock([&](Core& core) -> std::optional<Core::ReliableTransmit> {
        if (!core.controlOwnership.isRemote() || !core.inputReady()) {
            ++core.motionStats.sendGated;
            return std::nullopt;
        }
        if (!core.reliable)
            return std::nullopt;
        Core::PendingFrame pending{
            ReliableInputFrame{0, nowNanos, core.motionEpoch, core.cumulativeDX, core.cumulativeDY, event},
            EventCodec::isCompactMotion(event)};
        core.enqueueOutgoing(std::move(pending));
        return core.takeNextTransmit(nowNanos);
    });
    if (next)
        transmitReliableFrame(std::move(*next));
}

void PeerSession::transmitReliableFrame(Core::ReliableTransmit transmit) {
    if (transmit.fastCopy) {
        if (transmit.fastCopyRoute.primary)
            transmit.fastCopyRoute.primary->send(*transmit.fastCopy);
        if (transmit.fastCopyRoute.secondary)
            transmit.fastCopyRoute.secondary->send(*transmit.fastCopy);
    }
    uint64_t sendTime = transmit.frame.sendTimeNanos;
    if (!transmit.channel || transmit.channel->isClosed()) {
        reliableFrameSendDidComplete(sendTime);
        return;
    }
    std::weak_ptr<PeerSession> weak = weak_from_this();
    transmit.channel->send(transmit.frame, [weak, sendTime] {
        if (auto self = weak.lock())
            self->reliableFrameSendDidComplete(sendTime);
    });
}

void PeerSession::reliableFrameSendDidComplete(uint64_t sendTimeNanos) {
    uint64_t nowNanos = now();
    auto next = withLock([&](Core& core) -> std::optional<Core::ReliableTransmit> {
        core.reliableSendInFlight = false;
        core.motionStats.noteSendDrain(sendTimeNanos, nowNanos);
        if (!core.reliable) {
            core.outgoing.clear();
            return std::nullopt;
        }
        return core.takeNextTransmit(nowNanos);
    });
    if (next)
        transmitReliableFrame(std::move(*next));
}

void PeerSession::trackGesturePhase(Bytes event) {
    auto phase = EventCodec::gesturePhase(event);
    auto [gestureID, ordinal] = withLock([&](Core& core) {
        if (phase == EventCodec::GesturePhase::began) {
            ++core.gestureIDCounter;
            core.gestureSendOrdinal = 0;
        } else {
            ++core.gestureSendOrdinal;
        }
        return std::pair{core.gestureIDCounter, core.gestureSendOrdinal};
    });
    EventCodec::stampGesture(event, gestureID, ordinal);
    if (EventCodec::isGestureBoundary(event) || EventCodec::gestureCarriesMagnitude(event) ||
        !EventCodec::isGenericGesture(event))
        sendReliableInput(event);
}

// ---- Session: the motion road ----

void PeerSession::sendOutgoingInput(const Bytes& event, bool mustDeliver) {
    if (EventCodec::isTrackpadGesture(event)) {
        if (EventCodec::isGesture(event))
            trackGesturePhase(event);
        else
            sendReliableInput(event);
        return;
    }
    if (mustDeliver || !carriesDeltas(event)) {
        sendReliableInput(event);
        return;
    }
    uint64_t nowNanos = now();
    enum class Road { gated, datagram, heldForFlush, fallbackSent, fallbackHeld, fallbackShed };
    Road road = Road::gated;
    Core::SealedMotion sealed;
    bool scheduleMotionFlush = false;
    bool scheduleFallbackFlush = false;
    uint64_t flushDelay = Core::motionGapNanos;
    withLock([&](Core& core) {
        if (!core.controlOwnership.isRemote() || !core.inputReady()) {
            ++core.motionStats.sendGated;
            return;
        }
        bool congested = core.motionStats.isSendDrainCongested();
        if (congested != core.motionCongestionThrottle) {
            core.motionCongestionThrottle = congested;
            core.coalescer.setMinGapNanos(congested ? Core::congestedMotionGapNanos : Core::motionGapNanos);
        }
        const auto deltas =
            EventCodec::compactMotionDeltas(event).value_or(EventCodec::CompactMotionDeltas{});
        double rawDX = deltas.dx;
        double rawDY = deltas.dy;
        double gain = core.motionAccel.gain(rawDX, rawDY, nowNanos);
        core.cumulativeDX = saturatingAdd(core.cumulativeDX, acceleratedFixedPoint(rawDX, gain));
        core.cumulativeDY = saturatingAdd(core.cumulativeDY, acceleratedFixedPoint(rawDY, gain));
        int64_t wholeX = core.cumulativeDX >> 8;
        int64_t wholeY = core.cumulativeDY >> 8;
        int64_t dx = wholeX - core.sentIntX;
        int64_t dy = wholeY - core.sentIntY;
        core.sentIntX = wholeX;
        core.sentIntY = wholeY;
        if (core.motionUdpUsable()) {
            auto bytes = core.coalescer.offer(event, dx, dy, nowNanos);
            if (!bytes) {
                road = Road::heldForFlush;
                if (!core.motionFlushScheduled) {
                    core.motionFlushScheduled = true;
                    scheduleMotionFlush = true;
                    flushDelay = core.motionCongestionThrottle ? Core::congestedMotionGapNanos
                                                               : Core::motionGapNanos;
                }
                return;
            }
            road = Road::datagram;
            sealed = core.sealMotion(std::move(*bytes), nowNanos);
            if (sealed.overTLS)
                ++core.motionStats.udpFallback;
            return;
        }
        if (congested) {
            road = Road::fallbackShed;  // the motion stays in the cumulative totals
        } else if (nowNanos - core.lastFallbackMotionNanos >= Core::fallbackGapNanos) {
            road = Road::fallbackSent;
            core.lastFallbackMotionNanos = nowNanos;
            core.pendingFallbackEvent.reset();
            ++core.motionStats.udpFallback;
        } else {
            road = Road::fallbackHeld;
            core.pendingFallbackEvent = event;
            if (!core.fallbackFlushScheduled) {
                core.fallbackFlushScheduled = true;
                scheduleFallbackFlush = true;
            }
        }
    });
    std::weak_ptr<PeerSession> weak = weak_from_this();
    switch (road) {
        case Road::gated:
            return;
        case Road::heldForFlush:
            if (scheduleMotionFlush)
                controlQueue_->asyncAfter(flushDelay, [weak] {
                    if (auto self = weak.lock())
                        self->flushCoalescedMotion();
                });
            return;
        case Road::datagram:
            if (sealed.datagram) {
                sendMotionDatagram(*sealed.datagram, Core::DatagramKind::motion);
                return;
            }
            sendReliableInput(*sealed.overTLS);
            break;
        case Road::fallbackSent:
            sendReliableInput(event);
            break;
        case Road::fallbackHeld:
            if (scheduleFallbackFlush)
                controlQueue_->asyncAfter(Core::fallbackGapNanos, [weak] {
                    if (auto self = weak.lock())
                        self->flushFallbackMotion();
                });
            break;
        case Road::fallbackShed:
            break;
    }
    scheduleUDPRetryCheck();
}

void PeerSession::flushCoalescedMotion() {
    uint64_t nowNanos = now();
    auto sealed = withLock([&](Core& core) {
        auto result = core.sealCoalescedMotion(nowNanos);
        if (result.overTLS)
            ++core.motionStats.udpFallback;
        return result;
    });
    if (sealed.datagram) {
        sendMotionDatagram(*sealed.datagram, Core::DatagramKind::motion);
    } else if (sealed.overTLS) {
        sendReliableInput(*sealed.overTLS);
        scheduleUDPRetryCheck();
    }
}

void PeerSession::flushFallbackMotion() {
    uint64_t nowNanos = now();
    auto event = withLock([&](Core& core) -> std::optional<Bytes> {
        core.fallbackFlushScheduled = false;
        auto held = std::exchange(core.pendingFallbackEvent, std::nullopt);
        if (!held)
            return std::nullopt;
        core.lastFallbackMotionNanos = nowNanos;
        ++core.motionStats.udpFallback;
        return held;
    });
    if (event)
        sendReliableInput(*event);
}

void PeerSession::sendMotionDatagram(const Bytes& datagram, Core::DatagramKind kind) {
    uint64_t nowNanos = now();
    auto route = withLock([&](Core& core) { return core.motionDatagramRoute(kind, nowNanos); });
    if (route.primary)
        route.primary->send(datagram);
    if (route.secondary)
        route.secondary->send(datagram);
}

}  // namespace ferrovel
