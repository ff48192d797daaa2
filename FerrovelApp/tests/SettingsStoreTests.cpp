/*
 * Checks how stored settings turn into the values the app works with. Reader tests put raw values
 * into a store and compare what comes back, covering clamping, fallbacks and strict text matching.
 * Registration and migration tests run SettingsDefaults::registerInto over fresh, old and already
 * migrated values, and separate what lands in the user's own values from what is merely
 * registered. That split matters throughout, because a lookup finds a registered default when the
 * user has stored nothing. The last tests convert between Qt key events, hotkey combinations and
 * key sequences.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "FerrovelApp/Settings/AppAppearanceSetting.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Settings/HotkeyKeyEvent.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "platform/Foundation/HostName.h"
#include "platform/Foundation/PrivateFolder.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
using platform::DefaultsStore;
using platform::DefaultsValue;
using platform::InMemoryDefaultsStore;

namespace {

namespace Key = SettingsKey;

// Any reader's result in one comparable form: enumerations as their raw text, hotkeys encoded.
using Reader = std::function<DefaultsValue(const DefaultsStore&)>;

// The encoded text is also the form a hotkey has in the store, such as 16|j, so a row can compare
// the reader's result directly with a stored or registered text.
DefaultsValue hotkeyText(const HotkeyCombo& hotkey) {
    return hotkey.encoded();
}

// Each row overrides one key in an otherwise freshly registered store and runs one reader. Rows
// without a stored value clear the registered default too, so they show the fallback built into
// the reader itself. The two can differ: edgePeek is registered as true but reads false when
// nothing is there.
TEST(SettingsReaders, AbsorbWhatIsStoredIntoTheSettingsRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        const char* key;
        std::optional<DefaultsValue> stored;  // none: removed from the user's values and the registration
        Reader read;
        DefaultsValue expected;
    };
    // The dwell is held within 0 to 1, so 5 gives 1.0 and -0.3 gives 0.0. NaN and infinity are not
    // clamped to an end but give the default 0.12.
    const Reader dwell = [](const DefaultsStore& d) { return FerrovelSettings::edgeDwellSeconds(d); };
    // The range is 0.3 to 1.5, so 0.1 gives 0.3 and 9 gives 1.5. Zero counts as unset and gives
    // 1.0, not the floor of 0.3.
    const Reader trackpad = [](const DefaultsStore& d) { return FerrovelSettings::trackpadSensitivity(d); };
    // The floor here is 0.5, higher than the trackpad's 0.3, and the fallback is 1.1 instead of
    // 1.0.
    const Reader scroll = [](const DefaultsStore& d) { return FerrovelSettings::scrollRemoteSensitivity(d); };
    // Zero and negative caps give the default instead of blocking everything, while a large
    // positive cap such as 200,000,000 passes unchanged.
    const Reader clipboardCap = [](const DefaultsStore& d) { return FerrovelSettings::clipboardMaxBytes(d); };
    // A number stored as text is not parsed, so "120" gives 900. A real is cut towards zero and
    // not rounded: 60.9 gives 60.
    const Reader idle = [](const DefaultsStore& d) { return FerrovelSettings::meshIdleThresholdSec(d); };
    // Texts must match in case. "OneWay" does not decode and falls back to twoWay, the more
    // permissive direction.
    const Reader direction = [](const DefaultsStore& d) {
        return DefaultsValue(rawValue(FerrovelSettings::clipboardDirection(d)));
    };
    // An unknown text and a value of another kind, here the integer 2, both end at balanced.
    const Reader accuracy = [](const DefaultsStore& d) {
        return DefaultsValue(rawValue(FerrovelSettings::selectToCopyAccuracy(d)));
    };
    const Reader device = [](const DefaultsStore& d) {
        return DefaultsValue(rawValue(FerrovelSettings::pointerInputDevice(d)));
    };
    // A missing destination resolves to a Ferrovel folder below the home folder, while a chosen
    // path is returned as it stands, without a check that it exists.
    const Reader destination = [](const DefaultsStore& d) {
        return FerrovelSettings::transferDestinationPath(d);
    };
    const Reader mountPoint = [](const DefaultsStore& d) {
        return FerrovelSettings::quickShareMountPoint(d);
    };
    // Surrounding spaces and line breaks are trimmed on reading, so "  Studio\n" becomes Studio
    // while the store keeps the padded text.
    const Reader name = [](const DefaultsStore& d) { return FerrovelSettings::broadcastDisplayName(d); };
    // The modifier number comes before the bar and the character after it. "j|16" has them
    // swapped, does not parse and gives the default 16|j, while 5|k is returned as recorded.
    const Reader jump = [](const DefaultsStore& d) { return hotkeyText(FerrovelSettings::jumpHotkey(d)); };
    const Reader control = [](const DefaultsStore& d) {
        return hotkeyText(FerrovelSettings::controlHotkey(d));
    };
    // This switch is on unless something turns it off, so it reads true even with its registered
    // default gone.
    const Reader selectToCopy = [](const DefaultsStore& d) {
        return FerrovelSettings::selectToCopyEnabled(d);
    };
    // A plain switch has no fallback of its own and reads false when nothing is found. A stored
    // number 0 also reads as false, unlike the quick share master switch below.
    const Reader peek = [](const DefaultsStore& d) { return FerrovelSettings::edgePeekEnabled(d); };
    const Reader appearance = [](const DefaultsStore& d) { return AppAppearanceSetting::currentText(d); };
    // Here the kind matters: a stored Boolean false turns sharing off, but a stored number 0 does
    // not count as an answer and the reader gives true.
    const Reader master = [](const DefaultsStore& d) { return FerrovelSettings::quickShareMasterEnabled(d); };

    // Several reals are stored as integers on purpose, such as 5 for the dwell and 9 for the
    // trackpad, so the rows also show that readers accept an integer where the setting is a real.
    const Case cases[] = {
        {"dwell above the maximum", Key::pushThroughThreshold, 5, dwell, 1.0},
        {"negative dwell", Key::pushThroughThreshold, -0.3, dwell, 0.0},
        {"NaN dwell", Key::pushThroughThreshold, nan, dwell, 0.12},
        {"infinite dwell", Key::pushThroughThreshold, std::numeric_limits<double>::infinity(), dwell, 0.12},
        {"no dwell at all", Key::pushThroughThreshold, std::nullopt, dwell, 0.12},
        {"zero trackpad sensitivity is not the floor", Key::pointerTrackpadSensitivity, 0, trackpad, 1.0},
        {"low trackpad sensitivity", Key::pointerTrackpadSensitivity, 0.1, trackpad, 0.3},
        {"high trackpad sensitivity", Key::pointerTrackpadSensitivity, 9, trackpad, 1.5},
        {"NaN trackpad sensitivity", Key::pointerTrackpadSensitivity, nan, trackpad, 1.0},
        {"low scroll sensitivity", Key::scrollRemoteSensitivity, 0.2, scroll, 0.5},
        {"no scroll sensitivity at all", Key::scrollRemoteSensitivity, std::nullopt, scroll, 1.1},
        {"no trackpad sensitivity at all", Key::pointerTrackpadSensitivity, std::nullopt, trackpad, 1.0},
        {"zero clipboard cap", Key::clipboardMaxBytes, 0, clipboardCap,
         FerrovelSettings::defaultClipboardMaxBytes},
        {"negative clipboard cap", Key::clipboardMaxBytes, -5, clipboardCap,
         FerrovelSettings::defaultClipboardMaxBytes},
        {"a cap far above the default", Key::clipboardMaxBytes, 200'000'000, clipboardCap, 200'000'000},
        {"an idle threshold stored as text", Key::meshIdleThresholdSec, "120", idle, 900},
        {"an idle threshold stored as a real", Key::meshIdleThresholdSec, 60.9, idle, 60},
        {"one way with a capital O", Key::clipboardDirection, "OneWay", direction, "twoWay"},
        {"one way", Key::clipboardDirection, "oneWay", direction, "oneWay"},
        {"an unknown accuracy", Key::selectToCopyAccuracy, "Eager", accuracy, "balanced"},
        {"an accuracy of another kind", Key::selectToCopyAccuracy, 2, accuracy, "balanced"},
        {"aggressive accuracy", Key::selectToCopyAccuracy, "aggressive", accuracy, "aggressive"},
        {"an unknown pointer device", Key::pointerInputDevice, "Mouse", device, "auto"},
        {"the mouse", Key::pointerInputDevice, "mouse", device, "mouse"},
        {"an empty destination", Key::transferDestinationPath, "", destination, "/home/tester/Ferrovel"},
        {"no destination at all", Key::transferDestinationPath, std::nullopt, destination,
         "/home/tester/Ferrovel"},
        {"a chosen destination", Key::transferDestinationPath, "/Volumes/Big", destination, "/Volumes/Big"},
        {"an empty mount point", Key::quickShareMountPoint, "", mountPoint, "/home/tester/Ferrovel Drive"},
        {"a padded name", Key::broadcastDisplayName, "  Studio\n", name, "Studio"},
        {"a blank name", Key::broadcastDisplayName, "   ", name, ""},
        {"no name at all", Key::broadcastDisplayName, std::nullopt, name, ""},
        {"an unparsable hotkey", Key::jumpHotkey, "j|16", jump, "16|j"},
        {"a hotkey of another kind", Key::controlHotkey, 16, control, "16|\\"},
        {"a recorded hotkey", Key::jumpHotkey, "5|k", jump, "5|k"},
        {"absent gives true", Key::selectToCopyEnabled, std::nullopt, selectToCopy, true},
        {"absent gives true, unless stored off", Key::selectToCopyEnabled, false, selectToCopy, false},
        {"a plain switch with nothing anywhere", Key::edgePeek, std::nullopt, peek, false},
        {"a switch stored as a number", Key::edgePeek, 0, peek, false},
        {"no appearance at all", Key::appearance, std::nullopt, appearance, "system"},
        {"sharing from this Mac unset", Key::quickShareMasterEnabled, std::nullopt, master, true},
        {"sharing from this Mac stored off", Key::quickShareMasterEnabled, false, master, false},
        {"sharing from this Mac stored as a number", Key::quickShareMasterEnabled, 0, master, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store for each row keeps one row's override from reaching the next.
        InMemoryDefaultsStore defaults;
        // Registration must come before the override. Later it would put back the default that the
        // absent rows take away, and its migrations would see the stored value, for example a
        // clipboard cap above 1 MiB.
        SettingsDefaults::registerInto(defaults);
        if (c.stored) {
            defaults.set(c.key, *c.stored);
        } else {
            defaults.remove(c.key);
            // Removing the user's value alone would uncover the registered default, and the row
            // would then test that default instead of the reader's fallback.
            defaults.unregisterDefaults({c.key});
        }
        // The folder defaults come from the home folder at the time of the read.
        testsupport::ScopedEnv home("HOME", "/home/tester");
        // Registration ran before HOME was replaced, so a folder under /home/tester shows that the
        // reader worked out its fallback now instead of taking the registered path.
        EXPECT_EQ(c.read(defaults), c.expected);
    }
}

// Readers must not keep a copy of what they read. A change made through a setter and one written
// straight into the store both have to show in the next read.
TEST(SettingsReaders, EachReadSeesTheLatestValue) {
    InMemoryDefaultsStore defaults;
    SettingsDefaults::registerInto(defaults);
    EXPECT_FALSE(FerrovelSettings::inputSharingPaused(defaults));
    FerrovelSettings::setInputSharingPaused(true, defaults);
    EXPECT_TRUE(FerrovelSettings::inputSharingPaused(defaults));
    // Looking in the persistent values proves that the setter stored a Boolean for the user, under
    // the expected key, and did not just alter the registered default.
    EXPECT_EQ(defaults.persistentValues().at(Key::inputSharingPaused), DefaultsValue(true));
    defaults.set(Key::meshIdleThresholdSec, 30);
    EXPECT_EQ(FerrovelSettings::meshIdleThresholdSec(defaults), 30);
}

// Matching is exact and anything unrecognised follows the system, so "Dark" with a capital does
// not force the dark look.
TEST(SettingsReaders, AppearanceTextsAskForTheirLook) {
    using AppAppearanceSetting::Appearance;
    EXPECT_EQ(AppAppearanceSetting::appearanceFor("light"), Appearance::light);
    EXPECT_EQ(AppAppearanceSetting::appearanceFor("dark"), Appearance::dark);
    EXPECT_EQ(AppAppearanceSetting::appearanceFor("system"), Appearance::followSystem);
    EXPECT_EQ(AppAppearanceSetting::appearanceFor("Dark"), Appearance::followSystem);
}

// These raw texts are what the store holds, so changing one would orphan values already saved.
// Collecting them into a vector also fixes the number and order of the enumerators; a new one must
// be added to the expected list.
TEST(SettingsEnumerations, RawTextsRoundTripAndNothingElseDecodes) {
    std::vector<std::string> accuracies;
    for (auto accuracy : allSelectToCopyAccuracies) {
        accuracies.emplace_back(rawValue(accuracy));
        EXPECT_EQ(SelectToCopyAccuracyFromRaw(rawValue(accuracy)), accuracy);
    }
    EXPECT_EQ(accuracies, (std::vector<std::string>{"precise", "balanced", "aggressive"}));
    // Decoding reports an unknown text as nothing. Falling back to balanced is left to the reader,
    // which lets the migration tell a usable accuracy from an unusable one.
    EXPECT_EQ(SelectToCopyAccuracyFromRaw("Eager"), std::nullopt);
    EXPECT_EQ(SelectToCopyAccuracyFromRaw(""), std::nullopt);

    std::vector<std::string> devices;
    for (auto device : allPointerDevicePreferences) {
        devices.emplace_back(rawValue(device));
        EXPECT_EQ(PointerDevicePreferenceFromRaw(rawValue(device)), device);
    }
    EXPECT_EQ(devices, (std::vector<std::string>{"auto", "trackpad", "mouse"}));
    EXPECT_EQ(PointerDevicePreferenceFromRaw("Auto"), std::nullopt);
}

// Registration may add defaults for lookups but must not store them for the user, since a stored
// copy would hide a later change of the default.
TEST(SettingsRegistration, RegistersTheTableWithoutPersistingItAndDropsObsoleteKeys) {
    InMemoryDefaultsStore defaults;
    // The obsolete keys are given values first, so that registration has something to drop.
    for (const char* key : SettingsDefaults::obsoleteKeys)
        defaults.set(key, true);
    SettingsDefaults::registerInto(defaults);

    // Comparing the whole dictionary shows that no default leaked into the user's values and no
    // obsolete key stayed. The two migration markers are written even when there was nothing to
    // migrate.
    EXPECT_EQ(defaults.persistentValues(),
              (DefaultsValue::Dictionary{{SettingsDefaults::selectToCopyFoldMarker, true},
                                         {SettingsDefaults::clipboardCapMarker, true}}));
    // This view merges the user's values with the registered ones, so the two markers have to be
    // taken out before it can equal the table.
    DefaultsValue::Dictionary lookups = defaults.dictionaryRepresentation();
    lookups.erase(SettingsDefaults::selectToCopyFoldMarker);
    lookups.erase(SettingsDefaults::clipboardCapMarker);
    EXPECT_EQ(lookups, SettingsDefaults::registrationValues());
    // The count must change together with the table whenever a setting is added or removed.
    EXPECT_EQ(lookups.size(), 51u);
    for (const char* key : SettingsDefaults::obsoleteKeys)
        EXPECT_FALSE(defaults.hasObject(key)) << key;
}

// The keys are spelled out here instead of using the Key constants, so changing a constant's text
// fails the test. Such a change would cut users off from values saved under the old key.
TEST(SettingsRegistration, TheTableHoldsEachDefaultWithItsKind) {
    // The home folder and host name are looked up at run time, so the expected table holds on
    // whichever machine runs the test.
    const std::string home = platform::homeFolder().string();
    const DefaultsValue::Dictionary expected = {
        {"app.ferrovel.settings.controlHotkey", "16|\\"},
        {"app.ferrovel.settings.jumpHotkey", "16|j"},
        {"app.ferrovel.settings.lockHotkey", "16|l"},
        {"app.ferrovel.settings.pushThroughThreshold", 0.12},
        {"app.ferrovel.settings.pushThroughFriction", true},
        {"app.ferrovel.settings.easyEdgeCrossing", true},
        {"app.ferrovel.settings.edgePeek", true},
        {"app.ferrovel.settings.arrivalRipple", true},
        {"app.ferrovel.settings.arrivalNotice", true},
        {"app.ferrovel.settings.clipboardShareEnabled", true},
        {"app.ferrovel.settings.clipboardMaxBytes", 1048576},
        {"app.ferrovel.settings.clipboardDirection", "twoWay"},
        {"app.ferrovel.settings.selectToCopyEnabled", true},
        {"app.ferrovel.settings.selectToCopyShowHUD", true},
        {"app.ferrovel.settings.selectToCopyAccuracy", "balanced"},
        {"app.ferrovel.settings.selectToCopySkipWhenEditing", true},
        {"app.ferrovel.settings.pauseInPasswordFields", true},
        {"app.ferrovel.settings.skipSecretClipboardItems", true},
        {"app.ferrovel.settings.fileDragAcrossScreens", true},
        {"app.ferrovel.settings.appLanguage", ""},
        {"app.ferrovel.settings.appearance", "system"},
        {"app.ferrovel.settings.showMenuBarIcon", true},
        {"app.ferrovel.settings.showPeerNameInMenuBar", false},
        {"app.ferrovel.settings.inputSharingPaused", false},
        {"app.ferrovel.settings.transferAutoAccept", true},
        {"app.ferrovel.settings.transferDestinationPath", home + "/Ferrovel"},
        {"app.ferrovel.settings.transferNotify", true},
        {"app.ferrovel.settings.broadcastDisplayName", platform::localizedHostName().value_or("Mac")},
        {"app.ferrovel.settings.forwardPowerSystemKeys", false},
        {"app.ferrovel.settings.dualPathMotion", true},
        {"app.ferrovel.settings.pointerInputDevice", "auto"},
        {"app.ferrovel.settings.pointerTrackpadSensitivity", 1.0},
        {"app.ferrovel.settings.scrollRemoteSensitivity", 1.1},
        {"app.ferrovel.advanced.wakeOnLANEnabled", false},
        {"app.ferrovel.advanced.autoWakeEnabled", true},
        {"app.ferrovel.advanced.meshSleepSyncEnabled", false},
        {"app.ferrovel.advanced.lockSyncEnabled", false},
        {"app.ferrovel.advanced.lockSyncAllowIncoming", false},
        {"app.ferrovel.advanced.sleepSyncEnabled", false},
        {"app.ferrovel.advanced.sleepSyncAllowIncoming", false},
        {"app.ferrovel.advanced.meshIdleThresholdSec", 900},
        {"app.ferrovel.advanced.meshDimWhenHeldAwake", false},
        {"app.ferrovel.settings.showNotchDropZone", true},
        {"app.ferrovel.settings.revealNotchDropReceivesInFinder", true},
        {"app.ferrovel.settings.openNotchDropLinks", true},
        {"app.ferrovel.settings.autoCheckForUpdates", true},
        {"app.ferrovel.settings.nativeDragHandoff", true},
        {"app.ferrovel.settings.quickShareDriveChannelEnabled", true},
        {"app.ferrovel.settings.quickShareMasterEnabled", true},
        {"app.ferrovel.settings.quickShareAutoMount", true},
        {"app.ferrovel.settings.quickShareMountPoint", home + "/Ferrovel Drive"},
    };
    // Equality of the whole table catches a missing, an extra and a changed entry alike.
    EXPECT_EQ(SettingsDefaults::registrationValues(), expected);

    InMemoryDefaultsStore defaults;
    SettingsDefaults::registerInto(defaults);
    EXPECT_FALSE(FerrovelSettings::showPeerNameInMenuBar(defaults));
    EXPECT_TRUE(FerrovelSettings::autoWakeEnabled(defaults));
    // The default lock hotkey exists twice, as the registered text 16|l and as a combination in
    // code. This line keeps the two in agreement.
    EXPECT_EQ(FerrovelSettings::lockHotkey(defaults), HotkeyCombo::defaultLock());
}

// A stored Boolean false in the old boost switch becomes the accuracy "precise", unless a valid
// accuracy is already there. The old switches are dropped in every row, folded or not.
TEST(SettingsMigrations, FoldTheOldBoostSwitchOnce) {
    struct Case {
        const char* what;
        DefaultsValue::Dictionary stored;
        std::optional<DefaultsValue> accuracy;  // what the user's values hold afterwards
    };
    const char* boost = SettingsDefaults::legacySelectToCopyBoost;
    const char* marker = SettingsDefaults::selectToCopyFoldMarker;
    // "Eager" does not decode, so it is overwritten with precise, while "aggressive" is a real
    // choice and stays. A switch that is on, or that holds the number 0 instead of a Boolean, adds
    // no accuracy. With the marker already set nothing is folded, even though the switch is still
    // there.
    const Case cases[] = {
        {"boost off, no accuracy", {{boost, false}}, "precise"},
        {"boost off, an unknown accuracy", {{boost, false}, {Key::selectToCopyAccuracy, "Eager"}}, "precise"},
        {"boost on", {{boost, true}}, std::nullopt},
        {"boost off, aggressive", {{boost, false}, {Key::selectToCopyAccuracy, "aggressive"}}, "aggressive"},
        {"boost off as a number", {{boost, 0}}, std::nullopt},
        {"no boost", {}, std::nullopt},
        {"marked before an interrupted fold", {{boost, false}, {marker, true}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DefaultsValue::Dictionary stored = c.stored;
        // The two other old switches are added to each row with opposite values, to show that
        // their removal does not depend on what they hold.
        stored[SettingsDefaults::legacySelectToCopyMultiClick] = true;
        stored[SettingsDefaults::legacySelectToCopyKeyboardSelect] = false;
        // The old values are in the store before registration, as they would be at the first
        // launch after an update.
        InMemoryDefaultsStore defaults(stored);
        SettingsDefaults::registerInto(defaults);
        const DefaultsValue::Dictionary after = defaults.persistentValues();
        const auto found = after.find(Key::selectToCopyAccuracy);
        // The user's own values are searched, not a lookup through the store, because the
        // registered "balanced" would hide that nothing was written.
        EXPECT_EQ(found == after.end() ? std::nullopt : std::optional(found->second), c.accuracy);
        // The marker must be set even when there was nothing to fold; otherwise a switch that
        // turns up later would still be folded.
        EXPECT_EQ(after.at(marker), DefaultsValue(true));
        // The marked row ends here without its switch too, so cleaning up still happens after an
        // interrupted run.
        EXPECT_FALSE(defaults.hasObject(boost));
        EXPECT_FALSE(defaults.hasObject(SettingsDefaults::legacySelectToCopyMultiClick));
        EXPECT_FALSE(defaults.hasObject(SettingsDefaults::legacySelectToCopyKeyboardSelect));
    }
}

// A cap above 1 MiB is raised once to 32 MiB, which is 33,554,432 bytes. The limit is exclusive:
// 1,048,576 stays and 1,048,577 is lifted. A cap stored as a real, such as 5e6, is lifted as well.
TEST(SettingsMigrations, LiftLargeClipboardCapsOnce) {
    struct Case {
        const char* what;
        DefaultsValue::Dictionary stored;
        std::optional<DefaultsValue> cap;  // what the user's values hold afterwards
    };
    const char* marker = SettingsDefaults::clipboardCapMarker;
    const Case cases[] = {
        {"10 MiB", {{Key::clipboardMaxBytes, 10'485'760}}, 33'554'432},
        {"just above 1 MiB", {{Key::clipboardMaxBytes, 1'048'577}}, 33'554'432},
        {"a large cap stored as a real", {{Key::clipboardMaxBytes, 5e6}}, 33'554'432},
        {"1 MiB", {{Key::clipboardMaxBytes, 1'048'576}}, 1'048'576},
        {"32 MiB", {{Key::clipboardMaxBytes, 33'554'432}}, 33'554'432},
        {"none", {}, std::nullopt},
        {"marked before an interrupted lift",
         {{Key::clipboardMaxBytes, 10'485'760}, {marker, true}},
         10'485'760},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InMemoryDefaultsStore defaults(c.stored);
        SettingsDefaults::registerInto(defaults);
        const DefaultsValue::Dictionary after = defaults.persistentValues();
        const auto found = after.find(Key::clipboardMaxBytes);
        // An absent cap must stay absent, so that the user goes on following the registered
        // default instead of having a number pinned.
        EXPECT_EQ(found == after.end() ? std::nullopt : std::optional(found->second), c.cap);
        EXPECT_EQ(after.at(marker), DefaultsValue(true));
    }
}

// Two stores opened one after the other on the same folder and name stand for two launches. The
// markers have to travel through the file for the second launch to leave the user's later choices
// alone.
TEST(SettingsMigrations, RunOnceAcrossLaunchesOverOneFile) {
    testsupport::TemporaryFolder folder;
    auto clock = std::make_shared<platform::ManualClock>();
    // Any problem the file store reports fails the test, so a read or write error cannot pass as a
    // missing value.
    const auto noIssues = [](const platform::DefaultsIssue& issue) { ADD_FAILURE() << issue.message; };
    {
        // The block ends the first store's life before the second opens, so the second has to take
        // its values from the file.
        platform::FileDefaultsStore first(folder.path(), "app.ferrovel", noIssues, clock);
        first.set(SettingsDefaults::legacySelectToCopyBoost, false);
        first.set(Key::clipboardMaxBytes, 10'485'760);
        SettingsDefaults::registerInto(first);
        EXPECT_EQ(first.stringForKey(Key::selectToCopyAccuracy), "precise");
        EXPECT_EQ(first.integerForKey(Key::clipboardMaxBytes), 33'554'432);
        // The user's later choices, and an old version writing its switch again.
        first.set(Key::selectToCopyAccuracy, "balanced");
        first.set(Key::clipboardMaxBytes, 10'485'760);
        first.set(SettingsDefaults::legacySelectToCopyBoost, false);
    }
    platform::FileDefaultsStore secondOne(folder.path(), "app.ferrovel", noIssues, clock);
    SettingsDefaults::registerInto(secondOne);
    EXPECT_EQ(secondOne.stringForKey(Key::selectToCopyAccuracy), "balanced");
    // The 10 MiB was set again after the first migration. It would be lifted to 33,554,432 a
    // second time if the marker had not been found.
    EXPECT_EQ(secondOne.integerForKey(Key::clipboardMaxBytes), 10'485'760);
    // The returning switch is removed although the fold no longer runs.
    EXPECT_FALSE(secondOne.hasObject(SettingsDefaults::legacySelectToCopyBoost));
}

// Checks which character and modifiers a key press is recorded as, or that it is not recorded at
// all.
TEST(HotkeyKeyEvent, RecordsTheUnmodifiedCharacterAndTheModifiers) {
    using M = HotkeyCombo::Modifiers;
    struct Case {
        const char* what;
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        std::optional<HotkeyCombo> expected;
    };
    // Control with J delivers a line feed as its text, yet "j" is recorded, so letters come from
    // the key and not from the text. Shift with É records the lower-case é, and a dead key falls
    // back on its text. Meta becomes command and Alt becomes option. Escape and Backtab are
    // recognised without any text, Backtab as a tab with shift. Keypad Enter is refused although
    // it sends the same character as Return.
    const Case cases[] = {
        {"control and shift with J", Qt::Key_J, Qt::ControlModifier | Qt::ShiftModifier, QString("\n"),
         HotkeyCombo{M::control | M::shift, "j"}},
        {"meta and alt with backslash", Qt::Key_Backslash, Qt::MetaModifier | Qt::AltModifier, QString("\\"),
         HotkeyCombo{M::command | M::option, "\\"}},
        {"a shifted accented letter", Qt::Key_Eacute, Qt::ShiftModifier, QString::fromUtf8("\xc3\x89"),
         HotkeyCombo{M::shift, "\xc3\xa9"}},
        {"a dead key's text", Qt::Key_Dead_Acute, Qt::NoModifier, QString::fromUtf8("\xc2\xb4"),
         HotkeyCombo{M(), "\xc2\xb4"}},
        {"keypad flag is not a modifier", Qt::Key_5, Qt::KeypadModifier, QString("5"), HotkeyCombo{M(), "5"}},
        {"a bare modifier press", Qt::Key_Shift, Qt::ShiftModifier, QString(), std::nullopt},
        {"a letter key without text", Qt::Key_J, Qt::NoModifier, QString(), std::nullopt},
        {"Return by its character", Qt::Key_Return, Qt::NoModifier, QString("\r"), HotkeyCombo{M(), "\r"}},
        {"control with Escape, whatever the text", Qt::Key_Escape, Qt::ControlModifier, QString(),
         HotkeyCombo{M::control, "\x1b"}},
        {"shift with Tab", Qt::Key_Backtab, Qt::ShiftModifier, QString(), HotkeyCombo{M::shift, "\t"}},
        {"Backspace is the Delete key", Qt::Key_Backspace, Qt::NoModifier, QString("\b"),
         HotkeyCombo{M(), "\x7f"}},
        {"keypad Enter is no Return", Qt::Key_Enter, Qt::KeypadModifier, QString("\r"), std::nullopt},
        {"a function key", Qt::Key_F1, Qt::MetaModifier, QString(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Building the event by hand lets key, modifiers and text be combined freely, including
        // pairs where the text disagrees with the key.
        const QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, c.text);
        EXPECT_EQ(hotkeyComboFromKeyEvent(event), c.expected);
    }
}

// The sequence leaves the modifiers out: command with 7 gives plain 7. Code that shows or matches
// the full hotkey has to add them itself.
TEST(HotkeyKeyEvent, KeyEquivalentNamesTheKeyAlone) {
    using M = HotkeyCombo::Modifiers;
    EXPECT_EQ(keyEquivalent(HotkeyCombo::defaultJump()), QKeySequence(Qt::Key_J));
    EXPECT_EQ(keyEquivalent(HotkeyCombo::defaultReturnPanic()), QKeySequence(Qt::Key_Backslash));
    EXPECT_EQ(keyEquivalent(HotkeyCombo{M::command, "7"}), QKeySequence(Qt::Key_7));
    EXPECT_EQ(keyEquivalent(HotkeyCombo{M(), "\xc3\xa9"}), QKeySequence(Qt::Key_Eacute));
    // This é is two code points, an e followed by a combining accent. No single key stands for it,
    // so the result is empty, while the one-code-point form above gives Key_Eacute.
    EXPECT_TRUE(keyEquivalent(HotkeyCombo{M(), "e\xcc\x81"}).isEmpty());
}

}  // namespace
