#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/ArrangementEditor/ArrangementScreenRow.h"
#include "FerrovelCore/ArrangementEditor/ArrangementSeatLiveness.h"
#include "FerrovelCore/ArrangementEditor/LocalScreen.h"
#include "FerrovelCore/Geometry/Display.h"
#include "FerrovelCore/Geometry/DisplayRef.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Mesh/MeshArrangement.h"
#include "FerrovelCore/Mesh/MeshReachability.h"
#include "FerrovelCore/Mesh/ScreenID.h"
#include "FerrovelCore/Mesh/ScreenIdentityProvider.h"

namespace ferrovel {

// Everything the arrangement editor reads to build its tiles, gathered once per evaluation by the
// caller from the app model and its session manager.
struct ArrangementEditorInputs {
    // What the session manager knows of one peer.
    struct PeerState {
        std::optional<LayoutPlacement> placement;  // the pair placement with that peer
        bool isDisplayAsleep = false;              // its display state is asleep
        bool isPaused = false;                     // it has paused sharing
    };
    // What the session manager holds for the editor.
    struct Manager {
        std::optional<MeshArrangement> document;
        ScreenSizeMap meshScreenSizes;
        // Every paired Mac and every Mac with a seat; a Mac without an entry has no placement, is awake
        // and has not paused.
        std::map<std::string, PeerState> peers;
        std::map<DisplayRef, ScreenID> meshScreenIDs;  // the identity of every known display
        std::optional<MeshReachability::Verdict> reachabilityVerdict;
        bool seededThisLaunch = false;          // this launch made a first layout
        std::optional<std::string> seedEditor;  // the machine ID of the Mac that made it
        bool seedTookInOtherMacs = false;       // and it merged in another Mac's arrangement

        const PeerState* peer(const std::string& machineID) const;
    };
    // One paired Mac, in the paired list's order.
    struct PairedMac {
        std::string machineID;
        bool isDiscovered = false;  // discovery sees it
        bool isConnected = false;   // its published status is connected or better
    };

    std::string thisMachineID;
    std::string thisMacName;  // the localized "This Mac"
    std::vector<Display> localDisplays;
    std::vector<ScreenHardwareFacts> screenFacts;
    std::vector<PairedMac> pairedMacs;
    std::vector<std::string> reachablePeers;  // the paired Macs present now, in the paired order
    std::optional<Manager> manager;           // none without a session manager
    std::function<std::string(const std::string& machineID)> displayName;
    // The live composed placement of this Mac and its live peers; none when there is nothing to compose.
    std::optional<LayoutPlacement> livePlacement;
    bool arrangementSeatRefused = false;  // the last seat commit was refused
    std::optional<std::string> reachabilityHint;
    std::optional<std::string> splitSentence;  // why the plane is in separate pieces, when it is
};

// What the editor remembers while it is shown, so a peer that dropped off keeps its tiles. Entries are
// replaced, never removed; without a session manager nothing is added.
struct ArrangementEditorMemory {
    // One display of a peer as last seen in its pair placement; only the rect's size is read back.
    struct KnownDisplay {
        DisplayID id;
        Rect rect;  // the display's frame, in that Mac's own coordinates
        std::string resolution;
        bool isBuiltIn = false;
        bool operator==(const KnownDisplay&) const = default;
    };

    std::map<std::string, std::vector<KnownDisplay>> lastKnownGeometry;  // by peer machine ID
    ScreenSizeMap rememberedSizes;  // every mesh screen size reported, the latest winning

    // Each reachable peer's displays from its pair placement (a peer without placed displays skipped).
    void cacheLastKnownGeometry(const ArrangementEditorInputs& inputs);
    // The manager's mesh screen sizes into the remembered ones.
    void mergeMeshSizes(const ArrangementEditorInputs& inputs);
    void refreshGeometry(const ArrangementEditorInputs& inputs);

    bool operator==(const ArrangementEditorMemory&) const = default;
};

// The tiles: one per seat of the manager's document when it has seats (a seat whose screen its Mac no
// longer has, or whose size is unknown, gets none), else this Mac's displays and then every reachable
// peer's placed displays.
std::vector<ArrangementScreenRow> screenRows(const ArrangementEditorInputs& inputs,
                                             const ArrangementEditorMemory& memory);

// A screen's size: for this Mac's screens by the local rule alone; for a peer's from the mesh sizes
// (exact, then the same screen of lowest sort key), its pair placement's one display, its one last
// known display, or the remembered size of exactly that screen.
std::optional<ScreenSize> screenSize(const ScreenID& screen, const ArrangementEditorInputs& inputs,
                                     const ArrangementEditorMemory& memory);

// One record per paired Mac, in the paired order.
std::vector<ArrangementSeatLiveness::PeerSignals> peerSignals(const ArrangementEditorInputs& inputs);

// "1512 × 982": whole points, the fraction dropped.
std::string screenSizeLabel(double width, double height);

// Changes when a reachable peer's placed displays change: "<id>=<display>,<w>x<h>|…" per peer, sorted,
// joined by ";".
std::string placementSignature(const ArrangementEditorInputs& inputs);
// Changes when the mesh reports another set of screens: their sort keys, sorted, joined by ";".
std::string meshSizeSignature(const ArrangementEditorInputs& inputs);

}  // namespace ferrovel
