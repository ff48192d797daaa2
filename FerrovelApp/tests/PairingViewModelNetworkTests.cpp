// This Mac's network as the model publishes it and hands it to its manager, and the counts the panel
// and the Network pane read.
#include <gtest/gtest.h>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"

using namespace ferrovel;

namespace {

// The model runs on a test environment, and contextChanges counts how often it announces a new
// network context, so a test can tell a republished value from one that was only passed on.
struct PairingViewModelNetwork : ::testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<PairingViewModel> model;
    int contextChanges = 0;

    PairingViewModelNetwork() {
        // Defaults are registered before the model is made, so the model finds them when it is
        // built.
        SettingsDefaults::registerInto(*test.defaults);
        model = PairingViewModel::make(test.environment(), "m-model",
                                       {[] { return std::optional<std::string>("Studio"); }});
        // Work queued by construction is run off before the counter is connected, so
        // contextChanges starts at 0 and counts only what a test causes.
        test.queues->runUntilIdle();
        QObject::connect(model.get(), &PairingViewModel::localNetworkContextChanged,
                         [this] { ++contextChanges; });
    }
};

}  // namespace

TEST_F(PairingViewModelNetwork, TheSameContextIsPublishedOnceButHandedToTheManagerEachTime) {
    const NetworkLinkContext home{NetworkLinkKind::wifi, "Home"};
    model->applyLocalNetworkContext(home);
    EXPECT_EQ(model->localNetworkContext(), home);
    EXPECT_EQ(model->sessionManager()->localNetworkContext(), home);
    // The manager's copy moved on meanwhile; the same report brings it back without republishing.
    model->sessionManager()->setLocalNetworkContext({NetworkLinkKind::ethernet, std::nullopt});
    model->applyLocalNetworkContext(home);
    // Two applies of the same value give one signal. The manager was overwritten in between and is
    // right again below, so the hand-over cannot sit behind the model's own equality check.
    EXPECT_EQ(contextChanges, 1);
    EXPECT_EQ(model->sessionManager()->localNetworkContext(), home);

    model->applyLocalLinkState(LocalLinkState::wifiNotJoined);
    EXPECT_EQ(model->localLinkState(), LocalLinkState::wifiNotJoined);
}

TEST_F(PairingViewModelNetwork, ConnectedPairedMacsAreThoseWithASession) {
    for (const char* id : {"m-a", "m-b", "m-c", "m-d", "m-e"})
        model->pinStore()->add(PinnedPeer{id, TLSFingerprint{Bytes(32, 1)}, id});
    // The pins went straight into the store; this call makes the model take its paired list from
    // there.
    model->refreshPairedPeers();
    model->setPeerStatuses({{"m-a", PeerStatus::connected},
                            {"m-b", PeerStatus::inputReady},
                            {"m-c", PeerStatus::remote},
                            {"m-d", PeerStatus::paired},
                            {"m-x", PeerStatus::inputReady}});  // not paired
    // Three of five: m-a, m-b and m-c count, while m-d is merely paired and m-e has no status. m-x
    // is inputReady but has no pin, so it adds nothing.
    EXPECT_EQ(model->connectedPairedPeerCount(), 3u);
    EXPECT_TRUE(model->networkPeerReadings().empty()) << "no motion path is connected";
}

TEST(PairingViewModelTraces, TheDroppedStatusLineNamesTheStatusOrNone) {
    EXPECT_EQ(
        PairingViewModel::droppedStatusTraceMessage(PeerStatus::remote, "m-p"),
        "dropped a coalesced status=remote for peer=m-p the manager has already retired \u2014 clearing "
        "instead");
    EXPECT_EQ(PairingViewModel::droppedStatusTraceMessage(std::nullopt, "m-p"),
              "dropped a coalesced status=none for peer=m-p the manager has already retired \u2014 clearing "
              "instead");
}
