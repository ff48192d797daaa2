// Copy on select inside the app model: built with the model over its pasteboard, started and
// stopped with its setting, stopped at quit, and told when this Mac's input goes elsewhere.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/NotchHUD/NotchHUDPresenting.h"
#include "FerrovelApp/SelectToCopy/SelectToCopyCoordinator.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "platform/AppKit/Pasteboard.h"
#include "platform/Environment/Environment.h"

namespace ferrovel {
namespace selecttocopycoordinatortests {
namespace {

// Builds a whole PairingViewModel over test doubles and checks when its copy-on-select coordinator
// exists and when its controller runs. Work is queued on test.queues, so a test writes a setting,
// calls runUntilIdle, and only then reads started(). The pasteboard given at construction decides
// whether there is a coordinator at all. The last test uses the same model but feeds it paired
// peers and statuses to see where local input counts as acting.
struct SelectToCopyModelFixture : ::testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<platform::InMemoryPasteboard> pasteboard = std::make_shared<platform::InMemoryPasteboard>();
    std::shared_ptr<PairingViewModel> model;

    // Registered before any test body runs, so a model built with nothing stored already finds the
    // setting on.
    SelectToCopyModelFixture() { SettingsDefaults::registerInto(*test.defaults); }
    // Whatever a test stores before calling this is what the model starts from. The closing
    // runUntilIdle finishes work queued during construction, so callers can check the result at
    // once.
    void make(bool withPasteboard = true) {
        PairingViewModel::Options options{[] { return std::optional<std::string>("Studio"); }};
        if (withPasteboard)
            options.pasteboard = pasteboard;
        options.makeNotchHUD = [] { return std::make_shared<FakeNotchHUD>(); };
        options.isUnitTestHost = true;
        model = PairingViewModel::make(test.environment(), "m-model", options);
        test.queues->runUntilIdle();
    }
    // Goes through the coordinator without a null check, so a test must first assert that the
    // model has one; after make(false) it is null.
    bool started() const { return model->selectToCopy()->controller()->isStarted(); }
};

TEST_F(SelectToCopyModelFixture, FollowsItsSettingFromConstructionToQuit) {
    make();
    ASSERT_TRUE(model->selectToCopy());
    EXPECT_TRUE(started()) << "on by default";
    test.defaults->set(SettingsKey::selectToCopyEnabled, false);
    test.queues->runUntilIdle();
    EXPECT_FALSE(started());
    test.defaults->set(SettingsKey::selectToCopyShowHUD, false);
    test.queues->runUntilIdle();
    EXPECT_FALSE(started()) << "another key leaves it off";
    test.defaults->set(SettingsKey::selectToCopyEnabled, true);
    test.queues->runUntilIdle();
    EXPECT_TRUE(started());
    // Unlike the setting changes above, nothing drains the queues before the next check: the
    // controller has to be stopped by the time this call returns.
    model->prepareForTermination();
    EXPECT_FALSE(started());
}

TEST_F(SelectToCopyModelFixture, SwitchedOffBeforeStartItStaysStopped) {
    test.defaults->set(SettingsKey::selectToCopyEnabled, false);
    make();
    ASSERT_TRUE(model->selectToCopy());
    EXPECT_FALSE(started());
}

TEST_F(SelectToCopyModelFixture, WithoutAPasteboardNoneIsBuilt) {
    make(false);
    EXPECT_EQ(model->selectToCopy(), nullptr);
    // Quitting has to work with no coordinator to stop.
    model->prepareForTermination();
}

TEST_F(SelectToCopyModelFixture, LocalControlEndsOnlyWhileThisMacDrivesAPairedMac) {
    make();
    EXPECT_TRUE(model->localControlActive()) << "nothing paired";
    // Statuses are matched to these peers by id, so "m-a" and "m-b" here must equal the keys used
    // below.
    model->setPairedPeers({PinnedPeer{"m-a", {}, "A"}, PinnedPeer{"m-b", {}, "B"}});
    model->setPeerStatuses({{"m-a", PeerStatus::inputReady}, {"m-b", PeerStatus::connected}});
    EXPECT_TRUE(model->localControlActive());
    model->setPeerStatuses({{"m-a", PeerStatus::inputReady}, {"m-b", PeerStatus::remote}});
    EXPECT_FALSE(model->localControlActive()) << "input goes to B";
    // A remote status is present, but under an id missing from the paired list, and "m-b" has left
    // the map.
    model->setPeerStatuses({{"m-a", PeerStatus::inputReady}, {"m-stranger", PeerStatus::remote}});
    EXPECT_TRUE(model->localControlActive()) << "only a paired Mac's status counts";
    // A remote "m-b" alone would end local control, as it did above; being driven by A outweighs
    // it.
    model->setPeerStatuses({{"m-b", PeerStatus::remote}});
    model->setBeingDrivenBy(std::string("A"));
    EXPECT_TRUE(model->localControlActive()) << "a driven Mac's input acts here";
}

}  // namespace
}  // namespace selecttocopycoordinatortests
}  // namespace ferrovel
