/*
 * Checks the rules behind updating first as plain values, then through the controller that applies
 * them. The value tests walk tables of inputs for architecture, daily flag, feed address and menu
 * bar prompt. The controller tests build on the shared fixture: they change a setting or call the
 * controller as the updater would, run the queues where a setting's notice has to arrive, and
 * compare the prompt, the count of change signals and the updater's log.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Shell/UpdateController.h"
#include "FerrovelApp/Shell/UpdateValues.h"
#include "FerrovelApp/tests/UpdateControllerFixture.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
using namespace ferrovel::updatetest;
using Architecture = UpdateArchitectureResolver::Architecture;
using Action = MenuBarUpdatePrompt::Action;

namespace {

TEST(UpdateValues, TheArchitectureFollowsTheHardwareUnderTranslation) {
    struct Case {
        Architecture running;
        bool translated;
        Architecture hardware;
    };
    // Translation matters only for an x86_64 process: translated, it sits on arm64 hardware and
    // must get arm64 updates. A process already running as arm64 gives arm64 whatever the flag
    // says.
    const Case cases[] = {
        {Architecture::x86_64, true, Architecture::arm64},
        {Architecture::x86_64, false, Architecture::x86_64},
        {Architecture::arm64, true, Architecture::arm64},
        {Architecture::arm64, false, Architecture::arm64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.running)) + (c.translated ? " translated" : ""));
        const UpdateArchitectureResolver resolver(c.running, c.translated);
        EXPECT_EQ(resolver.hardware, c.hardware);
        const auto other = c.hardware == Architecture::arm64 ? Architecture::x86_64 : Architecture::arm64;
        EXPECT_EQ(resolver.allowedChannels(), std::set<std::string>{std::string(rawValue(c.hardware))});
        EXPECT_FALSE(resolver.allowedChannels().contains(std::string(rawValue(other))));
    }
    // The first item of the matching channel wins: arm64 stands at 2 and 3 and gives 2, x86_64
    // gives 1. The item without a channel at 0 is passed over both times.
    const std::vector<std::optional<std::string>> mixed = {std::nullopt, "x86_64", "arm64", "arm64"};
    EXPECT_EQ(UpdateArchitectureResolver(Architecture::arm64, false).preferredItemIndex(mixed), 2u);
    EXPECT_EQ(UpdateArchitectureResolver(Architecture::x86_64, false).preferredItemIndex(mixed), 1u);
    // Items without a channel are not a fallback either: with nothing else on offer there is no
    // preferred item.
    EXPECT_EQ(UpdateArchitectureResolver(Architecture::arm64, false)
                  .preferredItemIndex({std::nullopt, std::nullopt}),
              std::nullopt);
    // Only the exact channel spelling is accepted; another common name for the same processor
    // gives nothing.
    EXPECT_EQ(UpdateArchitectureFromRaw("arm64"), Architecture::arm64);
    EXPECT_EQ(UpdateArchitectureFromRaw("aarch64"), std::nullopt);
}

TEST(UpdateValues, TheDailyFlagGoesOutOnTheFirstRequestOfEachLocalDay) {
    // Nine hours east of UTC, named without a zone database.
    testsupport::ScopedEnv zone("TZ", "JST-9");
    auto defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    auto clock = std::make_shared<platform::ManualClock>();
    // Chosen so that the local day turns while the UTC date does not: one second later it is
    // 15:00:00 UTC, still March 4, but March 5 at nine hours east. A flag that went by UTC dates
    // would fail the second half.
    clock->setWallClockMs(1'772'636'399'000ull);  // 2026-03-04 14:59:59 UTC, 23:59:59 local
    UpdateDailyFlag flag(defaults, clock);
    const std::vector<UpdateFeedParameter> flagged = {{"d", "1"}};

    // Asking is what marks the day as used: the call returns the flag and stores the local date,
    // so the same question a moment later comes back empty.
    EXPECT_EQ(flag.feedParameters(), flagged);
    EXPECT_EQ(defaults->stringForKey(UpdateDailyFlag::lastFlaggedDayKey), "2026-03-04");
    EXPECT_TRUE(flag.feedParameters().empty());
    clock->setWallClockMs(1'772'636'400'000ull);  // local midnight
    EXPECT_EQ(flag.feedParameters(), flagged);
    EXPECT_EQ(defaults->stringForKey(UpdateDailyFlag::lastFlaggedDayKey), "2026-03-05");
    EXPECT_TRUE(flag.feedParameters().empty());

    // The number has the same digits as the current day, yet does not count as that day. The flag
    // goes out once more and the stored value becomes text again.
    defaults->set(UpdateDailyFlag::lastFlaggedDayKey, 20260305);
    EXPECT_EQ(flag.feedParameters(), flagged) << "a stored day that is not text is another day";
    EXPECT_EQ(defaults->stringForKey(UpdateDailyFlag::lastFlaggedDayKey), "2026-03-05");
}

TEST(UpdateValues, TheFeedIsTheProductionOneUnlessADevelopmentBuildNamesAnother) {
    const std::string production = UpdateFeedResolver::productionFeedURL();
    EXPECT_EQ(production.rfind("https://", 0), 0u);
    EXPECT_TRUE(production.ends_with("/appcast.xml"));
    // Strictly longer than the scheme and the path put together, so an address with an empty host
    // does not pass.
    EXPECT_GT(production.size(), std::string("https:///appcast.xml").size());
    struct Case {
        const char* what;
        bool isDevtoolsBuild, managesOwnUpdates, devFeedEnabled;
        const char* devFeedURL;  // null: none
        std::optional<std::string> expected;
    };
    const char* devFeed = "https://dev.test/feed.xml";
    // The development feed needs all of its conditions at once: a development build, the feed
    // turned on, an address that is not empty, and no distribution handling the updates. Each
    // later row breaks one of them and falls back to production. When the distribution updates the
    // program there is no feed at all, even with the other conditions met.
    const Case cases[] = {
        {"the distribution updates", false, true, false, nullptr, std::nullopt},
        {"the distribution updates a development build", true, true, true, devFeed, std::nullopt},
        {"a development build with its feed", true, false, true, devFeed, devFeed},
        {"a development build with an empty feed", true, false, true, "", production},
        {"a development build without a feed", true, false, true, nullptr, production},
        {"a development feed turned off", true, false, false, devFeed, production},
        {"a release build naming a feed", false, false, true, devFeed, production},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateFeedResolver resolver;
        resolver.isDevtoolsBuild = c.isDevtoolsBuild;
        resolver.managesOwnUpdates = c.managesOwnUpdates;
        resolver.devFeedEnabled = c.devFeedEnabled;
        // A null row leaves the resolver's own default untouched, which keeps "no address given"
        // and "an empty address" as two separate cases.
        if (c.devFeedURL)
            resolver.devFeedURL = c.devFeedURL;
        EXPECT_EQ(resolver.feedURLString(), c.expected);
        // Depends on who manages the updates and on nothing else in the table.
        EXPECT_EQ(resolver.shouldRunUpdater(), !c.managesOwnUpdates);
    }
}

TEST(UpdateValues, ThePromptFollowsTheUpdatersEvents) {
    using E = UpdatePromptEvent;
    const std::optional<MenuBarUpdatePrompt> states[] = {std::nullopt,
                                                         MenuBarUpdatePrompt{"1.2", Action::downloadNow},
                                                         MenuBarUpdatePrompt{"1.2", Action::restartNow}};
    // Each starting state meets each event, three times seven combinations, which shows which
    // events look at the earlier prompt and which do not.
    for (const auto& state : states) {
        SCOPED_TRACE(state
                         ? state->version + (state->action == Action::downloadNow ? " download" : " restart")
                         : "no prompt");
        struct Case {
            const char* what;
            UpdatePromptEvent event;
            std::optional<MenuBarUpdatePrompt> expected;
        };
        // The first five outcomes are the same from any starting state: a found 1.3 replaces even
        // a waiting "1.2, restart" with "1.3, download". A failed or cancelled download hands the
        // state back as it was, so the offer stays up for another try, and no prompt stays no
        // prompt.
        const Case cases[] = {
            {"found", {E::DidFindValidUpdate{"1.3"}}, MenuBarUpdatePrompt{"1.3", Action::downloadNow}},
            {"downloaded", {E::DidDownloadUpdate{"1.3"}}, MenuBarUpdatePrompt{"1.3", Action::restartNow}},
            {"dismissed when downloaded",
             {E::UserDismissedWhileDownloaded{"1.3"}},
             MenuBarUpdatePrompt{"1.3", Action::restartNow}},
            {"skipped", {E::UserSkipped{}}, std::nullopt},
            {"installing or relaunching", {E::WillInstallOrRelaunch{}}, std::nullopt},
            {"download failed", {E::DownloadFailed{}}, state},
            {"download cancelled", {E::DownloadCancelled{}}, state},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(UpdatePromptReducer::reduce(state, c.event), c.expected);
        }
    }
}

TEST(UpdateController, AppliesTheAutomaticCheckSettingOnlyWhenItChanges) {
    ControllerFixture f;
    auto controller = f.make(false);
    EXPECT_EQ(f.frameworksMade, 1);
    EXPECT_EQ(f.log->starts, 1);
    EXPECT_EQ(f.log->delegate, controller.get());
    // One call with the registered default is made during construction, before any setting
    // changes.
    EXPECT_EQ(f.log->automaticChecks, std::vector<bool>{true});
    EXPECT_TRUE(controller->isObservingAutoCheck());

    // Ten writes to an unrelated key. Whether or not they wake the controller, the updater must
    // not be told the same value again.
    for (int i = 0; i < 10; ++i)
        f.defaults->set(SettingsKey::edgePeek, i % 2 == 0);
    f.queues.runUntilIdle();
    EXPECT_EQ(f.log->automaticChecks, std::vector<bool>{true});

    // The queues run after each write so that each is judged by itself. The first false is passed
    // on, the second equals what was last applied and is not, and removing the key brings back
    // true: three entries in all, counting the one from construction.
    f.defaults->set(SettingsKey::autoCheckForUpdates, false);
    f.queues.runUntilIdle();
    f.defaults->set(SettingsKey::autoCheckForUpdates, false);
    f.queues.runUntilIdle();
    f.defaults->remove(SettingsKey::autoCheckForUpdates);  // the registered true shows again
    f.queues.runUntilIdle();
    EXPECT_EQ(f.log->automaticChecks, (std::vector<bool>{true, false, true}));

    // A notice still on its way when the controller goes finds it gone.
    f.defaults->set(SettingsKey::autoCheckForUpdates, false);
    controller.reset();
    f.queues.runUntilIdle();
    // The log belongs to the fixture as well, so it can still be read after the controller and its
    // updater are gone.
    EXPECT_EQ(f.log->automaticChecks, (std::vector<bool>{true, false, true}));
}

TEST(UpdateController, TurnsTheUpdatersCallbacksIntoThePrompt) {
    ControllerFixture f;
    std::vector<std::optional<MenuBarUpdatePrompt>> atHook;
    // The hook has to be handed over before the controller exists, so it reaches it through this
    // pointer, filled in right after construction. It must not run before then.
    UpdateController* target = nullptr;
    UpdateController controller(
        false, f.dependencies([&atHook, &target] { atHook.push_back(target->menuBarPrompt()); }));
    target = &controller;
    int notices = 0;
    QObject::connect(&controller, &UpdateController::menuBarPromptChanged, [&notices] { ++notices; });

    const UpdateItem item{"1.3", "arm64"};
    struct Step {
        const char* what;
        std::function<void()> call;
        std::optional<MenuBarUpdatePrompt> expected;
        int noticesAfter;
    };
    // The steps share one controller, so each starts from the prompt the previous one left, and
    // the notice count is a running total. The count follows events, not differences: a failed and
    // a cancelled download each raise a notice though the prompt stays 1.3. Dismissing before the
    // download and choosing to install raise none, leaving the totals at 3 and 4.
    const Step steps[] = {
        {"found", [&] { controller.didFindValidUpdate(item); },
         MenuBarUpdatePrompt{"1.3", Action::downloadNow}, 1},
        {"download failed", [&] { controller.failedToDownloadUpdate(item, "offline"); },
         MenuBarUpdatePrompt{"1.3", Action::downloadNow}, 2},
        {"download cancelled", [&] { controller.userDidCancelDownload(); },
         MenuBarUpdatePrompt{"1.3", Action::downloadNow}, 3},
        {"dismissed before the download",
         [&] { controller.userDidMakeChoice(UpdateUserChoice::dismiss, item, UpdateStage::notDownloaded); },
         MenuBarUpdatePrompt{"1.3", Action::downloadNow}, 3},
        {"downloaded", [&] { controller.didDownloadUpdate(item); },
         MenuBarUpdatePrompt{"1.3", Action::restartNow}, 4},
        {"install chosen",
         [&] { controller.userDidMakeChoice(UpdateUserChoice::install, item, UpdateStage::downloaded); },
         MenuBarUpdatePrompt{"1.3", Action::restartNow}, 4},
        {"skipped",
         [&] { controller.userDidMakeChoice(UpdateUserChoice::skip, item, UpdateStage::downloaded); },
         std::nullopt, 5},
        {"dismissed when downloaded",
         [&] {
             // Another version than the other steps use, and no prompt is showing at this point,
             // so 1.4 can only come from the item passed in.
             controller.userDidMakeChoice(UpdateUserChoice::dismiss, {"1.4", "arm64"},
                                          UpdateStage::downloaded);
         },
         MenuBarUpdatePrompt{"1.4", Action::restartNow}, 6},
        {"installing", [&] { controller.willInstallUpdate(item); }, std::nullopt, 7},
        {"found again", [&] { controller.didFindValidUpdate(item); },
         MenuBarUpdatePrompt{"1.3", Action::downloadNow}, 8},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.call();
        EXPECT_EQ(controller.menuBarPrompt(), step.expected);
        EXPECT_EQ(notices, step.noticesAfter);
    }
    // Read after the last step, which put the 1.3 download offer back up. The relaunch below
    // therefore has a prompt to clear.
    EXPECT_EQ(controller.menuBarPromptVersion(), "1.3");
    EXPECT_EQ(controller.menuBarPromptAction(), "downloadNow");

    controller.willRelaunchApplication();
    EXPECT_EQ(controller.menuBarPrompt(), std::nullopt);
    // The hook ran exactly once and already saw an empty prompt.
    EXPECT_EQ(atHook, std::vector<std::optional<MenuBarUpdatePrompt>>{std::nullopt})
        << "cleared before the hook";

    // The prompt is gone by now, so the menu action has no offer to act on and still asks the
    // updater for a check, just as the direct call does: two user checks.
    controller.checkForUpdates();
    controller.performMenuBarUpdateAction();
    EXPECT_EQ(f.log->userChecks, 2);
}

TEST(UpdateController, AnswersTheUpdaterWithTheFeedTheDayAndThisMacsItem) {
    ControllerFixture f;
    auto controller = f.make(false);
    EXPECT_EQ(controller->feedURLString(), UpdateFeedResolver::productionFeedURL());
    // The store holds no flagged day yet, so this counts as the day's first request.
    EXPECT_EQ(controller->feedParameters(true), (std::vector<UpdateFeedParameter>{{"d", "1"}}));
    EXPECT_TRUE(controller->feedParameters(false).empty());

    // The expected channel is taken from the machine the test runs on, so the same checks hold on
    // both architectures.
    const auto resolver = UpdateArchitectureResolver::current();
    ASSERT_TRUE(resolver) << "built for a processor without update channels";
    const std::string own(rawValue(resolver->hardware));
    const std::string other = own == "arm64" ? "x86_64" : "arm64";
    EXPECT_EQ(controller->allowedChannels(), std::set<std::string>{own});
    // All three share a version, so only the channel can decide, and the right item comes last,
    // where taking the first entry would miss it.
    const std::vector<UpdateItem> items = {{"2.0", std::nullopt}, {"2.0", other}, {"2.0", own}};
    EXPECT_EQ(controller->bestValidUpdate(items), items[2]);
    // An update for the other architecture is refused outright, even when it is the only one.
    EXPECT_EQ(controller->bestValidUpdate({{"2.0", other}}), std::nullopt);
}

TEST(UpdateController, InertWhenTheDistributionUpdatesTheProgram) {
    ControllerFixture f;
    auto controller = f.make(true);
    int notices = 0;
    QObject::connect(controller.get(), &UpdateController::menuBarPromptChanged, [&notices] { ++notices; });
    // The updater is not merely left unstarted: its factory is never called.
    EXPECT_EQ(f.frameworksMade, 0);
    EXPECT_FALSE(controller->isObservingAutoCheck());
    EXPECT_EQ(controller->feedURLString(), std::nullopt);
    EXPECT_TRUE(controller->feedParameters(false).empty());
    // Asking for feed parameters above must not have marked the day as flagged either.
    EXPECT_FALSE(f.defaults->hasObject(UpdateDailyFlag::lastFlaggedDayKey));
    controller->checkForUpdates();
    // Even a direct callback with a found update has to leave the prompt empty and raise no
    // notice.
    controller->didFindValidUpdate({"9.9", std::nullopt});
    f.defaults->set(SettingsKey::autoCheckForUpdates, false);
    f.queues.runUntilIdle();
    EXPECT_EQ(controller->menuBarPrompt(), std::nullopt);
    EXPECT_EQ(notices, 0);
    // None of the three counts can be negative, so a sum of zero means each one is zero.
    EXPECT_EQ(f.log->starts + f.log->userChecks + static_cast<int>(f.log->automaticChecks.size()), 0);
}

}  // namespace
