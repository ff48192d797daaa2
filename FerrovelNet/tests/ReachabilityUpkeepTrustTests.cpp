#include <gtest/gtest.h>

#include "FerrovelNet/tests/ReachabilityUpkeepTestSupport.h"

using namespace reachability_test;

namespace {

using Cause = TrustTrouble::Cause;
using Notice = TrustTrouble::Notice;

struct Refusal {
    std::string peer;
    Cause cause;
};

}  // namespace

TEST(ReachabilityUpkeepTrust, TheMostPressingCandidateIsPublished) {
    struct Case {
        const char* label;
        std::vector<std::string> paired;
        std::vector<std::pair<std::string, std::string>> discovered;  // machine ID, advertised name
        std::set<std::string> notAnswering;
        std::vector<Refusal> refusals;
        bool withManager;
        std::optional<Notice> expected;
    };
    const Case cases[] = {
        {"a changed identity beats a silent peer",
         {"B"},
         {},
         {"B"},
         {{"X", Cause::introductionIdentityChanged}},
         true,
         Notice{"X", "Unknown Mac X", Cause::introductionIdentityChanged}},
        {"of two silent peers the smaller ID",
         {"C", "B"},
         {},
         {"C", "B"},
         {},
         true,
         Notice{"B", "Name of B (Pinned B)", Cause::peerNotAnswering}},
        {"a refused Mac discovery sees has its advertised name",
         {},
         {{"X", "Studio"}},
         {},
         {{"X", Cause::introductionIdentityChanged}},
         true,
         Notice{"X", "Studio", Cause::introductionIdentityChanged}},
        {"an empty advertised name falls back",
         {},
         {{"X", ""}},
         {},
         {{"X", Cause::introductionIdentityChanged}},
         true,
         Notice{"X", "Unknown Mac X", Cause::introductionIdentityChanged}},
        {"a paired Mac whose identity changed is shown",
         {"X", "B"},
         {},
         {"B"},
         {{"X", Cause::introductionIdentityChanged}},
         true,
         Notice{"X", "Name of X (Pinned X)", Cause::introductionIdentityChanged}},
        {"without a manager only refusals count",
         {"B"},
         {},
         {"B"},
         {{"Y", Cause::peerNotAnswering}},
         false,
         Notice{"Y", "Unknown Mac Y", Cause::peerNotAnswering}},
        {"nothing wrong", {"B"}, {{"B", "Book"}}, {}, {}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig("M", c.withManager);
        rig.host->pair(c.paired);
        for (const auto& [id, name] : c.discovered)
            rig.host->discover(id, name);
        rig.manager->notAnswering = c.notAnswering;
        for (const Refusal& refusal : c.refusals)
            rig.upkeep->recordIntroductionRefusal(refusal.peer, "V", refusal.cause);
        rig.upkeep->refreshTrustTrouble();
        EXPECT_EQ(rig.upkeep->trustTrouble(), c.expected);
    }
}

TEST(ReachabilityUpkeepTrust, RefusalsLastUntilTheMacIsPairedAndRepeatsChangeNothing) {
    Rig rig("M");
    rig.host->pair({"B"});
    rig.upkeep->recordIntroductionRefusal("X", "B", Cause::introductionIdentityChanged);
    const Notice refused{"X", "Unknown Mac X", Cause::introductionIdentityChanged};
    EXPECT_EQ(rig.upkeep->trustTrouble(), refused);
    EXPECT_EQ(rig.host->willChangeCount, 1u);
    EXPECT_EQ(
        rig.trace.messages("pair"),
        (std::vector<std::string>{"mesh introduction refused peer=X via=B cause=introductionIdentityChanged "
                                  "— surfacing it to the user; only a manual pairing can clear it"}));

    // The same pick again publishes nothing.
    rig.upkeep->refreshTrustTrouble();
    EXPECT_EQ(rig.host->willChangeCount, 1u);

    // X is paired by hand; a repeated refusal is neither traced nor refreshes, so it still shows.
    rig.host->pair({"X"});
    rig.upkeep->recordIntroductionRefusal("X", "C", Cause::introductionIdentityChanged);
    EXPECT_EQ(rig.trace.messages("pair").size(), 1u);
    EXPECT_EQ(rig.upkeep->trustTrouble(), refused);

    // A health pass refreshes: the refusal is gone and the Mac that stopped answering shows instead.
    rig.manager->notAnswering = {"B"};
    rig.upkeep->connectionHealthTick();
    EXPECT_TRUE(rig.upkeep->introductionRefusals().empty());
    EXPECT_EQ(rig.upkeep->trustTrouble(), (Notice{"B", "Name of B (Pinned B)", Cause::peerNotAnswering}));
    EXPECT_EQ(rig.host->willChangeCount, 2u);

    rig.manager->notAnswering.clear();
    rig.upkeep->connectionHealthTick();
    EXPECT_EQ(rig.upkeep->trustTrouble(), std::nullopt);

    // A different cause for a stored Mac is a new refusal.
    rig.upkeep->recordIntroductionRefusal("Y", "B", Cause::peerNotAnswering);
    rig.upkeep->recordIntroductionRefusal("Y", "B", Cause::introductionIdentityChanged);
    EXPECT_EQ(rig.trace.messages("pair").size(), 3u);
    EXPECT_EQ(rig.upkeep->introductionRefusals().at("Y"), Cause::introductionIdentityChanged);
}

// A Mac paired here that another Mac introduces under another identity is refused, and the notice stays
// while the Mac keeps the pin it had: it ends when the Mac is paired by hand again.
TEST(ReachabilityUpkeepTrust, APairedMacWhoseIdentityChangedKeepsItsNoticeUntilPairedAgain) {
    const TLSFingerprint pinned{Bytes(32, 0x11)}, repaired{Bytes(32, 0x22)};
    Rig rig("M");
    rig.host->paired.push_back(PinnedPeer{"X", pinned, "Pinned X"});
    rig.upkeep->recordIntroductionRefusal("X", "B", Cause::introductionIdentityChanged);
    const Notice refused{"X", "Name of X (Pinned X)", Cause::introductionIdentityChanged};
    EXPECT_EQ(rig.upkeep->trustTrouble(), refused);
    rig.upkeep->connectionHealthTick();
    rig.upkeep->refreshTrustTrouble();
    EXPECT_EQ(rig.upkeep->trustTrouble(), refused) << "the paired Mac's notice was dropped";
    EXPECT_EQ(rig.upkeep->introductionRefusals().count("X"), 1u);

    // Paired by hand under its new identity: the notice goes.
    rig.host->paired = {PinnedPeer{"X", repaired, "Pinned X"}};
    rig.upkeep->refreshTrustTrouble();
    EXPECT_TRUE(rig.upkeep->introductionRefusals().empty());
    EXPECT_EQ(rig.upkeep->trustTrouble(), std::nullopt);

    // Refused again, then unpaired (the notice stays) and paired by hand once more (it goes), even
    // under the same pin.
    rig.upkeep->recordIntroductionRefusal("X", "B", Cause::introductionIdentityChanged);
    rig.host->paired.clear();
    rig.upkeep->refreshTrustTrouble();
    EXPECT_EQ(rig.upkeep->introductionRefusals().count("X"), 1u);
    rig.host->paired = {PinnedPeer{"X", repaired, "Pinned X"}};
    rig.upkeep->refreshTrustTrouble();
    EXPECT_TRUE(rig.upkeep->introductionRefusals().empty());
}
