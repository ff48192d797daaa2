#include "FerrovelPreLogin/Enrollment/PreLoginEnrollment.h"

#include "FerrovelPreLogin/Enrollment/GrantedOnlyPinStore.h"
#include "platform/Security/P256.h"

namespace ferrovel {

namespace {

// Overwrites the text of the older form's private key before the parsed document is dropped.
void wipeLegacyKey(nlohmann::json& document) {
    auto it = document.find("privateKey");
    if (it != document.end() && it->is_string()) {
        auto& text = it->get_ref<std::string&>();
        platform::wipeSecret(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    }
}

}  // namespace

nlohmann::json PreLoginEnrollment::toJSON() const {
    nlohmann::json peerList = nlohmann::json::array();
    for (const auto& peer : peers) {
        peerList.push_back({{"machineID", peer.machineID},
                            {"deviceName", peer.deviceName},
                            {"fingerprint", PreLoginWire::bytes(peer.fingerprint)}});
    }
    return {{"machineID", machineID},
            {"deviceName", deviceName},
            {"identityLabel", identityLabel},
            {"peers", std::move(peerList)},
            {"wakeEndpointsEnabled", wakeEndpointsEnabled},
            {"created", PreLoginWire::date(created)}};
}

PreLoginEnrollment PreLoginEnrollment::fromJSON(const PreLoginWire::Node& node) {
    PreLoginEnrollment out;
    out.machineID = node.required("machineID").string();
    out.deviceName = node.required("deviceName").string();
    out.identityLabel = node.required("identityLabel").string();
    for (const auto& element : node.required("peers").elements()) {
        Peer peer;
        peer.machineID = element.required("machineID").string();
        peer.deviceName = element.required("deviceName").string();
        peer.fingerprint = element.required("fingerprint").bytes();
        out.peers.push_back(std::move(peer));
    }
    out.wakeEndpointsEnabled = node.required("wakeEndpointsEnabled").boolean();
    out.created = node.required("created").date();
    return out;
}

std::optional<PreLoginEnrollment> PreLoginEnrollment::load(const PreLoginStore& store,
                                                           bool rewriteLegacyKey) {
    const auto path = store.paths().enrollmentFile();
    auto file = store.readTrustedFile(path);
    if (!file)
        return std::nullopt;
    nlohmann::json document;
    PreLoginEnrollment enrollment;
    try {
        document = PreLoginWire::parse(file->bytes);
        enrollment = fromJSON(PreLoginWire::Node(document));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const bool legacy = document.contains("privateKey");
    if (legacy) {
        wipeLegacyKey(document);
        platform::wipeSecret(file->bytes);
    }
    if (legacy && rewriteLegacyKey) {
        try {
            const Bytes rewritten = PreLoginWire::encode(enrollment);
            // The daemon stores enrolments under the same lock; a file replaced since it was read
            // is newer than what was read, and stays.
            PreLoginWriteLock lock;
            if (store.identity(path) == file->identity)
                store.write(rewritten, path);
        } catch (const std::exception&) {
            // The older file stays; the next load tries again.
        }
    }
    return enrollment;
}

std::shared_ptr<GrantedOnlyPinStore> PreLoginEnrollment::pinStore() const {
    std::vector<PinnedPeer> granted;
    granted.reserve(peers.size());
    for (const auto& peer : peers)
        // This Mac listed among its own peers is never admitted as one.
        if (peer.machineID != machineID)
            granted.push_back(PinnedPeer{peer.machineID, TLSFingerprint{peer.fingerprint}, peer.deviceName});
    return std::make_shared<GrantedOnlyPinStore>(granted);
}

}  // namespace ferrovel
