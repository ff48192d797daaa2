// The app model's side of the reachability upkeep: what it builds, what it publishes from the upkeep's
// writes, and the hint sentence.
#include <gtest/gtest.h>

#include <algorithm>

#include <QCoreApplication>
#include <QTranslator>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelCore/Arrangement/ArrangementProfile.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelNet/Reachability/LastKnownPeerEndpointStore.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;

namespace {

using ferrovel::nanoseconds::second;
using M = PairingViewModel;

// Reduces the peers to their machine IDs in list order, so a comparison checks order and
// duplicates too but ignores names and fingerprints.
std::vector<std::string> pinnedIds(const std::vector<PinnedPeer>& peers) {
    std::vector<std::string> result;
    for (const PinnedPeer& peer : peers)
        result.push_back(peer.machineID);
    return result;
}

// The fixture writes down the model's signals in order in heard: "about" before a change, the name
// of the property that changed, then "after". Comparing the whole list shows both that a change
// was announced in the right order and that nothing else was published. The signals are connected
// after the model is made, so those from construction are not recorded.
struct PairingViewModelReachabilityFixture : ::testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<M> model;
    std::vector<std::string> heard;

    PairingViewModelReachabilityFixture() {
        SettingsDefaults::registerInto(*test.defaults);
        model = M::make(test.environment(), "m-self",
                        M::Options{[] { return std::optional<std::string>("Studio"); }});
        QObject::connect(model.get(), &M::aboutToChange, [this] { heard.push_back("about"); });
        QObject::connect(model.get(), &M::publishedStateChanged, [this] { heard.push_back("after"); });
        const std::pair<const char*, void (M::*)()> notices[] = {
            {"scanning", &M::scanningChanged},
            {"discoveredPeers", &M::discoveredPeersChanged},
            {"connectionTroublePeer", &M::connectionTroublePeerChanged},
            {"connectionUnreachablePeer", &M::connectionUnreachablePeerChanged},
            {"trustTrouble", &M::trustTroubleChanged},
            {"meshFixLayoutTrouble", &M::meshFixLayoutTroubleChanged},
            {"arrangementSeatRefused", &M::arrangementSeatRefusedChanged},
        };
        // Before C++20 a lambda cannot capture a structured binding, hence the name = name. It
        // copies a pointer to a string literal, which stays valid after the array of notices is
        // gone.
        for (const auto& [name, signal] : notices)
            QObject::connect(model.get(), signal, [this, name = name] { heard.push_back(name); });
    }
    // What was heard since the last call.
    std::vector<std::string> take() { return std::exchange(heard, {}); }
    // The entry is filed under the hash of the ID, as a real advertisement would be, so the model
    // can match it to a pinned Mac.
    DiscoveredPeer entry(const std::string& id, const std::string& name) {
        return DiscoveredPeer{DiscoveryTXT::serviceInstanceName(id), name,
                              platform::NetworkEndpoint::service("svc-" + id, "_ferrovel._tcp"),
                              platform::NetworkEndpoint::hostPort("10.1.0.9", 7001)};
    }
};

// Answers the two hint sentences with marked texts, to show they are looked up by their English keys.
class HintTranslator final : public QTranslator {
public:
    // For another context or another key this returns a null QString, on which Qt goes on to the
    // next translator and in the end to the source text. A changed key in the code would therefore
    // bring back the English sentence and fail the test.
    QString translate(const char* context, const char* source, const char* = nullptr,
                      int = -1) const override {
        const std::string key = source;
        if (std::string(context) != "MacNames")
            return {};
        if (key == "Reconnect %@, or drag the screens together in Arrange displays.")
            return "[long %@]";
        if (key == "Drag the screens together in Arrange displays.")
            return "[short]";
        return {};
    }
    // A QTranslator that has loaded no file reports itself empty, and installTranslator answers
    // false for such a one. The texts here come from code, so it has to say otherwise.
    bool isEmpty() const override { return false; }
};

}  // namespace

TEST_F(PairingViewModelReachabilityFixture,
       BuildsTheUpkeepBeforeBrowsingAndRunsItsPassesOnceBrowsingStarted) {
    ASSERT_NE(model->reachability(), nullptr);
    EXPECT_NE(model->lastKnownEndpoints(), nullptr);
    EXPECT_NE(model->lastAdvertisedNames(), nullptr);
    EXPECT_NE(model->introductionLedger(), nullptr);
    EXPECT_TRUE(static_cast<bool>(model->discovery()->onPathSatisfied()));
    EXPECT_TRUE(model->isBrowsing());
    EXPECT_TRUE(model->scanning());

    // Scanning ends within three seconds while browsing goes on, and the model publishes just that
    // one change.
    test.queues->advance(3 * second);
    EXPECT_FALSE(model->scanning());
    EXPECT_EQ(take(), (std::vector<std::string>{"about", "scanning", "after"}));

    // A paired Mac this one dials, that discovery never sees, remembered at an address nobody answers: the
    // 15-second passes give up two blind-dial campaigns and name it.
    model->setPairedPeers({PinnedPeer{"x-quarry", TLSFingerprint{Bytes(32, 1)}, "Quarry"}});
    // The entry is stamped with the upkeep's own current date, so it is fresh by the clock that
    // the test moves.
    model->lastKnownEndpoints()->record("x-quarry", "10.0.0.8", 5000,
                                        ProfileInstant{model->reachability()->currentDate()});
    // Drops what setting the paired list published, so the next comparison sees only the passes.
    take();
    // At one pass every 15 seconds this is time for ten passes. The single group of signals
    // checked below shows that the passes which changed nothing published nothing.
    test.queues->advance(150 * second);
    EXPECT_EQ(model->connectionUnreachablePeer(), "Quarry");
    EXPECT_EQ(take(), (std::vector<std::string>{"about", "connectionUnreachablePeer", "after"}));

    model->dismissUnreachablePeer();
    EXPECT_EQ(model->connectionUnreachablePeer(), std::nullopt);
    EXPECT_EQ(take(), (std::vector<std::string>{"about", "connectionUnreachablePeer", "after"}));
}

// Unpairing a Mac takes down the notice that it cannot be reached, there and then: nobody is left
// to connect to.
TEST_F(PairingViewModelReachabilityFixture, UnpairingTheMacANoticeNamesTakesTheNoticeDown) {
    // B will be seen by discovery and x-quarry will not, so each one ends up in a different notice
    // and the two can be taken down separately.
    const PinnedPeer bee{"B", TLSFingerprint{Bytes(32, 2)}, "Pinned"};
    const PinnedPeer quarry{"x-quarry", TLSFingerprint{Bytes(32, 1)}, "Quarry"};
    model->pinStore()->add(bee);
    model->pinStore()->add(quarry);
    // The pins were added to the store directly, so the model's paired list has to be refreshed
    // before the upkeep can work on them.
    model->refreshPairedPeers();
    model->lastKnownEndpoints()->record("x-quarry", "10.0.0.8", 5000,
                                        ProfileInstant{model->reachability()->currentDate()});
    model->reachability()->reconcileDiscovery({entry("B", "Bee")});
    // B online and never connected, x-quarry never seen and dialled blind in vain.
    test.queues->advance(150 * second);
    ASSERT_EQ(model->connectionTroublePeer(), "Bee");
    ASSERT_EQ(model->connectionUnreachablePeer(), "Quarry");
    take();

    model->unpair(bee);
    EXPECT_EQ(model->connectionTroublePeer(), std::nullopt);
    // Each unpairing may clear only the notice that names the Mac concerned.
    EXPECT_EQ(model->connectionUnreachablePeer(), "Quarry") << "another Mac's notice stays";
    model->unpair(quarry);
    EXPECT_EQ(model->connectionUnreachablePeer(), std::nullopt);
    const std::vector<std::string> heardNow = take();
    // Unpairing publishes other changes as well, so the test counts the two notices instead of
    // comparing the whole list. One signal each means neither was cleared twice or set again in
    // between.
    EXPECT_EQ(std::count(heardNow.begin(), heardNow.end(), "connectionTroublePeer"), 1);
    EXPECT_EQ(std::count(heardNow.begin(), heardNow.end(), "connectionUnreachablePeer"), 1);
}

TEST_F(PairingViewModelReachabilityFixture, TheUpkeepsWritesArePublishedWithTheAnnouncementFirst) {
    model->pinStore()->add(PinnedPeer{"B", TLSFingerprint{Bytes(32, 2)}, "Pinned"});
    model->refreshPairedPeers();
    take();

    model->reachability()->reconcileDiscovery({entry("B", "Bee")});
    const std::vector<std::string> first = take();
    // Other changes may follow the first one, so only the opening pair is checked by position. The
    // size is asserted first because the indexing below would otherwise run past the end.
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0], "about");
    EXPECT_EQ(first[1], "discoveredPeers");
    EXPECT_EQ(model->discoveredPeers(), (std::vector<DiscoveredPeer>{entry("B", "Bee")}));
    // The lookup takes the machine ID although the entry holds only its hash. The name is the
    // advertised "Bee", not the pinned "Pinned".
    EXPECT_EQ(model->discoveredPeer("B")->name, "Bee");
    EXPECT_EQ(pinnedIds(model->reachablePairedPeers()), std::vector<std::string>{"B"});

    // Online and never connected: named after 30 s of passes.
    test.queues->advance(30 * second);
    // Thirty seconds are two of the 15-second passes. The notice uses the advertised name as well.
    EXPECT_EQ(model->connectionTroublePeer(), "Bee");
    EXPECT_EQ(take(), (std::vector<std::string>{"about", "connectionTroublePeer", "after"}));

    model->recordIntroductionRefusal("X", "B", TrustTrouble::Cause::introductionIdentityChanged);
    ASSERT_TRUE(model->trustTrouble().has_value());
    // The trouble is filed under the Mac whose introduction was refused, the first argument, not
    // under B.
    EXPECT_EQ(model->trustTrouble()->machineID, "X");
    EXPECT_EQ(take(), (std::vector<std::string>{"about", "trustTrouble", "after"}));

    // Without a session manager the fix has nothing to dock; a seat commit is announced and unchanged.
    model->fixMeshLayoutForReachability();
    EXPECT_EQ(model->meshFixLayoutTrouble(), MeshFixLayoutTrouble::nothingToDock);
    EXPECT_EQ(take(), (std::vector<std::string>{"about", "meshFixLayoutTrouble", "after"}));
    model->commitMeshSeat(ScreenID(MachineID("m-self"), "UUID", "builtin"), Point{0, 0});
    EXPECT_FALSE(model->arrangementSeatRefused());
    // The announcement goes out before the outcome is known. The refusal flag was false and stays
    // false, so neither its signal nor "after" follows.
    EXPECT_EQ(take(), std::vector<std::string>{"about"});
    EXPECT_EQ(model->meshReachabilityHint(), std::nullopt);

    // A Mac no longer paired leaves the upkeep's tables and the ledger.
    model->introductionLedger()->recordIntroduction("B", "C");
    model->pinStore()->remove("B");
    // The ledger holds B as introduced by C. Refreshing after B's pin is gone must clean up both
    // places, or a later pairing with B would start from old entries.
    model->refreshPairedPeers();
    EXPECT_TRUE(model->reachability()->notConnectedSince().empty());
    EXPECT_TRUE(model->introductionLedger()->introducedBy().empty());
}

TEST(PairingViewModelReachabilityHint, SentencesForOneNameTwoNamesAndNone) {
    const std::string tail = ", or drag the screens together in Arrange displays.";
    EXPECT_EQ(MacNames::meshReachabilityHint(std::nullopt), std::nullopt);
    // An empty list differs from nullopt: nullopt means there is no hint to give, while an empty
    // list means there is a hint but no Mac to name, so the part about reconnecting is left out.
    EXPECT_EQ(MacNames::meshReachabilityHint(std::vector<std::string>{}),
              "Drag the screens together in Arrange displays.");
    EXPECT_EQ(MacNames::meshReachabilityHint(std::vector<std::string>{"Attic"}), "Reconnect Attic" + tail);
    // The expected text uses the same list formatter in its default locale, so the check holds
    // whatever language the tests run in. The next one fixes the locale and with it the English
    // wording.
    EXPECT_EQ(MacNames::meshReachabilityHint(std::vector<std::string>{"Attic", "Studio"}),
              "Reconnect " + *UnicodeText::formattedList({"Attic", "Studio"}) + tail);
    EXPECT_EQ(*UnicodeText::formattedList({"Attic", "Studio"}, "en"), "Attic and Studio");

    // QCoreApplication keeps referring to argc and argv, so they are declared ahead of it and
    // outlive it.
    int argc = 1;
    char name[] = "tests";
    char* argv[] = {name, nullptr};
    // A process may have only one QCoreApplication. If another test has already made one it is
    // used, otherwise this test owns its own.
    const bool ownApp = QCoreApplication::instance() == nullptr;
    std::unique_ptr<QCoreApplication> app;
    if (ownApp)
        app = std::make_unique<QCoreApplication>(argc, argv);
    HintTranslator translator;
    QCoreApplication::installTranslator(&translator);
    // The name is put in after the lookup: the translator returns "[long %@]", and then %@ becomes
    // "Attic". Building the sentence first would give a key that no translation matches.
    EXPECT_EQ(MacNames::meshReachabilityHint(std::vector<std::string>{"Attic"}), "[long Attic]");
    EXPECT_EQ(MacNames::meshReachabilityHint(std::vector<std::string>{}), "[short]");
    // The application may be shared with other tests, so the translator is taken out again to
    // leave them the usual texts.
    QCoreApplication::removeTranslator(&translator);
}
