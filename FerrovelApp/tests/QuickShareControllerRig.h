/*
 * Lets a test drive a Quick Share controller by hand, with its queued work and its clock moving
 * only when the test runs or advances them. A test may change the rig's members first; start()
 * then builds the controller if needed and hands it the link, where the controller leaves its two
 * channel hooks. From there the test plays the other side: it calls the hooks as a channel comes
 * or goes, delivers messages through the recording port, and answers the mount requests that
 * collect in the scripted service. Work posted to the queues stays there until settle() runs it,
 * so checks normally follow a settle().
 */
#pragma once
// A Quick Share controller over a scripted mount service, a recording drive channel port, manual
// queues and a home folder of its own, for the controller's tests and the views that drive it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/QuickShare/QuickShareController.h"
#include "FerrovelApp/tests/ScriptedMountService.h"
#include "FerrovelDrive/tests/DriveServingTestSupport.h"
#include "FerrovelDrive/tests/RecordingDrivePort.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"
#include "FerrovelApp/tests/QuickShareTestHome.h"

namespace ferrovel::quicksharetest {

namespace fs = std::filesystem;

// Stands in for the session manager: it reports no channel by itself, so peers come and go only
// through the test's own calls.
class FakeManagerLink final : public QuickShareManagerLink {
public:
    std::shared_ptr<ferrovel::testing::RecordingPort> port =
        std::make_shared<ferrovel::testing::RecordingPort>();
    // Both are filled by setDriveChannelHooks. The rig passes the link on only in start(), so a
    // test calls them after that.
    PeerHook ready;
    PeerHook lost;
    // Peers whose channel is up before the controller asks; fill this before start().
    std::vector<std::string> readyPeers;
    int refreshes = 0;

    std::shared_ptr<DriveChannelPort> drivePort() override { return port; }
    void setDriveChannelHooks(PeerHook onReady, PeerHook onLost) override {
        ready = std::move(onReady);
        lost = std::move(onLost);
    }
    std::vector<std::string> peersWithReadyDriveChannel() override { return readyPeers; }
    void refreshAdvertisedCapabilities() override { ++refreshes; }
};

// Folders outside the system's own (the policy refuses anything under /tmp), with a home of their own.
struct QuickShareControllerRig : QuickShareTestHome {
    // Also the source of the one clock that the drops, the trash and the controller share, so
    // advancing it moves time for all of them together.
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
        std::make_shared<platform::InMemoryDefaultsStore>();
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
    std::shared_ptr<ScriptedMountService> service = std::make_shared<ScriptedMountService>();
    // Uses the clock while members are being initialized, so it has to stay declared after queues.
    std::shared_ptr<IncomingDropMount> drops = IncomingDropMount::make(
        IncomingDropDriveStore::make(IncomingDropMount::sharedReadGraceNanos, queues->clock()));
    std::shared_ptr<platform::InMemoryWorkspace> workspace = std::make_shared<platform::InMemoryWorkspace>();
    std::shared_ptr<platform::InMemoryFileViewer> viewer = std::make_shared<platform::InMemoryFileViewer>();
    std::shared_ptr<ferrovel::testing::ManualServingExecutor> executor =
        std::make_shared<ferrovel::testing::ManualServingExecutor>();
    std::shared_ptr<FakeManagerLink> link = std::make_shared<FakeManagerLink>();
    std::optional<std::string> hostName = "Studio";
    // The names the rest of the application gives paired Macs (their broadcast names).
    std::map<std::string, std::string> peerNames;
    std::shared_ptr<QuickShareController> controller;

    QuickShareControllerRig() : QuickShareTestHome("quick-share-controller") {}
    // The controller goes first; the queues then run what is still posted while the other members
    // exist.
    ~QuickShareControllerRig() {
        controller.reset();
        queues->runUntilIdle();
    }

    // Builds without starting. The shared pointers are copied here, so swapping one in the rig
    // later does not reach this controller, while the lambdas read hostName and peerNames at each
    // call.
    void make() {
        QuickShareController::Dependencies deps;
        deps.defaults = defaults;
        deps.queues = queues;
        deps.clock = queues->clock();
        deps.mountService = service;
        deps.drops = drops;
        deps.files = files;
        deps.trash = std::make_shared<platform::Trash>(root.path() / "Trash", queues->clock());
        deps.workspace = workspace;
        deps.fileViewer = viewer;
        deps.selfMachineID = "mac-self";
        deps.localizedHostName = [this] { return hostName; };
        deps.peerDisplayName = [this](const std::string& id) {
            const auto found = peerNames.find(id);
            // An empty string says that the application has no name for this peer.
            return found == peerNames.end() ? std::string() : found->second;
        };
        // Hands out the rig's own executor, so that runAll() in servedManifest reaches the serving
        // work.
        deps.makeServingPool = [this] { return executor; };
        controller = QuickShareController::make(std::move(deps));
    }
    void start() {
        if (!controller)
            make();
        controller->start(link);
        settle();
    }
    void settle() { queues->runUntilIdle(); }
    QuickShareMountState state() const { return controller->viewModel().mountState(); }
    // Creates missing parents too, so "Inbox/Sub" makes both levels, and a second call with the
    // same name returns the same folder.
    fs::path folder(const std::string& name) {
        const fs::path path = root.path() / "home" / name;
        fs::create_directories(path);
        return path;
    }
    fs::path defaultMountPoint() const { return root.path() / "home" / "Ferrovel Drive"; }

    // What this Mac serves a peer whose drive channel is up: the device name and the share names.
    DriveManifest servedManifest(const std::string& peer = "mac-peer") {
        link->ready(peer);
        // The hook may already have caused messages; dropping them leaves only what follows the
        // request.
        link->port->clear();
        EXPECT_TRUE(link->port->deliver(peer, DriveMessage(DriveManifestRequest{0})));
        // The serving work waits in the executor and its follow-up in the queues, so both are run,
        // in this order.
        executor->runAll();
        settle();
        for (const auto& message : link->port->sentTo(peer))
            if (const auto* manifest = message.as<DriveManifest>())
                return *manifest;
        ADD_FAILURE() << "no manifest served";
        return {};
    }
    // A peer that serves the shares, as the drive client hears it.
    void peerServes(const std::string& peer, const std::string& device,
                    const std::vector<std::string>& shares) {
        link->ready(peer);
        std::vector<DriveManifestShare> list;
        for (const auto& name : shares)
            list.push_back(
                DriveManifestShare{UUID::random(), name, false, {1000, 500, 40, 20, 1'048'576, 1'048'576}});
        // A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_TRUE(link->port->deliver(peer, DriveMessage(DriveManifest{1, device, list})));
        settle();
    }
    // Adds a folder and runs the probe and its hop back.
    std::exception_ptr add(const fs::path& path) {
        // The outer optional tells "never called back" from "called back with null", which means
        // success.
        std::optional<std::exception_ptr> result;
        controller->addShare(path, [&](std::exception_ptr error) { result = error; });
        settle();
        EXPECT_TRUE(result.has_value()) << "the add did not finish";
        return result.value_or(nullptr);
    }
};

}  // namespace ferrovel::quicksharetest
