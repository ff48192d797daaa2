// The Quick Share controller over a scripted mount service, a recording drive channel port and manual
// queues: settings, shares, serving, the mount requests and their outcomes, reveal and quit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelApp/QuickShare/QuickShareController.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Transfers/ReceiveDestination.h"
#include "FerrovelApp/tests/QuickShareControllerRig.h"
#include "FerrovelApp/tests/ScriptedMountService.h"
#include "FerrovelDrive/tests/DriveServingTestSupport.h"
#include "FerrovelDrive/tests/RecordingDrivePort.h"
#include "FerrovelDriveMountKit/Store/DriveStoreError.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using Outcome = QuickShareMountOutcome;
using quicksharetest::ScriptedMountService;
using State = QuickShareMountState;
using ferrovel::nanoseconds::second;

using quicksharetest::FakeManagerLink;
using ControllerRig = quicksharetest::QuickShareControllerRig;

// Gives the text a user would read. The error must not be null, since rethrowing a null pointer is
// undefined. QuickShareError is caught first because its text is built with the defaults, which
// hold the folders it names; an exception outside both handlers passes on to the caller.
std::string descriptionOf(const std::exception_ptr& error, const platform::DefaultsStore& defaults) {
    try {
        std::rethrow_exception(error);
    } catch (const QuickShareError& e) {
        return e.description(defaults);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The broadcast name wins if something usable is left of it, then the host name, then the fixed
// "Mac". Slashes and the tab are dropped while angle brackets stay, so "Desk", tab, "top" becomes
// "Desktop". A name of only dots counts as none, although dots at the front of a longer name are
// kept.
TEST(QuickShareController, TheDriveNamesThisMacFromTheBroadcastNameElseTheHostName) {
    struct Case {
        const char* what;
        std::optional<std::string> broadcastName;
        std::optional<std::string> hostName;
        std::string expected;
    };
    const Case cases[] = {
        {"no broadcast name", std::nullopt, "Studio", "Studio"},
        {"an empty broadcast name", "", "Studio", "Studio"},
        {"a blank broadcast name", "   ", "Studio", "Studio"},
        {"a tab inside the broadcast name", "Desk\ttop", "Studio", "Desktop"},
        {"path pieces and markup in the broadcast name", "../<b>Desk</b>/A", "Studio", "..<b>Desk<b>A"},
        {"a broadcast name of only dots", "..", "Studio", "Studio"},
        {"no host name either", "", std::nullopt, "Mac"},
        {"a blank host name", std::nullopt, "  ", "Mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, with both names in place before start(), so no setting carries
        // over.
        ControllerRig rig;
        if (c.broadcastName)
            rig.defaults->set(SettingsKey::broadcastDisplayName, *c.broadcastName);
        rig.hostName = c.hostName;
        rig.start();
        EXPECT_EQ(rig.servedManifest().deviceDisplayName, c.expected);
    }
}

TEST(QuickShareController, StartAnnouncesCapabilitiesServesAndMountsOnce) {
    ControllerRig rig;
    // Set before start(), so the controller has to find this peer by asking the link; its ready
    // hook is not called in this test.
    rig.link->readyPeers = {"mac-early"};
    rig.start();
    EXPECT_EQ(rig.link->refreshes, 1);
    EXPECT_EQ(rig.service->count("cleanup"), 1u);
    // The cleanup counted above does not show up in kinds(), which is why the list holds the mount
    // alone.
    EXPECT_EQ(rig.service->kinds(), std::vector<std::string>{"mount"});
    EXPECT_EQ(rig.service->calls.back().mountPoint, rig.defaultMountPoint());
    EXPECT_EQ(rig.state(), State::mounting());
    // A channel that was up before the hooks were set was announced: its manifest was asked for.
    bool asked = false;
    for (const auto& message : rig.link->port->sentTo("mac-early"))
        asked = asked || message.as<DriveManifestRequest>() != nullptr;
    EXPECT_TRUE(asked);
    rig.service->answerLast(Outcome::mounted(rig.defaultMountPoint()));
    rig.settle();
    EXPECT_EQ(rig.state(), State::mounted(rig.defaultMountPoint()));
}

TEST(QuickShareController, ServingAndTheViewDoNothingBeforeStart) {
    ControllerRig rig;
    // make() without start(): the controller exists but has no link yet. Each of the three calls
    // below must then be a quiet no-op, and the state stays unavailable because the early mount is
    // dropped, not kept for later.
    rig.make();
    rig.controller->applyServingShares();
    rig.controller->refreshViewModel();
    rig.controller->mount(false);
    rig.settle();
    EXPECT_TRUE(rig.service->calls.empty());
    EXPECT_TRUE(rig.controller->viewModel().remoteDevices().empty());
    EXPECT_EQ(rig.state(), State::unavailable());
}

TEST(QuickShareController, OnlyTheThreeServingSettingsCauseWork) {
    ControllerRig rig;
    rig.start();
    rig.service->answerLast(Outcome::mounted(rig.defaultMountPoint()));
    rig.settle();
    // A baseline taken after the start's own requests, so that the checks below count only what
    // each setting adds.
    const size_t before = rig.service->calls.size();

    rig.defaults->set(SettingsKey::showMenuBarIcon, false);
    rig.settle();
    EXPECT_EQ(rig.service->calls.size(), before) << "an unrelated setting caused a mount request";

    const fs::path elsewhere = rig.root.path() / "home" / "Drive Elsewhere";
    // Written straight to the defaults and not through the controller, so the reaction has to come
    // from its observation of the store.
    rig.defaults->set(SettingsKey::quickShareMountPoint, elsewhere.string());
    rig.settle();
    // Exactly one more call: moving the mount point asks for a mount at the new path, with no
    // separate unmount request before it.
    ASSERT_EQ(rig.service->calls.size(), before + 1);
    EXPECT_EQ(rig.service->calls.back().kind, "mount");
    EXPECT_EQ(rig.service->calls.back().mountPoint, elsewhere);

    rig.defaults->set(SettingsKey::quickShareAutoMount, false);
    rig.settle();
    ASSERT_EQ(rig.service->calls.size(), before + 2);
    EXPECT_EQ(rig.service->calls.back().kind, "unmount");
    // The state turns unavailable although the service has not answered the unmount yet.
    EXPECT_EQ(rig.state(), State::unavailable());
}

TEST(QuickShareController, SwitchingAutoMountOffUnmountsAndStoresIt) {
    ControllerRig rig;
    rig.start();
    // Called while the start's mount is still unanswered. The controller both stores the setting
    // and asks for the unmount; since it also watches the store, its own write comes back to it
    // and must not lead to a second unmount.
    rig.controller->setAutoMount(false);
    rig.settle();
    EXPECT_EQ(rig.service->kinds(), (std::vector<std::string>{"mount", "unmount"}));
    EXPECT_EQ(rig.defaults->object(SettingsKey::quickShareAutoMount), platform::DefaultsValue(false));
    EXPECT_EQ(rig.state(), State::unavailable());
    // The write's own notification changes nothing more.
    EXPECT_EQ(rig.service->kinds().size(), 2u);
}

TEST(QuickShareController, AddingWhileSharingIsOffTurnsItOnAndServesTheFolder) {
    ControllerRig rig;
    rig.start();
    rig.controller->setSharingFromThisMac(false);
    // With sharing off a peer still gets a manifest, one that lists no shares.
    EXPECT_TRUE(rig.servedManifest().shares.empty());
    // The add itself has to turn sharing on, both in the registry and in the stored setting;
    // otherwise the folder would be listed on this Mac but not served.
    EXPECT_EQ(rig.add(rig.folder("Projects")), nullptr);
    EXPECT_TRUE(rig.controller->registry().sharingFromThisMac());
    EXPECT_EQ(rig.defaults->object(SettingsKey::quickShareMasterEnabled), platform::DefaultsValue(true));
    const auto served = rig.servedManifest();
    ASSERT_EQ(served.shares.size(), 1u);
    EXPECT_EQ(served.shares.front().displayName, "Projects");
    EXPECT_EQ(rig.controller->viewModel().localShares().size(), 1u);
}

TEST(QuickShareController, RefusedAndUnreadableFoldersAddNothing) {
    ControllerRig rig;
    rig.start();
    // Puts the receive folder inside the rig's home, so that "Inbox/Sub" lies within it and the
    // message can shorten its path to "~/Inbox".
    rig.defaults->set(SettingsKey::transferDestinationPath, (rig.root.path() / "home" / "Inbox").string());
    rig.settle();
    struct Case {
        const char* what;
        fs::path folder;
        std::function<void()> arrange;
        std::string expected;
    };
    const fs::path unlisted = rig.folder("Unlisted");
    // The folders are created while this table is built, before the first add. The last two cases
    // share one text: a folder that is gone and one that cannot be listed are both reported as
    // unreadable, each under its own last path component.
    const Case cases[] = {
        {"inside the receive folder",
         rig.folder("Inbox/Sub"),
         {},
         "Ferrovel uses \u201c~/Inbox\u201d for incoming file transfers. Pick a folder outside it to share."},
        {"the mount point",
         rig.defaultMountPoint(),
         {},
         "Ferrovel mounts remote shares at \u201c~/Ferrovel Drive\u201d. Pick a different folder."},
        {"a missing folder",
         rig.root.path() / "home" / "Gone",
         {},
         "Ferrovel can't read \u201cGone\u201d. Your user needs permission to read that folder and open its "
         "subfolders (ls -ld shows who may); have its owner grant it, then try again."},
        {"a folder whose listing fails", unlisted,
         [&] { rig.files->failCall(platform::FileCalls::Call::listDirectory, EACCES); },
         "Ferrovel can't read \u201cUnlisted\u201d. Your user needs permission to read that folder and "
         "open its subfolders (ls -ld shows who may); have its owner grant it, then try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Arranged right before its own add, and in the last case, so the injected listing error
        // cannot reach the other folders.
        if (c.arrange)
            c.arrange();
        const auto error = rig.add(c.folder);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(descriptionOf(error, *rig.defaults), c.expected);
        // The registry must still be empty after each refusal, as the cases share one rig.
        EXPECT_TRUE(rig.controller->registry().shares().empty());
    }
}

// Both adds are made before the queues run, so the second arrives while the first is unfinished.
// The newer one wins, and the older one's completion is not called at all, not even with an error,
// so a caller must not wait for it.
TEST(QuickShareController, OfTwoQuickAddsOnlyTheSecondAdds) {
    ControllerRig rig;
    rig.start();
    int firstCalls = 0;
    std::optional<std::exception_ptr> second_;
    rig.controller->addShare(rig.folder("First"), [&](std::exception_ptr) { ++firstCalls; });
    rig.controller->addShare(rig.folder("Second"), [&](std::exception_ptr error) { second_ = error; });
    rig.settle();
    EXPECT_EQ(firstCalls, 0) << "the overtaken add ends quietly";
    ASSERT_TRUE(second_.has_value());
    // A null error means that the add succeeded.
    EXPECT_EQ(*second_, nullptr);
    ASSERT_EQ(rig.controller->registry().shares().size(), 1u);
    EXPECT_EQ(rig.controller->registry().shares().front().displayName, "Second");
}

TEST(QuickShareController, PausingAShareStopsServingItAndResumingServesItAgain) {
    ControllerRig rig;
    rig.start();
    ASSERT_EQ(rig.add(rig.folder("Photos")), nullptr);
    // Copied out, because the registry's entry may change with each toggle while the ID stays the
    // handle for it.
    const UUID id = rig.controller->registry().shares().front().id;
    rig.controller->toggleShareActive(id);
    // A paused share leaves the manifest but not the registry: the same ID brings it back below.
    EXPECT_TRUE(rig.servedManifest().shares.empty());
    rig.controller->toggleShareActive(id);
    ASSERT_EQ(rig.servedManifest().shares.size(), 1u);
    rig.controller->toggleShareActive(UUID::random());  // unknown: nothing
    EXPECT_EQ(rig.servedManifest().shares.size(), 1u);
    rig.controller->openOriginal(id);
    // The workspace receives the folder as a file URL, not as a plain path.
    EXPECT_EQ(rig.workspace->opened(), std::vector<std::string>{fileURLString(rig.folder("Photos"))});
}

TEST(QuickShareController, AutoMountOffAtStartIsUnavailableWithOneUnmount) {
    ControllerRig rig;
    rig.defaults->set(SettingsKey::quickShareAutoMount, false);
    rig.start();
    // With auto mount off the start still sends one unmount, although this controller has mounted
    // nothing, and no mount at all.
    EXPECT_EQ(rig.service->kinds(), std::vector<std::string>{"unmount"});
    rig.service->answerLast(Outcome::unmounted());
    rig.settle();
    EXPECT_EQ(rig.state(), State::unavailable());
}

TEST(QuickShareController, TheFirstOfTwoQuickMountsCannotClearTheSecondsTask) {
    ControllerRig rig;
    rig.start();
    // Asked for while the start's mount is unanswered, which leaves two requests open. The second
    // reaches the service at once, without a settle().
    rig.controller->mount(false);
    EXPECT_EQ(rig.service->kinds(), (std::vector<std::string>{"mount", "mount"}));
    // Answered by index to let the older request end after the newer one began. Its result belongs
    // to a task already replaced, so it may change neither the state nor the task; only answer 1
    // below may do that.
    rig.service->answer(0, Outcome::cancelled());
    rig.settle();
    EXPECT_EQ(rig.state(), State::mounting()) << "the older request cleared the newer one's task";
    EXPECT_TRUE(rig.controller->hasMountTask());
    rig.service->answer(1, Outcome::mounted(rig.defaultMountPoint()));
    rig.settle();
    EXPECT_EQ(rig.state(), State::mounted(rig.defaultMountPoint()));
    EXPECT_FALSE(rig.controller->hasMountTask());
}

// Tells two failures apart. A mount request that failed is tried again when a peer's channel comes
// up. A failure reported by supervision, after the drive had been mounted, stays until the user
// asks for a retry.
TEST(QuickShareController, AFailedMountIsRetriedOnAReadyChannelButASupervisionFailureNever) {
    ControllerRig rig;
    rig.start();
    rig.service->answerLast(Outcome::failed("mount_nfs: No such device"));
    rig.settle();
    EXPECT_EQ(rig.state(), State::failed("mount_nfs: No such device"));
    rig.link->ready("mac-peer");
    rig.settle();
    // The automatic retry is recorded as a plain "mount"; recovery is kept for mount(true),
    // recorded as "mount+recovery".
    EXPECT_EQ(rig.service->kinds(), (std::vector<std::string>{"mount", "mount"}))
        << "one retry, without recovery";

    rig.service->answerLast(Outcome::mounted(rig.defaultMountPoint()));
    rig.settle();
    // Comes through the supervision path and not as the answer to a request, which is what bars
    // the automatic retry.
    rig.service->supervision(Outcome::failed("Ferrovel Drive is no longer mounted."));
    rig.settle();
    EXPECT_EQ(rig.state(), State::failed("Ferrovel Drive is no longer mounted."));
    rig.link->ready("mac-other");
    // Tries both peer changes, a channel coming up and one going down; the count has to stay at
    // the two mounts from before.
    rig.link->lost("mac-other");
    rig.settle();
    EXPECT_EQ(rig.service->kinds().size(), 2u) << "a supervision failure was retried";
    // The user's Retry still mounts, with recovery.
    rig.controller->mount(true);
    EXPECT_EQ(rig.service->kinds().back(), "mount+recovery");
}

TEST(QuickShareController, ADropFallsBackToTheFileManagerOnlyWhileMounted) {
    ControllerRig rig;
    rig.start();
    // The first pair of parentheses fetches the hook that the controller installed, the second
    // calls it. A mount is still under way here, so the report must not replace the mounting state
    // with a failure.
    rig.drops->onMountlessFallback()();
    rig.settle();
    EXPECT_EQ(rig.state(), State::mounting()) << "a fallback while mounting changed the state";
    rig.service->answerLast(Outcome::mounted(rig.defaultMountPoint()));
    rig.settle();
    // The same report while mounted shows that the drive is gone after all, so the state turns to
    // failed.
    rig.drops->onMountlessFallback()();
    rig.settle();
    EXPECT_EQ(
        rig.state(),
        State::failed("Ferrovel Drive is not mounted. Drops into other apps fall back to the file manager."));
    // Not a supervision failure: the next peer change mounts again.
    rig.link->ready("mac-peer");
    rig.settle();
    EXPECT_EQ(rig.service->kinds().back(), "mount");
}

TEST(QuickShareController, RevealSelectsOnlyAFolderOfTheVolume) {
    ControllerRig rig;
    rig.start();
    // The last two names are ones a peer can send but that cannot be used unchanged as one folder
    // name.
    rig.peerServes("mac-studio", "Studio", {"Photos", "..", "a/b"});
    const fs::path volume = rig.defaultMountPoint();

    // A reveal before the drive is mounted opens nothing in the viewer, and it is not replayed
    // once the mount succeeds: the cases below count from the requests made so far.
    rig.controller->revealRemoteShare("Studio", "Photos");
    EXPECT_TRUE(rig.viewer->requests().empty()) << "revealed before the drive was mounted";
    EXPECT_EQ(rig.service->kinds().back(), "mount");
    rig.service->answerLast(Outcome::mounted(volume));
    rig.settle();

    struct Case {
        const char* what;
        std::string device;
        std::string share;
        bool reveals;
    };
    // What counts is what the peer serves, not how the text looks. The share ".." is revealed
    // because Studio lists one by that name, while "../../etc" matches no listed share and the
    // device ".." matches no Mac.
    const Case cases[] = {
        {"a share of a Mac", "Studio", "Photos", true},
        {"a share the peer called ..", "Studio", "..", true},
        {"a share the peer called a/b", "Studio", "a/b", true},
        {"a share the Mac does not serve", "Studio", "Nope", false},
        {"a device that climbs out", "..", "Photos", false},
        {"a share that climbs out", "Studio", "../../etc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = rig.viewer->requests().size();
        rig.controller->revealRemoteShare(c.device, c.share);
        const auto requests = rig.viewer->requests();
        if (!c.reveals) {
            // A refused reveal is silent: no request reaches the viewer, not even for the parent
            // folder.
            EXPECT_EQ(requests.size(), before);
            continue;
        }
        ASSERT_EQ(requests.size(), before + 1);
        ASSERT_EQ(requests.back().size(), 1u);
        const fs::path item = requests.back().front();
        // The item has to sit directly in the device's folder. Used unchanged, "a/b" would have
        // the parent "Studio/a" and fail here, while ".." would pass this check and fail the one
        // on the file name below.
        EXPECT_EQ(item.parent_path(), volume / "Studio") << item;
        const std::string name = item.filename().string();
        EXPECT_TRUE(name != "." && name != ".." && !name.empty()) << item;
        // An ordinary name is kept as it is.
        if (c.share == "Photos") {
            EXPECT_EQ(item, volume / "Studio" / "Photos");
        }
    }
}

// The reply to a quit comes when the unmount ends, at once if the service throws, and after five
// seconds at the latest. It must come exactly once, because a second one would answer a request
// that is already over.
TEST(QuickShareController, QuitWhileMountedWaitsForTheUnmountOrFiveSeconds) {
    struct Case {
        const char* what;
        bool answers;            // the service reports the unmount's end
        bool throws;             // the service throws instead
        uint64_t answerAfter;    // virtual nanoseconds
        uint64_t expectedReply;  // virtual nanoseconds after the request
    };
    const Case cases[] = {
        {"an unmount that ends after 1 s", true, false, 1 * second, 1 * second},
        {"an unmount that never ends", false, false, 0, 5 * second},
        {"an unmount that throws", false, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ControllerRig rig;
        rig.start();
        rig.service->answerLast(Outcome::mounted(rig.defaultMountPoint()));
        rig.settle();
        // Set only after the drive is mounted, so that the quit alone is affected.
        rig.service->quitThrows = c.throws;
        int replies = 0;
        std::optional<uint64_t> repliedAt;
        const uint64_t asked = rig.queues->manualClock()->uptimeNanos();
        rig.controller->prepareForTermination([&] {
            ++replies;
            // Read inside the callback, so the value is the moment of the reply: the case that
            // never ends gives 5 s even though the clock is moved on by 10 s in one step.
            repliedAt = rig.queues->manualClock()->uptimeNanos() - asked;
        });
        rig.settle();
        if (c.answers) {
            rig.queues->advance(c.answerAfter);
            // One second has passed and the unmount is still open, so there is no reply yet.
            EXPECT_EQ(replies, 0);
            // The point is cleared before the end is reported, so code run by done() already finds
            // it empty.
            rig.service->point.reset();
            rig.service->calls.back().done();
            rig.settle();
        }
        // Runs past the five-second limit in each case. A limit left armed after an earlier reply
        // would show up here as a second one.
        rig.queues->advance(10 * second);
        rig.settle();
        if (c.answers)  // a late end changes nothing
            rig.service->calls.back().done();
        rig.settle();
        EXPECT_EQ(replies, 1);
        EXPECT_EQ(repliedAt, c.expectedReply);
    }
}

// Readable means that the path can be opened and listed as a folder: an empty folder passes, a
// plain file does not. "full" appears twice, so the injected error is the only difference between
// its two results.
TEST(ReceiveDestination, ProbeReadableNeedsAListableFolder) {
    testsupport::TemporaryFolder root{"probe-readable"};
    fs::create_directories(root.path() / "full");
    fs::create_directories(root.path() / "empty");
    { std::ofstream(root.path() / "full" / "a.txt") << "a"; }
    { std::ofstream(root.path() / "file.txt") << "f"; }
    struct Case {
        const char* what;
        fs::path path;
        bool failListing;
        bool expected;
    };
    const Case cases[] = {
        {"a folder with a file", root.path() / "full", false, true},
        {"an empty folder", root.path() / "empty", false, true},
        {"a file", root.path() / "file.txt", false, false},
        {"a missing path", root.path() / "missing", false, false},
        {"a folder whose listing fails", root.path() / "full", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object per case keeps the injected failure and the count of close calls to that
        // case alone.
        platform::FaultyFileCalls files;
        if (c.failListing)
            files.failCall(platform::FileCalls::Call::listDirectory, EACCES);
        EXPECT_EQ(ReceiveDestination::probeReadable(c.path, files), c.expected);
        // Only an existing folder gets as far as being opened. It must be closed exactly once,
        // including when its listing failed.
        if (fs::is_directory(c.path)) {
            EXPECT_EQ(files.count(platform::FileCalls::Call::close), 1) << "the folder was left open";
        }
    }
}

// A paired Mac is shown by the name it goes by elsewhere (its broadcast name), while its folder in
// the drive keeps the manifest's name; a Mac the application has no name for shows the manifest's.
TEST(QuickShareController, RemoteMacsGoByTheirBroadcastNamesAndKeepTheirFolders) {
    quicksharetest::QuickShareControllerRig rig;
    // Only the first Mac gets a name from the application; "mac-attic" is left out to take the
    // fallback.
    rig.peerNames = {{"mac-studio", "Anna's Studio"}};
    rig.start();
    rig.peerServes("mac-studio", "studio-host", {"Photos"});
    rig.peerServes("mac-attic", "Attic", {"Music"});
    std::map<std::string, std::pair<std::string, std::string>> shown;
    // In these entries name is the text shown, while displayName keeps what the manifest sent. For
    // "mac-studio" they differ; for "mac-attic" both are "Attic".
    for (const auto& device : rig.controller->viewModel().remoteDevices())
        shown[device.id] = {device.name, device.displayName};
    EXPECT_EQ(shown["mac-studio"], (std::pair<std::string, std::string>{"Anna's Studio", "studio-host"}));
    EXPECT_EQ(shown["mac-attic"], (std::pair<std::string, std::string>{"Attic", "Attic"}));
}

}  // namespace
}  // namespace ferrovel
