#include "FerrovelCore/Arrangement/TopologySignature.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

TopologySignature::TopologySignature(MachineID self, MachineID peer, std::vector<DisplayRef> refs)
    : selfID(std::move(self)), peerID(std::move(peer)), displays(std::move(refs)) {
    std::sort(displays.begin(), displays.end());
}

TopologySignature TopologySignature::pairwise(const Machine& selfMachine, const Machine& peerMachine) {
    std::vector<DisplayRef> refs;
    refs.reserve(selfMachine.displays.size() + peerMachine.displays.size());
    for (const Machine* machine : {&selfMachine, &peerMachine}) {
        for (const Display& display : machine->displays)
            refs.push_back(DisplayRef{machine->id, display.id});
    }
    return TopologySignature(selfMachine.id, peerMachine.id, std::move(refs));
}

std::string TopologySignature::topologyID() const {
    std::string text;
    for (size_t i = 0; i < displays.size(); ++i) {
        if (i > 0)
            text += ',';
        text += displays[i].machineID.raw;
        text += ':';
        text += std::to_string(displays[i].displayID.raw);
    }
    const auto digest = platform::SHA256::hash(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    id.reserve(16);
    for (size_t i = 0; i < 8; ++i) {
        id += hex[digest[i] >> 4];
        id += hex[digest[i] & 0x0f];
    }
    return id;
}

}  // namespace ferrovel

size_t std::hash<ferrovel::TopologySignature>::operator()(
    const ferrovel::TopologySignature& signature) const noexcept {
    size_t seed = 0;
    const auto combine = [&seed](size_t value) {
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    combine(std::hash<ferrovel::MachineID>{}(signature.selfID));
    combine(std::hash<ferrovel::MachineID>{}(signature.peerID));
    combine(signature.displays.size());
    for (const auto& ref : signature.displays) {
        combine(std::hash<ferrovel::MachineID>{}(ref.machineID));
        combine(std::hash<uint32_t>{}(ref.displayID.raw));
    }
    return seed;
}
