#pragma once
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Wire/ControlKind.h"
#include "FerrovelCore/Wire/ControlKindsClipboard.h"
#include "FerrovelCore/Wire/ControlKindsControl.h"
#include "FerrovelCore/Wire/ControlKindsDisplay.h"
#include "FerrovelCore/Wire/ControlKindsDrag.h"
#include "FerrovelCore/Wire/ControlKindsSession.h"

namespace ferrovel {

// The constants of the control frame: "FRVL" read big-endian, and the version this side writes.
struct Protocol {
    static constexpr uint32_t magic = 0x4652564C;
    static constexpr uint16_t version = 3;
};

// Everything two paired Macs tell each other on the control channel apart from input, bulk data and
// drive traffic. On the wire: magic "FRVL", a 16-bit version (not checked on reading), the 8-bit kind
// and the kind's payload. Equality compares the kind and every field.
struct ControlMessage {
    using Payload = std::variant<
        control::Hello, control::PairRequest, control::PairResponse, control::PairConfirm,
        control::PairResult, control::ClipboardUpdate, control::Capabilities, control::Heartbeat,
        control::PairCommit, control::PairReveal, control::PairSasConfirm, control::SessionKeyOffer,
        control::SessionKeyAccept, control::UdpProbe, control::UdpProbeAck, control::MotionEndpoint,
        control::DisplaySet, control::Arrangement, control::Unpair, control::ControlClaim,
        control::ControlRelease, control::DisplayArrangement, control::ClipboardOffer,
        control::ClipboardRequest, control::ClipboardBundle, control::ClipboardBundleOffer,
        control::WakeEndpoints, control::MeshActivity, control::NotchDropPayload, control::NotchDropReceipt,
        control::EdgeApproachHint, control::PeerWillSleep, control::JumpSwitcherToggle, control::PeerWillQuit,
        control::DragHandoff, control::WakeDisplay, control::JumpSwitcherSelection, control::MeshArrangement,
        control::ScreenIdentitySet, control::MeshRoster, control::PairingRefused, control::ClipboardBundleV2,
        control::ClipboardBundleOfferV2, control::MeshSettings, control::NetworkContext, control::DragGesture,
        control::LoginWindowKey, control::LockScreen, control::PointerLockState, control::SleepNow,
        control::DragGesturePiece>;

    // The most files one clipboardOffer may list.
    static constexpr size_t maximumClipboardOfferFileCount = 512;
    // The exact length of a meshRoster fingerprint and of a non-empty loginWindowKey.
    static constexpr size_t meshFingerprintBytes = 32;

    Payload payload;

    // An unpair: the kind a default message carries.
    ControlMessage();
    // Any kind's payload struct is a message: ControlMessage(control::Heartbeat{7}).
    template <typename Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, ControlMessage> &&
             std::is_constructible_v<Payload, Kind&&>) ControlMessage(Kind&& kind)
        : payload(std::forward<Kind>(kind)) {}

    bool operator==(const ControlMessage&) const = default;

    ControlKind kind() const;
    // The case name ("hello", ..., "sleepNow") for log lines; the drag kinds add their record's label
    // ("dragHandoff.ready", "dragGesture(keepalive)").
    std::string traceLabel() const;

    // The payload struct when the message is of that kind, else null.
    template <typename Kind>
    const Kind* as() const {
        return std::get_if<Kind>(&payload);
    }

    // The frame; throws WireError when the message cannot be encoded (a clipboardOffer of more than
    // 512 files: "offer count N"; a list longer than its count field holds), and passes on the errors
    // of the drag model's encoders.
    Bytes encodeChecked() const;
    // The frame, or empty when it cannot be encoded; never throws. Callers do not send an empty frame.
    Bytes encode() const;

    // One frame back into a message. Throws WireError, the ClipboardBundleError of a bundle's wire
    // validation, or the error of the drag model's decoders (DragGestureWireError,
    // DragManifestValidationError) unchanged, each a DecodeError; never returns a partial message.
    static ControlMessage decode(ByteView frame);

    // For a frame that `decode` refused: true when it is a drag frame (magic, any version, kind 42, 61
    // or 66), which the control channel logs and drops while the link stays up. Every other undecodable
    // frame is fatal to the link. Never fails.
    static bool payloadFailureIsDroppable(ByteView frame);
};

// The kind's case name, or null for a number that is not a kind of this protocol.
const char* controlKindName(uint8_t kindNumber);

}  // namespace ferrovel
