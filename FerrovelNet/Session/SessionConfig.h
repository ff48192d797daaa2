#pragma once
// What a peer session is given when it is created: this Mac's identity and stores, the live runtime it
// dials and queues with, and the providers it reads (its clock, jitter, pointer curve). What a session
// tells its manager goes through the owner's roles, never through here.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Input/PointerAcceleration.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "FerrovelSecurityTransport/Trust/TrustStore.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/Network.h"
#include "platform/Network/Tls.h"

namespace ferrovel {

class ArrangementStore;
namespace platform {
class FileCalls;
}
class RemoteEffectSink;
class UnpinnedPairingRegistry;

struct SessionConfig {
    std::string selfMachineID;
    std::string selfDeviceName;
    Bytes selfPublicKey;
    TLSFingerprint selfFingerprint;
    // Presented on every TLS connection the session builds.
    std::optional<platform::TlsLocalIdentity> identity;
    std::shared_ptr<PinStore> pinStore;
    TrustStore trustStore;
    // The paired Macs' login-window keys, when this Mac keeps them.
    std::shared_ptr<PinStore> loginWindowPins;
    std::shared_ptr<ArrangementStore> arrangementStore;
    std::shared_ptr<RemoteEffectSink> sink;
    // Meant to lie in [0, 1]; feeds the reconnect back-off.
    std::function<double()> jitter;
    // Monotonic nanoseconds shared by every ...Nanos field of the session.
    std::function<uint64_t()> now;
    std::shared_ptr<UnpinnedPairingRegistry> unpinnedPairings;
    std::function<std::optional<std::string>()> localAwdlHost;
    std::function<PointerAcceleration::Curve()> pointerCurve;

    // The live runtime the manager owns; sessions never reach for a process-wide one.
    std::shared_ptr<platform::Network> network;
    std::shared_ptr<platform::DispatchQueueFactory> queues;

    // The file calls the bulk receiver writes through; the plain system calls when not given.
    std::shared_ptr<platform::FileCalls> bulkFiles;
};

}  // namespace ferrovel
