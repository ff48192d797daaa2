/*
 * Builds a real ClipboardBridge around in-memory and recording doubles and keeps a pointer to
 * each, so a test can act on one side and read the outcome on the other. Queued work does not run
 * by itself: a test changes the pasteboard or raises a manager callback, then calls run() or
 * tick(), and looks at the result afterwards. The lambdas given to the bridge read the rig's
 * fields at the moment of each call, so an answer can be changed halfway through a test.
 */
#pragma once
// The clipboard bridge on the in-memory pasteboard, its manager a recording stand-in, on manual queues
// with a temporary pull store and bundle staging folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/tests/RecordingClipboardManager.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel::cliptest {

// Keeps every notice the bridge posts: "received <name>" or "failed <name>".
class RecordingNotifier final : public TransferNotifier {
public:
    void notifyReceived(const std::string& name, int64_t fileCount) override {
        // A count of one adds nothing, so a single file reads "received a.txt" and three read
        // "received a.txt x3".
        notices.push_back("received " + name + (fileCount == 1 ? "" : " x" + std::to_string(fileCount)));
    }
    void notifyDropFailed(const std::string& name, int64_t fileCount) override {
        notices.push_back("failed " + name + (fileCount == 1 ? "" : " x" + std::to_string(fileCount)));
    }
    void notifyStillArriving(const std::string& name) override { notices.push_back("arriving " + name); }
    void notifyDragNotice(const std::string& sentence, const std::string& key) override {
        notices.push_back("drag " + key + " " + sentence);
    }
    void requestAuthorizationIfEnabled() override { notices.push_back("authorize"); }
    std::vector<std::string> notices;
};

// The order of members matters. The folder comes before the paths built from it, and the queues
// before the scheduler that uses their main queue. The bridge is declared last and so destroyed
// first, while everything its lambdas touch still exists. Those lambdas capture the rig's address,
// so a rig must not be copied or moved.
struct BridgeRig {
    testsupport::TemporaryFolder tmp;
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
        std::make_shared<platform::InMemoryDefaultsStore>();
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
    std::shared_ptr<platform::SimulatedEventSystem> events = platform::SimulatedEventSystem::make();
    std::shared_ptr<DropStagingSweepListeners> sweep = std::make_shared<DropStagingSweepListeners>();
    std::shared_ptr<platform::InMemoryPasteboard> pb = std::make_shared<platform::InMemoryPasteboard>();
    std::shared_ptr<RecordingClipboardManager> manager = std::make_shared<RecordingClipboardManager>();
    std::shared_ptr<RecordingPollScheduler> scheduler =
        std::make_shared<RecordingPollScheduler>(queues->mainQueue());
    std::filesystem::path pulls = tmp.path() / "ClipboardPulls";
    std::filesystem::path staging = tmp.path() / "received";
    bool secureInput = false;
    // Empty until a test assigns a folder. The bridge asks for it through a lambda, so assigning
    // it after construction works.
    std::shared_ptr<platform::PrivateFolder> stagingFolder;
    std::shared_ptr<TransferProgressModel> progress;
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::vector<std::string> opened;  // what openURL was asked to open
    bool opens = true;                // what openURL answers
    std::vector<std::vector<std::filesystem::path>> revealed;
    std::shared_ptr<ClipboardBridge> bridge;

    explicit BridgeRig(bool changeHook = false) {
        // Registers the default settings before the bridge is made, so that it can read them from
        // the start.
        SettingsDefaults::registerInto(*defaults);
        std::filesystem::create_directories(pulls);
        std::filesystem::create_directories(staging);
        ClipboardBridgeServices services;
        services.queues = queues;
        services.defaults = defaults;
        services.files = files;
        services.events = events;
        // Without the observer the bridge has no hook to tell it of changes and depends on
        // polling, whose pace then adapts.
        if (changeHook)
            services.changeObserver = PasteboardChangeObserver::make(queues->mainQueue());
        services.dropStagingSweep = sweep;
        services.pullTimeoutScheduler = std::make_shared<SystemPullTimeoutScheduler>(*queues);
        services.secureInputActive = [this] { return secureInput; };
        services.pullStoreRoot = pulls;
        services.openURL = [this](const std::string& url) {
            opened.push_back(url);
            return opens;
        };
        services.revealURLs = [this](const std::vector<std::filesystem::path>& urls) {
            revealed.push_back(urls);
        };
        services.sendStagingFolder = [this] { return stagingFolder; };
        // Uses the manual clock, so the times the progress model sees move only when a test
        // advances the queues.
        progress = std::make_shared<TransferProgressModel>(queues->clock());
        // The services are moved into the bridge, so later changes have to go through the rig's
        // fields or the shared objects.
        bridge =
            ClipboardBridge::make(manager, pb, nullptr, notifier, progress, scheduler, std::move(services));
        // Installs the bridge but does not start it. Polling begins only in the tests that call
        // start(); the others drive each tick by hand.
        bridge->install();
    }
    void run() { queues->runUntilIdle(); }
    // A text from a peer, as the manager raises it on a session queue.
    void textFrom(const std::string& peer, const std::string& text, bool concealed = false) {
        // The callback runs on the test's own thread, and the write it leads to waits for run().
        // Two texts can thus be queued before either is handled.
        manager->callbacks().onClipboardUpdate.get()(peer, platform::PasteboardType::plainText,
                                                     Bytes(text.begin(), text.end()), concealed);
    }
    std::optional<std::string> pasted() { return pb->string(platform::PasteboardType::plainText); }
    // One tick and the work it starts.
    void tick() {
        bridge->pollTick();
        run();
    }
    // The plain text of everything sent so far: bundles (copied text travels as one) and texts.
    std::vector<std::string> sent() {
        // Bundles come first and plain texts after them, so the order between the two kinds is not
        // the order of sending. Representations of other types, such as RTF, are skipped.
        std::vector<std::string> out;
        for (const auto& bundle : manager->bundles())
            for (const auto& rep : bundle.bundle.representations())
                if (rep.uti == ClipboardTextUTI::plainText)
                    out.emplace_back(rep.data.begin(), rep.data.end());
        for (const auto& text : manager->texts())
            out.push_back(text);
        return out;
    }
};

}  // namespace ferrovel::cliptest
