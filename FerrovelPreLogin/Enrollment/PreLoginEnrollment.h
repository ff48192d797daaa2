#pragma once
// Which paired Macs may control this Mac at the login window, and with which identity this Mac
// presents itself there. Built by the application, stored by the daemon in "enrollment.json", read
// by the login-window agent.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Bytes.h"
#include "FerrovelPreLogin/Store/PreLoginStore.h"
#include "FerrovelPreLogin/Wire/PreLoginWire.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Network/Tls.h"

namespace ferrovel {

class GrantedOnlyPinStore;

struct PreLoginEnrollment {
    // One Mac allowed at the login window.
    struct Peer {
        std::string machineID;
        std::string deviceName;
        // The bytes of its pinned fingerprint (normally 32), of any length.
        Bytes fingerprint;
        bool operator==(const Peer&) const = default;
    };

    // The TLS identity made from the login-window key; never stored or sent.
    struct Identity {
        platform::TlsLocalIdentity identity;
        Bytes spkiDER;
        TLSFingerprint fingerprint() const { return TLSFingerprint::ofSPKI(spkiDER); }
    };

    std::string machineID;      // this Mac's own machine identity in the mesh
    std::string deviceName;     // this Mac's name as peers show it
    std::string identityLabel;  // the label of the identity the agent makes from the login-window key
    std::vector<Peer> peers;    // in the application's order; may be empty
    bool wakeEndpointsEnabled = false;
    double created = 0;  // seconds since 1970
    bool operator==(const PreLoginEnrollment&) const = default;

    nlohmann::json toJSON() const;
    static PreLoginEnrollment fromJSON(const PreLoginWire::Node& node);  // throws PreLoginWire::DecodeError

    // The stored enrolment; none when the file is missing, not trusted or does not decode. A file of
    // the older form, still holding "privateKey", is rewritten without it when rewriteLegacyKey is
    // set (the daemon alone does this): under PreLoginWriteLock, and only when the file is still
    // the version that was read; so a caller must not hold that lock itself. Never throws.
    static std::optional<PreLoginEnrollment> load(const PreLoginStore& store, bool rewriteLegacyKey);

    // A pin store that admits exactly the enrolled Macs with their enrolled fingerprints; this Mac's
    // own machine ID, should it be listed, is left out.
    std::shared_ptr<GrantedOnlyPinStore> pinStore() const;
};

}  // namespace ferrovel
