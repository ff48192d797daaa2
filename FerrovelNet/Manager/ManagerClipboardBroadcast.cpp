/*
 * Sends this Mac's clipboard to the peers that may have it. Plain text becomes one control
 * message, measured once and offered to each eligible session, while a representation bundle is
 * left to each session to send in its own way. The eligibility query stops at the first session
 * that qualifies.
 */
#include "FerrovelNet/Manager/ManagerClipboardBroadcast.h"

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

void sendToClipboardPeers(ManagerCore& core, const ControlMessage& message, ClipboardDirection direction,
                          const std::function<void()>& tooLarge) {
    // The size depends on the message alone, so one measurement serves all sessions.
    const bool fits = ControlChannel::fits(message);
    for (const auto& session : core.sessions.sessions()) {
        // A null channel marks a session that may not receive this content. It is skipped before
        // the size matters: with three sessions, two of them eligible, an oversized message runs
        // tooLarge twice.
        auto channel = session->outboundClipboardControl(direction, CapabilityFlags::clipboard);
        if (!channel)
            continue;
        if (fits)
            channel->send(message);
        else
            tooLarge();
    }
}

void ManagerClipboardBroadcast::broadcastClipboard(const std::string& uti, const Bytes& data, bool concealed,
                                                   ClipboardDirection direction) {
    // This comes before the message is built, which is why the update below can carry a constant
    // false for its concealed flag.
    if (concealed) {
        clipboardLog_.error("broadcastClipboard: refusing to transmit a concealed payload — fail closed");
        return;
    }
    sendToClipboardPeers(core(), ControlMessage(control::ClipboardUpdate{uti, data, false}), direction, [&] {
        clipboardLog_.error("clipboard text not sent: {} bytes do not fit one control frame", data.size());
    });
}

void ManagerClipboardBroadcast::broadcastClipboardBundle(
    uint64_t sequence, const ClipboardRepresentationBundle& bundle, const ClipboardBundleRoute& route,
    ClipboardDirection direction, const std::optional<ClipboardCompressedBundle>& compressed) {
    for (const auto& session : core().sessions.sessions())
        session->sendClipboardBundle(sequence, bundle, route, direction, compressed);
}

// Asks for the bulk capability, where the plain text path asks for the clipboard one, so a peer
// that receives text may still not count here.
bool ManagerClipboardBroadcast::hasAnyOutboundClipboardEligiblePeer(ClipboardDirection direction) {
    for (const auto& session : core().sessions.sessions())
        if (session->outboundClipboardEligible(direction, CapabilityFlags::bulk))
            return true;
    return false;
}

}  // namespace ferrovel
