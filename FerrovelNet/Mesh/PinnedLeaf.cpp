#include "FerrovelNet/Mesh/PinnedLeaf.h"

namespace ferrovel {

std::optional<PinnedLeaf> PinnedLeaf::resolve(const TLSFingerprint& fingerprint, PinStore& pinStore,
                                              PinStore* loginWindowPins) {
    if (auto machine = pinStore.machineID(fingerprint)) return PinnedLeaf{*machine, PeerKeyRole::main};
    if (loginWindowPins == nullptr) return std::nullopt;
    auto machine = loginWindowPins->machineID(fingerprint);
    if (!machine) return std::nullopt;
    auto mainPin = pinStore.pinnedPeer(*machine);
    if (!mainPin || mainPin->fingerprint == fingerprint) return std::nullopt;
    return PinnedLeaf{*machine, PeerKeyRole::loginWindow};
}

}  // namespace ferrovel
