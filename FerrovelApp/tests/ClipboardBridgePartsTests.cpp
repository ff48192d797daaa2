/*
 * These tests exercise the clipboard bridge's helpers one at a time, without a bridge or a peer.
 * Settings and polling intervals are checked as tables of inputs and results. The staging tests
 * put real files in a temporary folder, describe them on an in-memory pasteboard and see which
 * ones a reclaim deletes, counting directory listings to prove when it does no work. The link
 * tests read back the command line a scripted process runner was given.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FerrovelApp/Clipboard/ClipboardBridgeSettings.h"
#include "FerrovelApp/Clipboard/ClipboardLinkOpener.h"
#include "FerrovelApp/Clipboard/ClipboardPullStaging.h"
#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelApp/Clipboard/PasteboardAdapter.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
namespace fs = std::filesystem;
namespace T = platform::PasteboardType;

namespace {

TEST(ClipboardBridgeSettings, ReadsEveryCallFromTheDefaults) {
    struct Case {
        const char* name;
        std::optional<platform::DefaultsValue> direction;
        std::optional<platform::DefaultsValue> maxBytes;
        ClipboardDirection expectedDirection;
        int64_t expectedMaxBytes;
    };
    // A direction other than the exact text oneWay reads as twoWay, letter case included. A size
    // of 0 or below falls back to 1,048,576, and a larger one is capped, so 100,000,000 becomes
    // 33,554,432 while 2,000,000 passes unchanged.
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, std::nullopt, ClipboardDirection::twoWay, 1'048'576},
        {"exactly oneWay", "oneWay", 0, ClipboardDirection::oneWay, 1'048'576},
        {"another letter case", "OneWay", -5, ClipboardDirection::twoWay, 1'048'576},
        {"twoWay", "twoWay", 100'000'000, ClipboardDirection::twoWay, 33'554'432},
        {"within the range", "sideways", 2'000'000, ClipboardDirection::twoWay, 2'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto defaults = std::make_shared<platform::InMemoryDefaultsStore>();
        // A missing value is left out of the store rather than written as some default, so the
        // first case really takes the path for an absent key.
        if (c.direction)
            defaults->set(SettingsKey::clipboardDirection, *c.direction);
        if (c.maxBytes)
            defaults->set(SettingsKey::clipboardMaxBytes, *c.maxBytes);
        auto settings = ClipboardBridgeSettings::fromDefaults(defaults);
        EXPECT_EQ(settings.clipboardDirection(), c.expectedDirection);
        EXPECT_EQ(settings.clipboardMaxBytes(), c.expectedMaxBytes);
        EXPECT_TRUE(settings.openNotchDropLinks());
        EXPECT_TRUE(settings.revealNotchDropReceivesInFinder());
        // The settings object was made before these writes and must still see them: it reads the
        // store at each call, so a change takes effect without building it again.
        defaults->set(SettingsKey::openNotchDropLinks, false);
        defaults->set(SettingsKey::clipboardMaxBytes, 4096);
        EXPECT_FALSE(settings.openNotchDropLinks());
        EXPECT_EQ(settings.clipboardMaxBytes(), 4096);
    }
}

TEST(ClipboardPollCadence, ChoosesTheNextInterval) {
    struct Case {
        const char* name;
        ClipboardPollCadence cadence;
        double seconds;
    };
    // The flags stand for the change hook, a living bridge, sharing, an eligible peer and an
    // unchanged last tick, and several are set at once to pin which one wins. The hook beats the
    // rest. A missing bridge gives 5 even with an eligible peer, and sharing that is off gives 10
    // where that peer would give 0.5. The last tick matters only when none of these decides.
    const std::vector<Case> cases = {
        {"the change hook, whatever else", {true, true, true, true, false}, 10},
        {"the change hook with sharing off", {true, true, false, false, true}, 10},
        {"sharing off", {false, true, false, true, false}, 10},
        {"an eligible peer", {false, true, true, true, true}, 0.5},
        {"unchanged at the last tick", {false, true, true, false, true}, 15},
        {"changed at the last tick", {false, true, true, false, false}, 5},
        {"the bridge is gone", {false, false, true, true, true}, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.cadence.nextInterval(), c.seconds) << c.name;
}

void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

// Builds one item that holds the whole list as a single file URL value, each URL ended by a
// carriage return and line feed, so two paths give two lines in one value and not two items.
platform::PasteboardItem fileItem(const std::vector<fs::path>& paths) {
    platform::PasteboardItem item;
    std::string list;
    for (const auto& path : paths)
        list += fileURLString(path) + "\r\n";
    item.values.emplace_back(T::fileURL, platform::PasteboardBytes(list.begin(), list.end()));
    return item;
}

// The members are declared in the order they depend on each other: root needs tmp, adapter needs
// pb, and staging needs files. The store starts with two finished files and one partial, so a test
// can tell apart what a reclaim keeps for being referenced and what it keeps for being unfinished.
struct StagingRig {
    testsupport::TemporaryFolder tmp;
    fs::path root = tmp.path() / "ClipboardPulls";
    std::shared_ptr<platform::InMemoryPasteboard> pb = std::make_shared<platform::InMemoryPasteboard>();
    PasteboardAdapter adapter{pb};
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
    ClipboardPullStaging staging{files};
    StagingRig() {
        fs::create_directories(root);
        touch(root / "pasted file.pdf");
        touch(root / "old.txt");
        touch(root / ".ferrovel-5-0.partial");
    }
    void reclaim() { staging.reclaim(root, *pb, adapter); }
};

TEST(ClipboardPullStaging, KeepsWhatThePasteboardReferencesAndStopsOnceEmpty) {
    StagingRig rig;
    // A file of the store reached through a link to it counts as referenced.
    fs::create_directory_symlink(rig.root, rig.tmp.path() / "alias");
    // The list also names a path outside the store, which must neither disturb the match for the
    // aliased file nor be touched.
    rig.pb->copyFromElsewhere(fileItem({rig.tmp.path() / "alias" / "pasted file.pdf", "/etc/hostname"}));
    rig.reclaim();
    EXPECT_TRUE(fs::exists(rig.root / "pasted file.pdf"));
    EXPECT_FALSE(fs::exists(rig.root / "old.txt"));
    EXPECT_TRUE(fs::exists(rig.root / ".ferrovel-5-0.partial"));
    // The referenced file and the partial are still there, so the staging must go on looking at
    // later reclaims.
    EXPECT_TRUE(rig.staging.mayHoldFiles());

    // A reclaim leaves partials alone, so this one is removed by hand; otherwise the root could
    // not become empty. The plain text copied next references no file, which frees the last
    // finished one.
    fs::remove(rig.root / ".ferrovel-5-0.partial");
    rig.pb->copyFromElsewhere({{{T::plainText, {'x'}}}, {}, nullptr});
    rig.reclaim();
    EXPECT_TRUE(fs::is_empty(rig.root));
    EXPECT_FALSE(rig.staging.mayHoldFiles());

    // Until a pull lands, wakes and sweeps do no file work.
    touch(rig.root / "landed");
    const int listings = rig.files->count(platform::FileCalls::Call::listDirectory);
    rig.reclaim();
    // An unchanged listing count proves the reclaim returned before looking at the folder, not
    // merely that it spared the new file. noteFilesMayLand is what makes it look again, so it has
    // to be called when a pull may write here.
    EXPECT_EQ(rig.files->count(platform::FileCalls::Call::listDirectory), listings);
    EXPECT_TRUE(fs::exists(rig.root / "landed"));
    rig.staging.noteFilesMayLand();
    rig.reclaim();
    EXPECT_FALSE(fs::exists(rig.root / "landed"));
}

TEST(ClipboardPullStaging, LazyItemsOnThePasteboardOrNoRootDeleteNothing) {
    StagingRig rig;
    auto registry = std::make_shared<LazyPullRegistry>();
    auto provider = LazyFileProvider::make({5, 0}, registry, nullptr, 2, false, nullptr, [] { return true; });
    rig.pb->clearContents();
    rig.pb->writeObjects({makeLazyFileItem(provider)});
    // The lazy item stands for a file whose place is not known yet, so nothing in the store can be
    // called unreferenced. This reclaim and the one without a root both stop before listing the
    // folder, hence the count of 0.
    rig.reclaim();
    rig.staging.reclaim(std::nullopt, *rig.pb, rig.adapter);
    EXPECT_TRUE(fs::exists(rig.root / "old.txt"));
    EXPECT_EQ(rig.files->count(platform::FileCalls::Call::listDirectory), 0);
    // The probe still answers RequestNow, so examining the pasteboard did not count as a paste and
    // start the pull.
    EXPECT_EQ(registry->probe({5, 0}), LazyPullRegistry::RequestProbe(LazyPullRegistry::RequestNow{}));
}

TEST(ClipboardLinkOpener, PassesTheAddressAsOneArgument) {
    struct Case {
        std::string url;
        bool runs;
    };
    // The first address carries quotes, a semicolon, a tilde and an ampersand, which a shell would
    // interpret; it must reach the program unchanged. The one with a leading dash would look like
    // an option, and it is refused along with schemes other than http and https.
    const std::vector<Case> cases = {
        {"https://example.com/a?q=\"x\";rm -rf ~&b='c'", true},
        {"http://example.com/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"-https://example.com/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto runner = std::make_shared<platform::ScriptedProcessRunner>();
        platform::ProcessResult done;
        done.started = true;
        done.exitCode = 0;
        runner->script(done);
        EXPECT_EQ(ClipboardLinkOpener(runner).open(c.url), c.runs);
        const auto calls = runner->calls();
        // A refused address must start no process at all, so there is no command line to compare.
        if (!c.runs) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"xdg-open", c.url}));
    }
}

}  // namespace
