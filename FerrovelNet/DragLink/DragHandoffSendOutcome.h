#pragma once
// What became of one drag handoff record or gesture message this Mac tried to send to a peer.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ferrovel {

struct DragHandoffSendOutcome {
    enum class Kind : uint8_t {
        oversizedForControlFrame,  // the payload would not fit one control frame
        sent,                      // handed to the control channel
        noSession,                 // no session, not established, or no (working) control channel
        peerNotCapable,            // the peer did not advertise the capability
        notEncodable,              // the payload does not encode
        refusedBySessionGuard,     // this link's gesture table or request ledger refused it
        refusedByPeerRouting,      // another link refused the message's consequences
        hostAccessDenied,          // the host-access probe denied network access
    };

    Kind kind = Kind::noSession;
    size_t encodedRecordBytes = 0;  // for oversizedForControlFrame
    size_t limit = 0;               // for oversizedForControlFrame

    static DragHandoffSendOutcome oversizedForControlFrame(size_t encodedRecordBytes, size_t limit) {
        return {Kind::oversizedForControlFrame, encodedRecordBytes, limit};
    }
    static DragHandoffSendOutcome of(Kind kind) { return {kind, 0, 0}; }

    bool didSend() const { return kind == Kind::sent; }
    bool operator==(const DragHandoffSendOutcome&) const = default;
};

}  // namespace ferrovel
