#include <gtest/gtest.h>
#include <QSignalSpy>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FerrovelApp/QuickShare/QuickShareRegistry.h"
#include "FerrovelApp/QuickShare/QuickShareViewModel.h"
#include "FerrovelApp/Settings/SettingsKey.h"

namespace ferrovel {
namespace {

// A registry over stored records whose folders need not exist; `active` gives one share per flag.
std::unique_ptr<QuickShareRegistry> registryWith(const std::vector<bool>& active, bool sharing) {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < active.size(); ++i)
        list.push_back(QuickShareRecord{UUID::random(), "Share " + std::to_string(i),
                                        "/nowhere/" + std::to_string(i), true, active[i]});
    const std::string text = list.dump();
    auto defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    defaults->set(SettingsKey::quickShareRecords, platform::DefaultsValue::Data(text.begin(), text.end()));
    defaults->set(SettingsKey::quickShareMasterEnabled, sharing);
    return std::make_unique<QuickShareRegistry>(
        defaults, std::make_shared<platform::PosixFileCalls>(),
        std::make_shared<platform::Trash>("/nowhere/Trash", std::make_shared<platform::ManualClock>()));
}

std::vector<QuickShareRemoteDevice> devicesServing(const std::vector<int64_t>& counts) {
    std::vector<QuickShareRemoteDevice> devices;
    for (size_t i = 0; i < counts.size(); ++i)
        devices.push_back(QuickShareRemoteDevice{.id = "mac-" + std::to_string(i),
                                                 .displayName = "Mac " + std::to_string(i),
                                                 .shareCount = counts[i],
                                                 .shares = {},
                                                 .name = {}});
    return devices;
}

TEST(QuickShareViewModel, StartsWithTheDriveOffAndNothingShared) {
    QuickShareViewModel model;
    EXPECT_EQ(model.mountState(), QuickShareMountState::unavailable());
    EXPECT_TRUE(model.sharingFromThisMac());
    EXPECT_TRUE(model.localShares().empty());
    EXPECT_TRUE(model.remoteDevices().empty());
    EXPECT_FALSE(model.localSharesSuppressed());
    EXPECT_EQ(model.statusLine().toStdString(), "Ferrovel Drive off");
}

TEST(QuickShareViewModel, SummarisesSharesMacsAndTheMount) {
    struct Case {
        const char* what;
        std::vector<bool> active;
        bool sharing;
        std::vector<int64_t> remote;
        QuickShareMountState state;
        std::string line;
        bool suppressed;
    };
    const auto mounted = QuickShareMountState::mounted("/home/me/Ferrovel Drive");
    const auto off = QuickShareMountState::unavailable();
    const Case cases[] = {
        {"mounted, nothing online", {}, true, {}, mounted, "Drive ready · no shares online", false},
        {"mounted with both", {true, true}, true, {3}, mounted, "2 local · 3 remote · Drive ready", false},
        {"paused shares do not count",
         {true, false, false},
         true,
         {},
         mounted,
         "1 local · Drive ready",
         false},
        {"shares, not Macs", {}, true, {2, 3}, mounted, "5 remote · Drive ready", false},
        {"a Mac serving nothing", {false}, true, {0}, mounted, "Drive ready · no shares online", false},
        {"failed",
         {true, true},
         true,
         {3},
         QuickShareMountState::failed("disk full"),
         "Ferrovel Drive unavailable",
         false},
        {"failed, nothing",
         {},
         true,
         {},
         QuickShareMountState::failed(""),
         "Ferrovel Drive unavailable",
         false},
        {"off, nothing", {}, true, {}, off, "Ferrovel Drive off", false},
        {"off, local only", {true, true, true, true}, true, {}, off, "4 local · Sharing", false},
        {"off, remote only", {}, true, {1}, off, "1 remote · Drive off", false},
        {"off, both", {true}, true, {2}, off, "1 local · 2 remote · Drive off", false},
        {"mounting", {true}, true, {4}, QuickShareMountState::mounting(), "Mounting Ferrovel Drive…", false},
        {"sharing off with active shares", {true, true, false}, false, {}, off, "2 local · Sharing", true},
        {"sharing off, only paused shares", {false, false}, false, {}, off, "Ferrovel Drive off", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QuickShareViewModel model;
        const auto registry = registryWith(c.active, c.sharing);
        model.apply(*registry, devicesServing(c.remote), c.state);
        EXPECT_EQ(model.statusLine().toStdString(), c.line);
        EXPECT_EQ(model.localSharesSuppressed(), c.suppressed);
        EXPECT_EQ(model.sharingFromThisMac(), c.sharing);
        EXPECT_EQ(model.localShares(), registry->shares());
    }
}

TEST(QuickShareViewModel, PublishesOnlyWhatChanged) {
    QuickShareViewModel model;
    QSignalSpy shares(&model, &QuickShareViewModel::localSharesChanged);
    QSignalSpy sharing(&model, &QuickShareViewModel::sharingFromThisMacChanged);
    QSignalSpy devices(&model, &QuickShareViewModel::remoteDevicesChanged);
    QSignalSpy state(&model, &QuickShareViewModel::mountStateChanged);
    QSignalSpy suppressed(&model, &QuickShareViewModel::localSharesSuppressedChanged);
    QSignalSpy summary(&model, &QuickShareViewModel::summaryChanged);
    const auto counts = [&] {
        return std::vector<int>{static_cast<int>(shares.count()),     static_cast<int>(sharing.count()),
                                static_cast<int>(devices.count()),    static_cast<int>(state.count()),
                                static_cast<int>(suppressed.count()), static_cast<int>(summary.count())};
    };

    const auto registry = registryWith({true}, false);
    const auto remote = devicesServing({2});
    model.apply(*registry, remote, QuickShareMountState::mounted("/a"));
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 1, 1, 1}));
    model.apply(*registry, remote, QuickShareMountState::mounted("/a"));
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 1, 1, 1}));

    // Another mount point, another failure message: each a state of its own.
    model.apply(*registry, remote, QuickShareMountState::mounted("/b"));
    model.apply(*registry, remote, QuickShareMountState::failed("refused"));
    model.apply(*registry, remote, QuickShareMountState::failed("timed out"));
    model.apply(*registry, remote, QuickShareMountState::failed("timed out"));
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 4, 1, 4}));
    EXPECT_EQ(model.mountState(), QuickShareMountState::failed("timed out"));

    // A paired Mac's share renamed: the same count, still a change of the devices.
    auto renamed = remote;
    renamed[0].shares.push_back(QuickShareRemoteShare{UUID::random(), "Photos"});
    model.apply(*registry, renamed, QuickShareMountState::failed("timed out"));
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 2, 4, 1, 5}));

    // Every property already holds its new value when the first signal arrives.
    registry->setSharingFromThisMac(true);
    bool consistent = false;
    QObject::connect(&model, &QuickShareViewModel::sharingFromThisMacChanged, [&] {
        consistent = model.sharingFromThisMac() && !model.localSharesSuppressed() &&
                     model.mountState() == QuickShareMountState::mounting();
    });
    model.apply(*registry, renamed, QuickShareMountState::mounting());
    EXPECT_TRUE(consistent);
    EXPECT_EQ(counts(), (std::vector<int>{1, 2, 2, 5, 2, 6}));
}

}  // namespace
}  // namespace ferrovel
