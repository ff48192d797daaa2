/*
 * Works out where a peer's displays touch the local ones in a placement, and converts the
 * resulting seams to and from JSON. derive collects the rectangles of both machines, compares each
 * local one with each peer one, and shifts the shared stretch into the local display's own
 * coordinates. The edge's raw text ties the two halves together: it is the JSON value and also a
 * sort key, so changing a text changes both the stored form and the order.
 */
#include "FerrovelApp/WakeCoordinator/OfflineWakeSeam.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Support/JSONBytes.h"

namespace ferrovel {

namespace {

// Facing edges closer than this count as touching.
constexpr double touchTolerance = 1.0;

// Integers pass as well as floating-point values, so 900 reads as 900.0. A missing key throws from
// at() before the type is looked at. The returned reference points into `j` and must not outlive
// it.
const nlohmann::json& requiredNumber(const nlohmann::json& j, const char* key) {
    const nlohmann::json& value = j.at(key);
    if (!value.is_number())
        throw nlohmann::json::type_error::create(302, std::string(key) + " must be a number", &j);
    return value;
}

}  // namespace

const char* offlineWakeEdgeRawValue(OfflineWakeEdge edge) {
    switch (edge) {
        case OfflineWakeEdge::left:
            return "left";
        case OfflineWakeEdge::right:
            return "right";
        case OfflineWakeEdge::top:
            return "top";
        case OfflineWakeEdge::bottom:
            return "bottom";
    }
    return "left";
}

// Uses the other function as its table, so the two directions agree. The match is exact and
// case-sensitive: "Left" gives none. A new edge has to be added to this list as well as to the
// switch.
std::optional<OfflineWakeEdge> OfflineWakeEdgeFromRaw(std::string_view raw) {
    for (OfflineWakeEdge edge :
         {OfflineWakeEdge::left, OfflineWakeEdge::right, OfflineWakeEdge::top, OfflineWakeEdge::bottom}) {
        if (raw == offlineWakeEdgeRawValue(edge))
            return edge;
    }
    return std::nullopt;
}

// Returns an empty list when the local machine is not in the placement or either side has no
// displays there.
std::vector<OfflineWakeSeam> OfflineWakeSeam::derive(const LayoutPlacement& placement,
                                                     const MachineID& localMachineID,
                                                     const MachineID& peerMachineID,
                                                     const Bytes& peerFingerprint) {
    std::vector<OfflineWakeSeam> seams;
    const auto localMachine = placement.machines.find(localMachineID);
    if (localMachine == placement.machines.end())
        return seams;
    const std::vector<Display>& localDisplays = localMachine->second.displays;

    std::vector<VirtualDisplay> locals;
    std::vector<Rect> peers;
    for (VirtualDisplay& entry : placement.virtualDisplays()) {
        if (entry.machine == localMachineID)
            locals.push_back(std::move(entry));
        else if (entry.machine == peerMachineID)
            peers.push_back(entry.rect);
    }
    if (locals.empty() || peers.empty())
        return seams;

    const auto add = [&](DisplayID display, OfflineWakeEdge edge, double from, double to) {
        seams.push_back(OfflineWakeSeam{peerMachineID.raw, peerFingerprint, display, edge, from, to});
    };
    for (const VirtualDisplay& local : locals) {
        const auto display = std::find_if(localDisplays.begin(), localDisplays.end(),
                                          [&](const Display& d) { return d.id == local.display; });
        // Without the display's own frame there is no origin to convert the span to, so it is
        // skipped.
        if (display == localDisplays.end())
            continue;
        const Rect& l = local.rect;
        const Point frameOrigin = display->frame.origin;
        for (const Rect& p : peers) {
            // Left and right: the displays share a stretch of y.
            double lo = std::max(l.minY(), p.minY());
            double hi = std::min(l.maxY(), p.maxY());
            // The comparison is strict, so a shared stretch of zero length is dropped: y 0 to 900
            // beside y 900 to 1800 gives lo = hi = 900 and no seam.
            if (hi > lo) {
                // Shifts from placement to display coordinates without scaling. If the local
                // display covers y 100 to 1000 with its frame at y 0 and the peer covers 400 to
                // 1300, the shared 400 to 1000 becomes 300 to 900.
                const double from = lo - l.minY() + frameOrigin.y;
                const double to = hi - l.minY() + frameOrigin.y;
                if (std::abs(l.maxX() - p.minX()) <= touchTolerance)
                    add(local.display, OfflineWakeEdge::right, from, to);
                if (std::abs(p.maxX() - l.minX()) <= touchTolerance)
                    add(local.display, OfflineWakeEdge::left, from, to);
            }
            // Top and bottom: the displays share a stretch of x.
            lo = std::max(l.minX(), p.minX());
            hi = std::min(l.maxX(), p.maxX());
            // The same steps with the axes swapped; here the span is in x and the touching edges
            // are compared in y.
            if (hi > lo) {
                const double from = lo - l.minX() + frameOrigin.x;
                const double to = hi - l.minX() + frameOrigin.x;
                if (std::abs(l.maxY() - p.minY()) <= touchTolerance)
                    add(local.display, OfflineWakeEdge::bottom, from, to);
                if (std::abs(p.maxY() - l.minY()) <= touchTolerance)
                    add(local.display, OfflineWakeEdge::top, from, to);
            }
        }
    }
    // Edges sort by their text, hence bottom, left, right, top, not in enum order. Seams equal in
    // all three keys keep the order in which they were added.
    std::stable_sort(seams.begin(), seams.end(), [](const OfflineWakeSeam& a, const OfflineWakeSeam& b) {
        if (a.localDisplayID != b.localDisplayID)
            return a.localDisplayID < b.localDisplayID;
        const int byEdge = std::strcmp(offlineWakeEdgeRawValue(a.edge), offlineWakeEdgeRawValue(b.edge));
        if (byEdge != 0)
            return byEdge < 0;
        return a.crossAxisMin < b.crossAxisMin;
    });
    return seams;
}

// Without this overload nlohmann would by default write the enum as its integer.
void to_json(nlohmann::json& j, const OfflineWakeEdge& edge) {
    j = offlineWakeEdgeRawValue(edge);
}

void from_json(const nlohmann::json& j, OfflineWakeEdge& edge) {
    // The type is tested first because get_ref throws its own error for a value that is not a
    // string.
    const auto decoded =
        j.is_string() ? OfflineWakeEdgeFromRaw(j.get_ref<const std::string&>()) : std::nullopt;
    if (!decoded)
        throw nlohmann::json::type_error::create(302, "not an edge", &j);
    edge = *decoded;
}

void to_json(nlohmann::json& j, const OfflineWakeSeam& seam) {
    // nlohmann reads such a list as an object because every entry is a pair that starts with a
    // string.
    j = nlohmann::json{{"peerMachineID", seam.peerMachineID},
                       {"peerFingerprint", jsonByteArray(seam.peerFingerprint)},
                       {"localDisplayID", seam.localDisplayID}, {"edge", seam.edge},
                       {"crossAxisMin", seam.crossAxisMin},     {"crossAxisMax", seam.crossAxisMax}};
}

void from_json(const nlohmann::json& j, OfflineWakeSeam& seam) {
    if (!j.is_object())
        throw nlohmann::json::type_error::create(302, "a seam must be an object", &j);
    // Decoded into a local value first, so a throw at any field leaves the caller's seam
    // unchanged.
    OfflineWakeSeam decoded;
    decoded.peerMachineID = j.at("peerMachineID").get<std::string>();
    std::optional<Bytes> fingerprint = bytesFromJSONArray(j.at("peerFingerprint"));
    if (!fingerprint)
        throw nlohmann::json::type_error::create(302, "peerFingerprint must be an array of bytes", &j);
    decoded.peerFingerprint = std::move(*fingerprint);
    decoded.localDisplayID = j.at("localDisplayID").get<DisplayID>();
    decoded.edge = j.at("edge").get<OfflineWakeEdge>();
    decoded.crossAxisMin = requiredNumber(j, "crossAxisMin").get<double>();
    decoded.crossAxisMax = requiredNumber(j, "crossAxisMax").get<double>();
    seam = std::move(decoded);
}

}  // namespace ferrovel
