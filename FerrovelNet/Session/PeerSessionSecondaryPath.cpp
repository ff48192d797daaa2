// The peer-to-peer (awdl0) secondary motion path: dropped when dual-path motion is switched off,
// re-dialled with a growing back-off when it is missing, wedged or ready but dead, and suspended
// while this Mac's awdl0 has no address.
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

uint64_t MotionState::secondaryRedialIntervalNanos(int64_t failStreak) {
    constexpr uint64_t second = 1'000'000'000ull;
    if (failStreak <= 0)
        return 10 * second;
    switch (failStreak) {
        case 1:
            return 20 * second;
        case 2:
            return 40 * second;
        case 3:
            return 80 * second;
        case 4:
            return 160 * second;
        default:
            return 300 * second;
    }
}

PeerSessionCore::SecondaryPathRules PeerSessionCore::secondaryPathTickRules(uint64_t nowNanos, bool live,
                                                                            bool dualPathMotion) {
    SecondaryPathRules rules;
    if (!dualPathMotion && motionSecondary) {
        motionSecondary->cancel();
        motionSecondary.reset();
        udpSecondaryProbeAcked = false;
        udpSecondaryProbeToken = 0;
        secondaryAckNanos = 0;
        motionSecondaryUnreadyStart.reset();
        motionSecondaryDeadStart.reset();
        motionSecondaryRedialFailStreak = 0;
        motionSecondarySuspended = false;
        rules.droppedBySwitch = true;
    }
    bool sending = lastSentUDPCountSeen < motionStats.sentUDP;
    lastSentUDPCountSeen = motionStats.sentUDP;
    bool acked = udpSecondaryProbeAcked;
    bool ready = motionSecondary && motionSecondary->isReady();
    if (ready) {
        motionSecondaryUnreadyStart.reset();
        if (acked) {
            motionSecondaryRedialFailStreak = 0;
            motionSecondaryDeadStart.reset();
        } else if (motionSecondaryEverProven) {
            if (!motionSecondaryDeadStart)
                motionSecondaryDeadStart = nowNanos;
        } else {
            motionSecondaryDeadStart.reset();
        }
    } else {
        if (!motionSecondaryUnreadyStart)
            motionSecondaryUnreadyStart = nowNanos;
        if (acked)
            motionSecondaryRedialFailStreak = 0;
        motionSecondaryDeadStart.reset();
    }
    uint64_t interval = secondaryRedialIntervalNanos(motionSecondaryRedialFailStreak);
    bool due = nowNanos - motionSecondaryLastRedialNanos >= interval;
    if (!motionSecondaryAwdlHost || !peerMotionPort || !live || !dualPathMotion || !due)
        return rules;
    if (!ready) {
        bool wedged = !motionSecondary || nowNanos - *motionSecondaryUnreadyStart >= secondaryWedgedNanos;
        if (wedged) {
            motionSecondaryLastRedialNanos = nowNanos;
            rules.redial = std::pair{*motionSecondaryAwdlHost, *peerMotionPort};
        }
        return rules;
    }
    if (!acked && motionSecondaryEverProven && sending && motionSecondaryDeadStart &&
        nowNanos - *motionSecondaryDeadStart >= secondaryDeadNanos) {
        motionSecondaryLastRedialNanos = nowNanos;
        rules.redial = std::pair{*motionSecondaryAwdlHost, *peerMotionPort};
        rules.redialIsDeadPath = true;
    }
    return rules;
}

void PeerSession::redialMotionSecondary(const std::string& host, uint16_t peerPort, bool deadPath) {
    if (peerPort == 0)
        return;
    auto channel = MotionDatagramChannel::make(
        *cfg_.network, platform::NetworkEndpoint::hostPort(host + "%awdl0", peerPort), true, "secondary",
        *cfg_.queues);
    uint64_t nowNanos = now();
    bool wasSuspended = withLock([&](Core& core) {
        bool suspended = core.motionSecondarySuspended;
        if (core.motionSecondary)
            core.motionSecondary->cancel();
        core.motionSecondary = channel;
        core.motionSecondaryUnreadyStart = nowNanos;
        core.motionSecondaryDeadStart.reset();
        core.motionSecondaryRedialFailStreak =
            std::min(core.motionSecondaryRedialFailStreak + 1, Core::maxSecondaryRedialFailStreak);
        core.motionSecondarySuspended = false;
        return suspended;
    });
    channel->start([](const Bytes&) {});
    if (wasSuspended)
        log_.notice(
            "motion secondary resumed: local awdl0 link-local returned — dialed fresh P2P secondary peerPort={}",
            peerPort);
    else if (deadPath)
        log_.notice(
            "motion secondary watchdog re-dial: prior P2P secondary was READY BUT DEAD (proven, then acks "
            "stopped — sentUDP2 frozen) — dialed fresh channel peerPort={}",
            peerPort);
    else
        log_.notice(
            "motion secondary watchdog re-dial: prior P2P secondary wedged !ready — dialed fresh channel "
            "peerPort={}",
            peerPort);
}

void PeerSession::suspendMotionSecondary() {
    bool newlySuspended = withLock([](Core& core) {
        if (core.motionSecondarySuspended)
            return false;
        core.motionSecondarySuspended = true;
        return true;
    });
    if (newlySuspended)
        log_.notice("motion secondary suspended: local awdl0 has no link-local address — will retry when it returns");
}

std::string PeerSession::dualPathDropTraceMessage() {
    return "dual-path off → dropped live awdl0 secondary peer=" +
           withLock([](Core& core) { return core.peerID; });
}

}  // namespace ferrovel
