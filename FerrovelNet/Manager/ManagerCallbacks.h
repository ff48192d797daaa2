#pragma once
// What the manager tells its owner, and what it asks of it: one box per callback or provider, each
// read as a copy at the moment of its event and called after the box is released. An empty one drops
// its event (a provider then gives its default).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Bulk/BulkRecord.h"
#include "FerrovelCore/Clipboard/ClipboardPolicy.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Input/PointerAcceleration.h"
#include "FerrovelCore/Mesh/MeshSettingsDocument.h"
#include "FerrovelCore/Mesh/MeshSettingsSyncEngine.h"
#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelCore/Wire/NetworkLinkContext.h"
#include "FerrovelCore/Clipboard/WireClipboard.h"
#include "FerrovelNet/Manager/LockedBox.h"
#include "FerrovelNet/Mesh/MeshIntroductionPolicy.h"
#include "FerrovelNet/Session/BulkSendOutcome.h"
#include "FerrovelNet/Session/PairingFailure.h"
#include "FerrovelNet/Status/LinkHealth.h"
#include "FerrovelNet/Status/PeerStatus.h"

namespace ferrovel {

struct ManagerCallbacks {
    using Peer = const std::string&;
    using PeerCallback = std::function<void(Peer)>;

    // The session's key, the short code, the name the other Mac announced and the machine ID it proved.
    LockedBox<std::function<void(Peer, uint32_t code, Peer deviceName, Peer verifiedMachineID)>> onDisplaySAS;
    LockedBox<PeerCallback> onPeerUnreachable;
    LockedBox<PeerCallback> onPairingRefusedByPeer;
    // A pairing ended without pairing: the session's key (the service name dialled, the provisional
    // key of a Mac that dialled in, or the machine ID it proved), the name it announced (empty when
    // none came yet) and why.
    LockedBox<std::function<void(Peer, Peer deviceName, PairingFailure)>> onPairingFailed;
    LockedBox<PeerCallback> onPeerInputSharingChanged;
    LockedBox<std::function<void(Peer, PeerStatus)>> onStatusChange;
    LockedBox<PeerCallback> onPeerUnpaired;
    LockedBox<std::function<void(Peer, const LayoutPlacement&)>> onArrangementApplied;
    LockedBox<std::function<MeshSettingsSyncEngine::Effect(const MeshSettingsDocument&, Peer)>>
        onMeshSettingsReceived;
    LockedBox<std::function<std::optional<MeshSettingsDocument>()>> meshSettingsSnapshotProvider;
    LockedBox<PeerCallback> onPeerSessionRetired;
    LockedBox<PeerCallback> onDriveChannelReady;
    LockedBox<PeerCallback> onDriveChannelLost;
    LockedBox<PeerCallback> onPeerStatusCleared;
    LockedBox<PeerCallback> onPeerChannelReset;

    LockedBox<std::function<void(Peer, Peer uti, const Bytes&, bool)>> onClipboardUpdate;
    LockedBox<std::function<void(Peer, uint64_t, const std::vector<WireClipboardTextRep>&)>>
        onClipboardBundle;
    LockedBox<std::function<void(Peer, uint64_t, uint64_t, const std::vector<WireClipboardBundleMeta>&)>>
        onClipboardBundleOffer;
    LockedBox<std::function<void(Peer, uint64_t, const std::vector<WireClipboardTextRepV2>&)>>
        onClipboardBundleV2;
    LockedBox<std::function<void(Peer, uint64_t, uint64_t, const std::vector<WireClipboardBundleMetaV2>&)>>
        onClipboardBundleOfferV2;
    LockedBox<std::function<ClipboardDirection()>> clipboardDirectionProvider;
    LockedBox<std::function<void(Peer, uint64_t, const std::vector<WireClipboardFileMeta>&)>>
        onClipboardOffer;
    LockedBox<std::function<void(Peer, uint64_t, uint32_t, uint64_t)>> onClipboardRequest;

    LockedBox<std::function<void(Peer, const DragHandoffRecord&)>> onDragHandoff;
    LockedBox<std::function<void(Peer, const DragGestureMessage&)>> onDragGesture;
    LockedBox<PeerCallback> onDragPeerLost;
    LockedBox<std::function<void(Peer, uint64_t, WireNotchDropKind, const Bytes&)>> onNotchDropPayload;
    LockedBox<std::function<void(Peer, uint64_t, WireNotchDropReceipt)>> onNotchDropReceipt;

    LockedBox<std::function<void(Peer, const std::filesystem::path&, Peer uti, BulkOrigin, uint64_t, uint32_t,
                                 uint64_t, uint32_t, uint32_t)>>
        onBulkReceived;
    LockedBox<std::function<void(Peer, uint64_t, uint64_t, uint64_t, uint64_t)>> onBulkSendProgress;
    LockedBox<std::function<void(const PeerOperationKey&, const BulkSendTerminal&)>> onBulkSendTerminal;
    LockedBox<std::function<void(Peer, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t)>>
        onBulkReceiveProgress;
    LockedBox<std::function<void(Peer, uint64_t, Peer reason, uint64_t, BulkOrigin, uint64_t, uint32_t)>>
        onBulkFailed;
    LockedBox<std::function<void(Peer, uint64_t)>> onBulkCanceled;
    LockedBox<std::function<std::filesystem::path()>> receiveBulkRoot;
    LockedBox<std::function<std::filesystem::path()>> clipboardPullRoot;
    LockedBox<std::function<bool(BulkOrigin, uint64_t, bool)>> shouldAcceptBulkProvider;

    LockedBox<std::function<void(Peer, PeerDisplayState)>> onPeerDisplayStateChange;
    LockedBox<std::function<void(Peer, const NetworkLinkContext&)>> onPeerNetworkContextChange;
    LockedBox<PeerCallback> onPeerAnnouncedQuit;
    // A peer's link record changed its established state, drop count or redial count.
    LockedBox<std::function<void(Peer, const LinkHealth&)>> onLinkHealthChange;
    // Mesh introductions: a Mac adopted from a peer's roster (the Mac, the introducer), and one refused
    // (the Mac, the introducer, why).
    LockedBox<std::function<void(Peer, Peer)>> onPeerIntroduced;
    LockedBox<std::function<void(Peer, Peer, MeshIntroductionRefusal)>> onMeshIntroductionRefused;

    // Providers: each answers its default while empty.
    LockedBox<std::function<PointerAcceleration::Curve()>> readPointerCurve;
    LockedBox<std::function<bool()>> wakeFeatureEnabledProvider;
    LockedBox<std::function<std::vector<WireWakeEndpoint>()>> localWakeEndpointsProvider;
    LockedBox<std::function<bool()>> localDisplayAsleepProvider;
};

}  // namespace ferrovel
