#include "FerrovelNet/Manager/PeerSessionManager.h"

#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"

namespace ferrovel {

std::shared_ptr<PeerSessionManager> PeerSessionManager::make(
    std::string selfMachineID, std::string selfDeviceName, Bytes selfPublicKey,
    TLSFingerprint selfFingerprint, std::optional<platform::TlsLocalIdentity> identity,
    std::shared_ptr<PinStore> pinStore, std::shared_ptr<PinStore> loginWindowPins,
    std::shared_ptr<UnpairTombstoneBook> unpairTombstones,
    std::shared_ptr<MeshIntroductionLedger> introductionLedger, std::shared_ptr<ArrangementStore> arrangementStore,
    std::shared_ptr<WakeEndpointStore> wakeEndpointStore,
    std::shared_ptr<MeshLayoutMemoryStore> layoutMemoryStore, std::shared_ptr<RemoteEffectSink> sink,
    std::function<double()> jitter, std::function<uint64_t()> now, std::function<uint64_t()> continuousNow,
    std::function<std::optional<std::string>()> localAwdlHost,
    std::shared_ptr<platform::DispatchQueueFactory> queues, std::shared_ptr<platform::Network> network) {
    PeerSessionManagerArguments arguments{std::move(selfMachineID),
                                          std::move(selfDeviceName),
                                          std::move(selfPublicKey),
                                          std::move(selfFingerprint),
                                          std::move(identity),
                                          std::move(pinStore),
                                          std::move(loginWindowPins),
                                          std::move(unpairTombstones),
                                          std::move(introductionLedger),
                                          std::move(arrangementStore),
                                          std::move(wakeEndpointStore),
                                          std::move(layoutMemoryStore),
                                          std::move(sink),
                                          std::move(jitter),
                                          std::move(now),
                                          std::move(continuousNow),
                                          std::move(localAwdlHost),
                                          std::move(queues),
                                          std::move(network)};
    std::shared_ptr<PeerSessionManager> manager(new PeerSessionManager(std::move(arguments)));
    std::weak_ptr<PeerSessionManager> weak = manager;
    manager->core_.dragBulkRegistry->setStopSending([weak](const MachineID& peer, uint64_t transferID) {
        if (auto self = weak.lock())
            self->cancelNativeDragRepresentation(transferID, peer.raw);
    });
    return manager;
}

PeerSessionManager::PeerSessionManager(PeerSessionManagerArguments arguments) : core_(std::move(arguments)) {}

void PeerSessionManager::stop() {
    stopAdmission();
    stopSessionsAndDrain();
}

}  // namespace ferrovel
