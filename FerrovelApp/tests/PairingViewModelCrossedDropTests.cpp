// The crossed-drop progress center the model makes: always there, and notifying through the model's
// transfer notifier only while the notch drop zone is off.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDropProgress/CrossedDropProgressCenter.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Transfers/TransferNotifier.h"

using namespace ferrovel;

namespace {

struct FailedDropNotes final : TransferNotifier {
    std::vector<std::string> failed;
    void notifyReceived(const std::string&, int64_t) override {}
    void notifyDropFailed(const std::string& name, int64_t count) override {
        failed.push_back(name + " " + std::to_string(count));
    }
    void notifyStillArriving(const std::string&) override {}
    void notifyDragNotice(const std::string&, const std::string&) override {}
    void requestAuthorizationIfEnabled() override {}
};

// Each snapshot holds one item that has already failed, so nothing has to progress before the
// center can see an end.
struct FailedSource final : CrossedDropProgressReporting {
    std::vector<CrossedDropProgress> progressSnapshot() override {
        return {CrossedDropProgress{"1-a.png", "a.png", 3, 9, DropTransferState::failed}};
    }
    void cancel() override {}
};

}  // namespace

TEST(PairingViewModelCrossedDrop, TheCenterNotifiesThroughTheModelsNotifierWhileTheNotchIsOff) {
    // Each round gets a new environment, notifier and model, so the second cannot pass on what the
    // first left behind.
    for (const bool notchOn : {true, false}) {
        SCOPED_TRACE(notchOn);
        platform::TestEnvironment test = platform::makeTestEnvironment();
        SettingsDefaults::registerInto(*test.defaults);
        test.defaults->set(SettingsKey::showNotchDropZone, platform::DefaultsValue(notchOn));
        PairingViewModel::Options options{[] { return std::optional<std::string>("Studio"); }};
        const auto notes = std::make_shared<FailedDropNotes>();
        options.transferNotifier = notes;
        const auto model = PairingViewModel::make(test.environment(), "m-self", options);
        const std::shared_ptr<CrossedDropProgressCenter>& center = model->crossedDropProgress();
        ASSERT_TRUE(center);
        int ends = 0;
        center->onEnded = [&ends](const CrossedDropEnd&) { ++ends; };
        const auto source = std::make_shared<FailedSource>();
        // The end callback is set first because nothing is pumped after this call: the count and
        // the note must both be there when bind() returns.
        center->bind(source);
        EXPECT_EQ(ends, 1);
        // The end is reported either way; the setting changes just the note. It carries the item's
        // second field, a.png and not 1-a.png, and a count of one.
        EXPECT_EQ(notes->failed, notchOn ? std::vector<std::string>{} : std::vector<std::string>{"a.png 1"});
    }
}
