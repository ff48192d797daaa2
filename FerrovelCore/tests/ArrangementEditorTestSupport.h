#pragma once
// Builders shared by the arrangement editor tests.
#include <string>
#include <vector>

#include "FerrovelCore/ArrangementEditor/ArrangementScreenRow.h"
#include "FerrovelCore/tests/ArrangementTestSupport.h"

namespace arrangement_editor_test {

using namespace ferrovel;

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

inline ArrangementScreenRow local(ArrangementScreenRow row) {
    row.isLocal = true;
    return row;
}

}  // namespace arrangement_editor_test
