// The app model's drag stack over a builder of recording doubles: installed at start-up unless the
// setting is off, switched by the setting, torn down by the user's pause and brought back with the
// next reconcile, and retired at quit before the drive's answer.
#include <gtest/gtest.h>

#include "FerrovelApp/Model/DragStack.h"
#include "FerrovelApp/Model/DragStackProduction.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Transfers/TransferCenter.h"
#include "FerrovelApp/tests/DragStackRig.h"
#include "platform/Environment/Environment.h"

using namespace ferrovel;

namespace {

using M = PairingViewModel;

// Tests set the defaults first and then call make(), since starting the model already reads the
// drag setting and installs the stack or leaves it out.
struct PairingViewModelDrag : ::testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<M> model;
    // The stack the model makes builds its parts here.
    std::unique_ptr<drag_doubles::DragStackRig> parts;

    PairingViewModelDrag() { SettingsDefaults::registerInto(*test.defaults); }
    void make() {
        parts = std::make_unique<drag_doubles::DragStackRig>(test.queues, MachineID("m-model"),
                                                             std::set<MachineID>{});
        M::Options options{[] { return std::optional<std::string>("Studio"); }};
        options.isUnitTestHost = true;
        options.dragStack = std::make_shared<const DragStackOptions>(DragStackOptions{
            std::nullopt, [rig = parts.get()](const DragStackWiring& wiring) { return rig->build(wiring); }});
        model = M::make(test.environment(), "m-model", std::move(options));
        test.queues->runUntilIdle();
    }
    // Counts builds, not live stacks: a teardown leaves the number alone, so on, off, on reads 1,
    // 1, 2.
    size_t builds() const { return parts->built.size(); }
    // False both when the model has no stack and when it has one that is not installed; a test
    // that means the second has to check dragStack() as well.
    bool installed() const { return model->dragStack() && model->dragStack()->installed(); }
};

}  // namespace

TEST_F(PairingViewModelDrag, TheSettingAbsentInstallsAtStartAndOffTearsDown) {
    make();
    ASSERT_TRUE(model->dragStack());
    EXPECT_TRUE(installed());
    EXPECT_EQ(builds(), 1u);
    EXPECT_TRUE(parts->latest().monitor->started);

    test.defaults->set(SettingsKey::nativeDragHandoff, false);
    model->applyNativeDragHandoffSetting();
    EXPECT_FALSE(installed());
    EXPECT_TRUE(parts->latest().detached);
    model->applyNativeDragHandoffSetting();
    EXPECT_EQ(builds(), 1u) << "off with nothing installed does nothing";

    test.defaults->set(SettingsKey::nativeDragHandoff, true);
    // The old parts are not reused: going back on builds a second set, and latest() then names
    // that one.
    model->applyNativeDragHandoffSetting();
    EXPECT_TRUE(installed());
    EXPECT_EQ(builds(), 2u);
}

TEST_F(PairingViewModelDrag, TheSettingOffAtStartInstallsNothing) {
    test.defaults->set(SettingsKey::nativeDragHandoff, false);
    make();
    ASSERT_TRUE(model->dragStack());
    EXPECT_FALSE(installed());
    EXPECT_EQ(builds(), 0u);
}

TEST_F(PairingViewModelDrag, ThePauseTearsTheStackDown) {
    make();
    ASSERT_TRUE(installed());
    model->changeInputSharingPaused(true);
    test.queues->runUntilIdle();
    EXPECT_FALSE(installed());
    EXPECT_TRUE(parts->latest().detached);
    // The stack object is still there after its parts are gone, and its gate can still be read and
    // must be closed.
    EXPECT_EQ(model->dragStack()->tapGate()->bits(), DragGestureTapState::closed());
}

TEST_F(PairingViewModelDrag, QuitRetiresEveryGestureFirstAndTheShutdownTakesTheStackDown) {
    make();
    ASSERT_TRUE(installed());
    // Drops whatever installing wrote, since the comparison below is for the whole journal.
    parts->journal->clear();
    // Nothing runs the queues before the check, so the retiring has to happen within this call, as
    // the one thing journalled.
    model->shouldTerminateApplication();
    EXPECT_EQ(parts->journal->lines(), (std::vector<std::string>{"payload.retireAll()"}));
    // The rig belongs to the fixture and not to the model, so its latest parts can still be read
    // once the model is gone.
    model.reset();
    test.queues->runUntilIdle();
    EXPECT_TRUE(parts->latest().detached) << "the model's teardown detaches the transport";
    EXPECT_FALSE(parts->latest().monitor->started);
}

// A crossed drop's row is keyed by its drag, not by a peer's batch: its cancel reaches the payload
// host, and a batch's row never does.
TEST_F(PairingViewModelDrag, ACrossedDropRowsCancelStopsWhatThePayloadHostSendsForItsDrag) {
    make();
    ASSERT_TRUE(installed());
    const DragSessionID gesture{0x51, 0x31};
    // Two rows with unlike keys, one made from the drag and one from a peer and its batch, so a
    // cancel sent down the wrong path would show in the journal.
    model->transferCenter()->reportDragProgress(gesture, 100, "Holiday Film.mov", 0, 5000);
    model->transferCenter()->begin({"machine-b", 7}, "Notes", 1, TransferRow::Direction::up, 10);
    parts->journal->clear();

    model->transferCenter()->onCancel()({"machine-b", 7});
    EXPECT_TRUE(parts->journal->lines().empty());
    // dragKey() turns the gesture into its row's key; the journal line must name the same gesture
    // again, so nothing of it may be lost on the way back.
    model->transferCenter()->onCancel()(TransferCenter::dragKey(gesture));
    EXPECT_EQ(parts->journal->lines(),
              (std::vector<std::string>{"payload.cancelServing(" + drag_doubles::dragIDText(gesture) + ")"}));
    // Both rows end as canceled, the batch's too, though its cancel wrote nothing to the journal.
    for (const TransferRow& row : model->transferCenter()->rows())
        EXPECT_EQ(row.state, TransferRow::State::canceled()) << row.id.peerID;
}

TEST_F(PairingViewModelDrag, WithoutDragStackOptionsThereIsNoStack) {
    // The dragStack option is left unset, so there is nothing to make a stack from. The two calls
    // below must cope with that and must not create one.
    M::Options options{[] { return std::optional<std::string>("Studio"); }};
    model = M::make(test.environment(), "m-model", std::move(options));
    test.queues->runUntilIdle();
    EXPECT_FALSE(model->dragStack());
    model->applyNativeDragHandoffSetting();
    model->retireLocalGhostDragPasteboard();
    EXPECT_FALSE(model->dragStack());
}
