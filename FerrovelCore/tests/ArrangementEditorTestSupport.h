#pragma once
// Builders shared by the arrangement editor tests.
#include <string>
#include <vector>

#include "FerrovelCore/ArrangementEditor/ArrangementEditorRows.h"
#include "FerrovelCore/ArrangementEditor/ArrangementScreenRow.h"
#include "FerrovelCore/tests/ArrangementTestSupport.h"

namespace arrangement_editor_test {

using namespace ferrovel;
using arrangement_test::mac;
using arrangement_test::screen;

// A tile of `machine` at `rect`; its screen is named by the machine and the row id.
inline ArrangementScreenRow tile(const std::string& id, const std::string& machine, Rect rect) {
    ArrangementScreenRow row;
    row.id = id;
    row.screenID = ScreenID(MachineID(machine), "UUID-" + id, "1:2:" + id);
    row.machineID = machine;
    row.machineName = "Mac " + machine;
    row.rect = rect;
    row.resolution = "";
    return row;
}

inline ArrangementScreenRow offline(ArrangementScreenRow row) {
    row.isOffline = true;
    return row;
}

inline ScreenHardwareFacts facts(uint32_t display, std::string uuid, uint32_t vendor, bool builtIn = false) {
    return ScreenHardwareFacts{display, std::move(uuid), vendor, vendor ? 7u : 0u, vendor ? 9u : 0u, builtIn};
}

inline ScreenID sid(const std::string& machine, const std::string& uuid, const std::string& fallback) {
    return ScreenID(MachineID(machine), uuid, fallback);
}

inline MeshSeat seat(ScreenID screen, double x, double y) {
    return MeshSeat{std::move(screen), x, y};
}

inline LayoutPlacement placementOf(std::vector<Machine> macs) {
    LayoutPlacement p;
    for (auto& m : macs)
        p.machines[m.id] = m;
    return p;
}

// This Mac "L" with its built-in 1512 × 982 panel; Mac "B" paired, discovered and connected; a manager
// without a document.
inline ArrangementEditorInputs deskInputs() {
    ArrangementEditorInputs in;
    in.thisMachineID = "L";
    in.thisMacName = "This Mac";
    in.localDisplays = {screen(1, 0, 0, 1512, 982)};
    in.screenFacts = {facts(1, "UUID-L1", 0, true)};
    in.pairedMacs = {{"B", true, true}};
    in.reachablePeers = {"B"};
    in.manager = ArrangementEditorInputs::Manager{};
    in.displayName = [](const std::string& id) { return "Mac " + id; };
    return in;
}

inline void withSeats(ArrangementEditorInputs& in, std::vector<MeshSeat> seats) {
    in.manager->document = MeshArrangement(std::move(seats), MeshStamp{1, "L", ""});
}

}  // namespace arrangement_editor_test
