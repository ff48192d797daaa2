#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Geometry/DisplayRef.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Mesh/MeshArrangement.h"

namespace ferrovel {

// The first contents of the mesh document: seeding it from the plane composed of the pairwise
// arrangements, and merging the per-desk documents an older version stored. Pure; the coordinator
// commits the results as local edits.
struct MeshMigration {
    MeshMigration() = delete;

    // The Mac that writes the first document: the largest ID (the layout recaller, by contrast, is the
    // smallest); absent for none.
    static std::optional<std::string> seeder(const std::vector<std::string>& machineIDs);

    // One seat per display of the plane that has a screen identity, at its rectangle's origin, in the
    // plane's display order; absent when no display has one.
    static std::optional<std::vector<MeshSeat>> seats(const LayoutPlacement& composed,
                                                      const std::map<DisplayRef, ScreenID>& screenIDs);

    // Those seats as a document at revision 1 by `editor`, sorted, with the matching content hash.
    static std::optional<MeshArrangement> seed(const LayoutPlacement& composed,
                                               const std::map<DisplayRef, ScreenID>& screenIDs,
                                               const std::string& editor);

    // The legacy documents' seats in one list: documents in stamp order, the last writer per sortKey
    // winning, seats with an empty UUID and the fallback "legacy" dropped; sorted by sortKey.
    static std::vector<MeshSeat> merge(const std::vector<MeshArrangement>& legacy);
};

}  // namespace ferrovel
