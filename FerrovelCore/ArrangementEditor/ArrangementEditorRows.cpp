/*
 * Builds the rows the arrangement editor shows, one per screen, from the shared document's seats
 * or, when there are none, from the local displays and the reachable peers' placements. A seat
 * gives only a position, so its size is looked up in live data first and then in the editor's
 * memory. That memory is filled solely by its refresh methods, which must run while a peer's data
 * is present for the peer's seats to keep a size later. The signatures condense the peers'
 * placements and the mesh's screens into strings that can be compared for changes.
 */
#include "FerrovelCore/ArrangementEditor/ArrangementEditorRows.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/Foundation/DefaultsValue.h"

namespace ferrovel {

namespace {

constexpr const char* legacyFallback = "legacy";

// The rows' name for a Mac.
std::string editorMachineName(const ArrangementEditorInputs& inputs, const std::string& machineID) {
    if (machineID == inputs.thisMachineID)
        return inputs.thisMacName;
    // Without a name lookup the raw machine ID serves as the name.
    return inputs.displayName ? inputs.displayName(machineID) : machineID;
}

// Null when there is no manager, the peer is unknown or it has no placement. The result points to
// the placement held in the peer's state, so it must not be kept beyond a change to the inputs.
const LayoutPlacement* placementOf(const ArrangementEditorInputs& inputs, const std::string& machineID) {
    if (!inputs.manager)
        return nullptr;
    const auto* peer = inputs.manager->peer(machineID);
    return peer && peer->placement ? &*peer->placement : nullptr;
}

// The peer's flags as the manager reports them; both false without a manager.
void fillPeerState(const ArrangementEditorInputs& inputs, ArrangementScreenRow& row) {
    if (!inputs.manager)
        return;
    // A peer the manager does not know leaves the row's flags as they were.
    if (const auto* peer = inputs.manager->peer(row.machineID)) {
        row.isDisplayAsleep = peer->isDisplayAsleep;
        row.isPaused = peer->isPaused;
    }
}

// A placement can cover several Macs, so the displays are filtered down to those of the one asked
// for.
std::vector<VirtualDisplay> placedDisplaysOf(const LayoutPlacement& placement, const std::string& machineID) {
    std::vector<VirtualDisplay> mine;
    for (auto& vd : placement.virtualDisplays()) {
        if (vd.machine.raw == machineID)
            mine.push_back(std::move(vd));
    }
    return mine;
}

// Turns one seat into a row, or into nothing when the seat is stale or no size can be found for
// it. The manager must be present: the branch for peers reads it unchecked, and screenRows calls
// this only after testing for it.
std::optional<ArrangementScreenRow> seatRow(
    const MeshSeat& seat, const ArrangementEditorInputs& inputs, const ArrangementEditorMemory& memory,
    const std::vector<LocalScreen>& mine, const std::vector<ArrangementSeatLiveness::PeerSignals>& signals) {
    const ScreenID& screen = seat.screen;
    const bool isLocal = screen.machine.raw == inputs.thisMachineID;

    // A seat of a Mac known to have other screens now is stale; a Mac of which nothing is known keeps
    // its seats.
    std::vector<ScreenID> candidates;
    if (isLocal) {
        for (const auto& s : mine)
            candidates.push_back(s.screen);
    } else {
        for (const auto& [key, size] : inputs.manager->meshScreenSizes) {
            if (key.machine == screen.machine)
                candidates.push_back(key);
        }
    }
    // The loose comparison keeps a seat whose recorded identity is no longer exactly equal to the
    // screen's current one.
    const bool present = std::any_of(candidates.begin(), candidates.end(), [&](const ScreenID& c) {
        return c == screen || c.isSameScreen(screen);
    });
    // If a Mac now reports screens A and B, its seat for C is dropped. With no candidates at all
    // the seat stays, so a Mac that has gone away does not lose its place in the editor.
    if (!candidates.empty() && !present)
        return std::nullopt;

    const auto size = screenSize(screen, inputs, memory);
    if (!size)
        return std::nullopt;

    ArrangementScreenRow row;
    // The uuid identifies the screen within its Mac; the fallback stands in only when the uuid is
    // empty.
    row.id = screen.machine.raw + ":" + (screen.uuid.empty() ? screen.fallback : screen.uuid);
    row.screenID = screen;
    row.machineID = screen.machine.raw;
    row.machineName = editorMachineName(inputs, row.machineID);
    // Position from the document, size from the lookup: the two have different sources, so a
    // changed resolution alters the row without touching the seat.
    row.rect = Rect{seat.x, seat.y, size->width, size->height};
    row.resolution = screenSizeLabel(size->width, size->height);
    row.isLocal = isLocal;
    // Limited to this Mac, so a peer's screen carrying the built-in fallback is not flagged.
    row.isBuiltIn = isLocal && screen.fallback == ScreenIdentityProvider::builtInFallback;
    row.isOffline = ArrangementSeatLiveness::isOffline(row.machineID, isLocal, signals);
    if (!isLocal)
        fillPeerState(inputs, row);
    return row;
}

// Used when no seats exist. Positions come straight from the display frames and the peers'
// placements, and the memory is not consulted, so a peer without a placement has no rows.
std::vector<ArrangementScreenRow> legacyRows(const ArrangementEditorInputs& inputs) {
    std::vector<ArrangementScreenRow> rows;
    const auto mine = localScreens(inputs.screenFacts, inputs.localDisplays, MachineID(inputs.thisMachineID));
    for (size_t i = 0; i < inputs.localDisplays.size(); ++i) {
        const Display& display = inputs.localDisplays[i];
        // Reads the local screens by the display's index, which relies on localScreens returning
        // one entry per local display in the same order.
        const bool builtIn = mine[i].isBuiltIn;
        const std::string fallback = builtIn ? ScreenIdentityProvider::builtInFallback : legacyFallback;
        ArrangementScreenRow row;
        row.id = inputs.thisMachineID + ":" + fallback;
        row.screenID = ScreenID(MachineID(inputs.thisMachineID), "", fallback);
        row.machineID = inputs.thisMachineID;
        row.machineName = inputs.thisMacName;
        row.rect = display.frame;
        row.resolution = screenSizeLabel(display.frame.width, display.frame.height);
        row.isLocal = true;
        row.isBuiltIn = builtIn;
        rows.push_back(std::move(row));
    }
    if (!inputs.manager)
        return rows;
    for (const std::string& peer : inputs.reachablePeers) {
        const LayoutPlacement* placement = placementOf(inputs, peer);
        if (!placement)
            continue;
        for (const VirtualDisplay& vd : placedDisplaysOf(*placement, peer)) {
            ArrangementScreenRow row;
            row.id = peer + ":" + legacyFallback;
            row.screenID = ScreenID(MachineID(peer), "", legacyFallback);
            row.machineID = peer;
            row.machineName = editorMachineName(inputs, peer);
            row.rect = vd.rect;
            row.resolution = screenSizeLabel(vd.rect.width, vd.rect.height);
            fillPeerState(inputs, row);
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// Labels and the placement signature both use this conversion, so a size change too small to alter
// the label does not alter the signature either.
std::string wholePoints(double value) {
    return std::to_string(platform::defaultsIntegerReading(value));
}

}  // namespace

const ArrangementEditorInputs::PeerState* ArrangementEditorInputs::Manager::peer(
    const std::string& machineID) const {
    const auto found = peers.find(machineID);
    // Looks up without inserting, so asking about an unknown Mac does not create a peer.
    return found == peers.end() ? nullptr : &found->second;
}

// Remembers the displays of each reachable peer. Peers that are no longer reachable are not
// visited, and so keep the entry from their last refresh.
void ArrangementEditorMemory::cacheLastKnownGeometry(const ArrangementEditorInputs& inputs) {
    for (const std::string& peer : inputs.reachablePeers) {
        const LayoutPlacement* placement = placementOf(inputs, peer);
        if (!placement)
            continue;
        const auto entry = placement->machines.find(MachineID(peer));
        // An empty display list is skipped rather than stored, so it cannot wipe out geometry
        // learned earlier.
        if (entry == placement->machines.end() || entry->second.displays.empty())
            continue;
        const auto& displays = entry->second.displays;
        std::vector<KnownDisplay> known;
        for (const Display& display : displays) {
            // The label of the first display carrying that ID.
            const auto first = std::find_if(displays.begin(), displays.end(),
                                            [&](const Display& d) { return d.id == display.id; });
            known.push_back(KnownDisplay{display.id, display.frame,
                                         screenSizeLabel(first->frame.width, first->frame.height), false});
        }
        // The entry is replaced as a whole, so displays the peer no longer has do not linger in
        // it.
        lastKnownGeometry[peer] = std::move(known);
    }
}

void ArrangementEditorMemory::mergeMeshSizes(const ArrangementEditorInputs& inputs) {
    if (!inputs.manager)
        return;
    // Newer sizes overwrite older ones, but nothing is removed: a screen that vanishes from the
    // mesh keeps its last size here.
    for (const auto& [screen, size] : inputs.manager->meshScreenSizes)
        rememberedSizes[screen] = size;
}

void ArrangementEditorMemory::refreshGeometry(const ArrangementEditorInputs& inputs) {
    cacheLastKnownGeometry(inputs);
    mergeMeshSizes(inputs);
}

std::vector<ArrangementScreenRow> screenRows(const ArrangementEditorInputs& inputs,
                                             const ArrangementEditorMemory& memory) {
    if (!inputs.manager || !inputs.manager->document || inputs.manager->document->seats().empty())
        return legacyRows(inputs);
    // The local screens and peer signals are computed once and shared by all seats, so the rows of
    // one call agree on who is present.
    const auto mine = localScreens(inputs.screenFacts, inputs.localDisplays, MachineID(inputs.thisMachineID));
    const auto signals = peerSignals(inputs);
    std::vector<ArrangementScreenRow> rows;
    for (const MeshSeat& seat : inputs.manager->document->seats()) {
        // Seats without a row are left out, so the result can be shorter than the seat list; the
        // remaining rows keep the seats' order.
        if (auto row = seatRow(seat, inputs, memory, mine, signals))
            rows.push_back(std::move(*row));
    }
    return rows;
}

// Tries sources from most to least certain: exact mesh size, loosely matching mesh size, the
// peer's single placed display, its single remembered display, and last the remembered size of
// this very screen. The first hit wins.
std::optional<ScreenSize> screenSize(const ScreenID& screen, const ArrangementEditorInputs& inputs,
                                     const ArrangementEditorMemory& memory) {
    // A local screen is answered from the current local screens alone; it never falls back to the
    // memory.
    if (screen.machine.raw == inputs.thisMachineID) {
        return localScreenSize(
            screen, localScreens(inputs.screenFacts, inputs.localDisplays, MachineID(inputs.thisMachineID)));
    }
    if (inputs.manager) {
        const ScreenSizeMap& sizes = inputs.manager->meshScreenSizes;
        if (const auto exact = sizes.find(screen); exact != sizes.end())
            return exact->second;
        const ScreenSizeMap::value_type* loose = nullptr;
        std::string looseKey;
        // Several entries may match loosely. Taking the one with the smallest sort key makes the
        // choice independent of the map's own order: with keys "b" and "a", the entry for "a"
        // wins.
        for (const auto& entry : sizes) {
            if (!screen.isSameScreen(entry.first))
                continue;
            std::string key = entry.first.sortKey();
            if (!loose || key < looseKey) {
                loose = &entry;
                looseKey = std::move(key);
            }
        }
        if (loose)
            return loose->second;
        if (const LayoutPlacement* placement = placementOf(inputs, screen.machine.raw)) {
            const auto placed = placedDisplaysOf(*placement, screen.machine.raw);
            // Only a lone display can be taken for the seat's screen without an identity to
            // compare. With two or more nothing tells which is meant, so the search goes on.
            if (placed.size() == 1)
                return ScreenSize{placed.front().rect.width, placed.front().rect.height};
        }
    }
    // The same rule for remembered geometry: a peer last seen with two displays is passed over in
    // favour of the size stored under the screen's own identity.
    if (const auto known = memory.lastKnownGeometry.find(screen.machine.raw);
        known != memory.lastKnownGeometry.end() && known->second.size() == 1) {
        const Rect& rect = known->second.front().rect;
        return ScreenSize{rect.width, rect.height};
    }
    if (const auto remembered = memory.rememberedSizes.find(screen);
        remembered != memory.rememberedSizes.end())
        return remembered->second;
    return std::nullopt;
}

std::vector<ArrangementSeatLiveness::PeerSignals> peerSignals(const ArrangementEditorInputs& inputs) {
    std::vector<ArrangementSeatLiveness::PeerSignals> signals;
    signals.reserve(inputs.pairedMacs.size());
    // Goes through the paired Macs rather than the reachable ones, so a Mac that is currently away
    // still gets an entry, with its flags showing that.
    for (const auto& paired : inputs.pairedMacs) {
        signals.push_back(
            ArrangementSeatLiveness::PeerSignals{paired.machineID, paired.isDiscovered, paired.isConnected,
                                                 placementOf(inputs, paired.machineID) != nullptr});
    }
    return signals;
}

std::string screenSizeLabel(double width, double height) {
    // A frame of 2560 by 1440 reads "2560 × 1440".
    return wholePoints(width) + " \u00D7 " + wholePoints(height);
}

// One part per reachable peer that has an entry in its own placement, such as
// "m1=1,2560x1440|2,1920x1080", joined by semicolons. Display origins are not included, so moving
// a display without resizing it leaves the signature unchanged.
std::string placementSignature(const ArrangementEditorInputs& inputs) {
    std::vector<std::string> parts;
    for (const std::string& peer : inputs.reachablePeers) {
        const LayoutPlacement* placement = placementOf(inputs, peer);
        if (!placement)
            continue;
        const auto entry = placement->machines.find(MachineID(peer));
        if (entry == placement->machines.end())
            continue;
        std::string part = peer + "=";
        for (size_t i = 0; i < entry->second.displays.size(); ++i) {
            const Display& d = entry->second.displays[i];
            part += fmt::format("{}{},{}x{}", i == 0 ? "" : "|", d.id.raw, wholePoints(d.frame.width),
                                wholePoints(d.frame.height));
        }
        parts.push_back(std::move(part));
    }
    // Sorting makes the result independent of the order in which peers are listed. The displays
    // within a part keep the placement's order, so reordering them does change it.
    std::sort(parts.begin(), parts.end());
    return fmt::format("{}", fmt::join(parts, ";"));
}

// Joins the sort keys of the screens that have a mesh size, sorted so that the map's order does
// not matter. Having no manager and having no sizes both give an empty string.
std::string meshSizeSignature(const ArrangementEditorInputs& inputs) {
    if (!inputs.manager)
        return std::string();
    std::vector<std::string> keys;
    for (const auto& entry : inputs.manager->meshScreenSizes)
        keys.push_back(entry.first.sortKey());
    std::sort(keys.begin(), keys.end());
    return fmt::format("{}", fmt::join(keys, ";"));
}

}  // namespace ferrovel
