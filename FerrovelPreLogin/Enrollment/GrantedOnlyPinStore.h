#pragma once
// The login-window agent's pin store: it starts with the enrolled Macs and can lose and regain them,
// never gain another Mac or another fingerprint, whatever pairing or unpairing is tried at the
// login window. Nothing it does is stored.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"

namespace ferrovel {

class GrantedOnlyPinStore final : public PinStore {
public:
    // For a machine ID listed more than once the first entry wins.
    explicit GrantedOnlyPinStore(const std::vector<PinnedPeer>& granted);

    std::vector<PinnedPeer> load() override;
    std::optional<PinnedPeer> pinnedPeer(const std::string& machineID) override;
    std::optional<std::string> machineID(const TLSFingerprint& fingerprint) override;
    // Brings back the enrolled entry (its own name and fingerprint) of an enrolled Mac presenting
    // exactly its enrolled fingerprint; anything else changes nothing.
    void add(const PinnedPeer& peer) override;
    // As add; true exactly when the enrolled entry was set.
    bool addPersisting(const PinnedPeer& peer) override;
    // Drops the pin until a later add brings it back; always `removed`, nothing persists.
    PinRemoval remove(const std::string& machineID) override;

private:
    // The enrolled entry that add may set for the peer, if any.
    std::optional<PinnedPeer> admissible(const PinnedPeer& peer) const;

    std::map<std::string, PinnedPeer> granted_;  // fixed at construction, read without the lock
    std::mutex lock_;
    std::map<std::string, PinnedPeer> pins_;
};

}  // namespace ferrovel
