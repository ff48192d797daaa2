#include <gtest/gtest.h>

#include <signal.h>

#include <QAction>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMenu>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "Ferrovel/AppDelegate.h"
#include "Ferrovel/FerrovelApplication.h"
#include "Ferrovel/ProcessThreads.h"
#include "Ferrovel/TerminationSignals.h"
#include "FerrovelApp/Design/ConfirmationWindowPresenter.h"
#include "FerrovelApp/LoginScreen/QuitConfirmation.h"
#include "FerrovelApp/LoginScreen/RemoteLoginRestartWatch.h"
#include "FerrovelApp/Clipboard/ClipboardPullStore.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Shell/MenuBarExtraInsertionPolicy.h"
#include "FerrovelApp/Shell/UpdateController.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel;

namespace {

// The items made and removed, in order, among everything done to the bar.
std::vector<std::string> itemsMadeAndRemoved(const platform::InMemoryStatusBar& bar) {
    std::vector<std::string> result;
    for (const auto& entry : bar.trace())
        if (entry == "make" || entry == "remove")
            result.push_back(entry);
    return result;
}

struct DelegateFixture : testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<platform::InMemoryStatusBar> bar = std::make_shared<platform::InMemoryStatusBar>();
    std::shared_ptr<platform::NotificationCenter> notifications =
        std::make_shared<platform::NotificationCenter>();
    int loopEnds = 0;
    std::shared_ptr<platform::Application> application =
        std::make_shared<platform::Application>([this] { ++loopEnds; }, [] { return false; });
    std::vector<std::string> steps;

    AppDelegate::Dependencies dependencies() {
        AppDelegate::Dependencies deps;
        deps.environment = test.environment();
        deps.machineID = "m-self";
        deps.application = application;
        deps.statusBar = bar;
        deps.menuTracking = std::make_shared<platform::MenuTracking>();
        deps.notifications = notifications;
        deps.modelOptions.localizedHostName = [] { return std::optional<std::string>("Here"); };
        deps.trace = [this](std::string_view step) { steps.emplace_back(step); };
        deps.installCrashLastWords = [this] { steps.emplace_back("(crash last words)"); };
        deps.iconColour = [] { return QColor(Qt::black); };
        return deps;
    }
};

}  // namespace

TEST_F(DelegateFixture, LaunchRunsItsStepsInOrderAndInstallsTheItemOneTurnLater) {
    test.defaults->set(MenuBarExtraInsertionPolicy::statusItemVisibilityDefaultsKey, false);
    FerrovelApplication program(dependencies());
    EXPECT_FALSE(test.defaults->object(MenuBarExtraInsertionPolicy::statusItemVisibilityDefaultsKey))
        << "the application forgets the remembered visibility first";
    program.didFinishLaunching();
    EXPECT_EQ(steps, (std::vector<std::string>{"installCrashLastWords", "(crash last words)",
                                               "installReturnToMenuBarHook", "retireLegacyKeepaliveAgent",
                                               "registerSettingsDefaults", "reclaimAbandonedClipboardPulls",
                                               "makeUpdateController", "makePairing", "applyAppearance",
                                               "enqueueStatusItemInstall", "recordShowMenuBarIcon",
                                               "observeNotifications", "openFirstWindow", "startDiagnostics"}));
    const auto& delegate = *program.delegate();
    ASSERT_TRUE(delegate.pairing());
    EXPECT_TRUE(delegate.connectionRequests()) << "made with the model";
    ASSERT_TRUE(delegate.updateController());
    EXPECT_TRUE(delegate.updateController()->managesOwnUpdates()) << "built inert";
    EXPECT_EQ(delegate.lastAppliedShowMenuBarIcon(), true);
    EXPECT_FALSE(delegate.statusItemController());
    EXPECT_TRUE(bar->items().empty()) << "not during the launch";
    test.queues->runUntilIdle();
    ASSERT_TRUE(delegate.statusItemController());
    EXPECT_EQ(bar->items().size(), 1u);
}

TEST_F(DelegateFixture, TheMenuBarIconSettingDecidesWhetherTheItemExists) {
    test.defaults->set(SettingsKey::showMenuBarIcon, false);
    FerrovelApplication program(dependencies());
    program.didFinishLaunching();
    test.queues->runUntilIdle();
    EXPECT_FALSE(program.delegate()->statusItemController()) << "setting off: no item";
    EXPECT_TRUE(bar->items().empty());

    test.defaults->set(SettingsKey::showMenuBarIcon, true);
    test.queues->runUntilIdle();
    const auto controller = program.delegate()->statusItemController();
    ASSERT_TRUE(controller);
    EXPECT_EQ(bar->items().size(), 1u);
    test.defaults->set(SettingsKey::showMenuBarIcon, false);
    test.queues->runUntilIdle();
    EXPECT_TRUE(bar->items().empty());
    EXPECT_EQ(program.delegate()->statusItemController(), controller) << "the controller is kept";
    test.defaults->set(SettingsKey::showMenuBarIcon, true);
    test.queues->runUntilIdle();
    EXPECT_EQ(program.delegate()->statusItemController(), controller);
    EXPECT_EQ(bar->items().size(), 1u);

    // Other settings leave the item alone.
    bar->clearTrace();
    test.defaults->set(SettingsKey::showPeerNameInMenuBar, true);
    test.queues->runUntilIdle();
    EXPECT_EQ(std::count(bar->trace().begin(), bar->trace().end(), "make"), 0);
}

TEST_F(DelegateFixture, TheResetNotificationPlacesTheItemAfresh) {
    FerrovelApplication program(dependencies());
    program.didFinishLaunching();
    test.queues->runUntilIdle();
    test.defaults->set(MenuBarExtraInsertionPolicy::statusItemPreferredPositionDefaultsKey, 80.0);
    bar->clearTrace();
    // Posted from another thread, as the settings window may: the work runs on the main queue.
    std::thread poster([&] { notifications->post(ferrovelResetMenuBarIcon); });
    poster.join();
    EXPECT_TRUE(bar->trace().empty());
    test.queues->runUntilIdle();
    EXPECT_EQ(itemsMadeAndRemoved(*bar), (std::vector<std::string>{"remove", "make"}));
    EXPECT_FALSE(test.defaults->object(MenuBarExtraInsertionPolicy::statusItemPreferredPositionDefaultsKey));
}

TEST_F(DelegateFixture, QuitFromTheMenuTerminatesOnceAndStopsObserving) {
    FerrovelApplication program(dependencies());
    program.didFinishLaunching();
    test.queues->runUntilIdle();
    const auto controller = program.delegate()->statusItemController();
    ASSERT_TRUE(controller && controller->statusMenu());
    QAction* quit = controller->statusMenu()->actions().back();
    ASSERT_EQ(quit->text(), "Quit Ferrovel");
    steps.clear();
    quit->trigger();
    test.queues->runUntilIdle();
    EXPECT_EQ(steps, (std::vector<std::string>{"willTerminate", "retireLocalGhostDragPasteboard", "announceQuitToPeers",
                                               "prepareForTermination",
                                               "meshApplicationWillTerminate",
                                               "quickShareApplicationWillTerminate"}));
    EXPECT_EQ(loopEnds, 1);
    EXPECT_FALSE(program.delegate()->isObservingNotifications());
    EXPECT_EQ(notifications->observerCount(), 0u);
    application->terminate();
    EXPECT_EQ(loopEnds, 1) << "a second request while ending does nothing";
}

// The delegate with an alert presenter whose alerts are recorded, not shown.
struct QuitFixture : DelegateFixture {
    std::vector<std::pair<ConfirmationWindowPresenter::Alert, std::function<void(int)>>> alerts;
    ConfirmationWindowPresenter presenter{[] {}, [this](const auto& alert, auto answered) {
                                              alerts.emplace_back(alert, std::move(answered));
                                          }};
    std::unique_ptr<FerrovelApplication> program;

    void launch() {
        AppDelegate::Dependencies deps = dependencies();
        deps.confirmations = &presenter;
        program.reset();
        program = std::make_unique<FerrovelApplication>(std::move(deps));
        program->didFinishLaunching();
        test.queues->runUntilIdle();
        steps.clear();
    }
    PairingViewModel& model() { return *program->delegate()->pairing(); }
    void answer(bool confirm) {
        ASSERT_FALSE(alerts.empty());
        const auto& [alert, answered] = alerts.back();
        answered(confirm ? alert.buttons.confirmIndex : alert.buttons.cancelIndex);
        test.queues->runUntilIdle();
    }
};

TEST_F(QuitFixture, QuittingWhileDrivenAsksFirstNamingTheDriverAndCancelKeepsItRunning) {
    launch();
    model().setBeingDrivenByMachineID("m-studio");
    model().setBeingDrivenBy("Studio");
    application->terminate();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first.title, "Quit Ferrovel?");
    EXPECT_EQ(alerts[0].first.message, "Studio is controlling this Mac. Quitting will end the session.");
    EXPECT_TRUE(alerts[0].first.destructive);
    EXPECT_EQ(alerts[0].first.buttons.labels, (std::array<QString, 2>{"Cancel", "Quit"})) << "Cancel is the default";
    EXPECT_TRUE(application->isTerminationPending());
    application->terminate();
    EXPECT_EQ(alerts.size(), 1u) << "a request while one is asked is ignored";
    answer(false);
    EXPECT_EQ(loopEnds, 0);
    EXPECT_FALSE(application->isTerminationPending());
    EXPECT_TRUE(steps.empty()) << "no termination work";

    // Again, without a name for the driving Mac, and confirmed.
    model().setBeingDrivenBy(std::nullopt);
    application->terminate();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].first.message, "Another Mac is controlling this one. Quitting will end the session.");
    answer(true);
    EXPECT_EQ(loopEnds, 1);
    EXPECT_EQ(steps, (std::vector<std::string>{"willTerminate", "retireLocalGhostDragPasteboard", "announceQuitToPeers",
                                               "prepareForTermination",
                                               "meshApplicationWillTerminate",
                                               "quickShareApplicationWillTerminate"}));
}

TEST_F(QuitFixture, NotDrivenTheQuitIsNotAsked) {
    launch();
    application->terminate();
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(loopEnds, 1);
}

TEST_F(QuitFixture, AfterTheUpdatersNoteTheNextQuitIsNotAsked) {
    launch();
    model().setBeingDrivenByMachineID("m-studio");
    // What the update controller's relaunch hook calls.
    program->delegate()->quitConfirmation()->noteUpdateRelaunchPending();
    application->terminate();
    EXPECT_TRUE(alerts.empty()) << "the relaunch quits unasked";
    EXPECT_EQ(loopEnds, 1);
}

TEST_F(QuitFixture, AHeldRestartKeepsTheApplicationRegularAndAShutdownWhileDrivenIsAsked) {
    launch();
    const auto& quit = program->delegate()->quitConfirmation();
    ASSERT_TRUE(program->delegate()->restartWatch());
    EXPECT_TRUE(program->delegate()->restartWatch()->isStarted()) << "started by the model";
    model().setBeingDrivenByMachineID("m-studio");
    quit->setHoldingRestartForPassword(true);
    application->terminateFor(QuitConfirmation::code("shut"));
    ASSERT_EQ(alerts.size(), 1u) << "a shutdown is an ordinary quit";
    EXPECT_EQ(alerts[0].first.title, "Quit Ferrovel?");
    answer(false);
    EXPECT_EQ(loopEnds, 0);
    // Without login-screen control a held restart cannot be asked about: refused, and released.
    application->terminateFor(QuitConfirmation::code("rest"));
    EXPECT_TRUE(application->isTerminationPending()) << "answered later";
    test.queues->runUntilIdle();
    EXPECT_FALSE(application->isTerminationPending());
    EXPECT_EQ(loopEnds, 0);
    EXPECT_FALSE(quit->isHoldingRestartForPassword());
}

TEST_F(DelegateFixture, LaunchRemovesThePartialFilesOfAbandonedPullsButNeverFollowsALinkedPullFolder) {
    namespace fs = std::filesystem;
    testsupport::TemporaryFolder home{"delegate-pulls"};
    testsupport::ScopedEnv data{"XDG_DATA_HOME", (home.path() / "data").string()};
    const fs::path pulls = home.path() / "data" / "ferrovel" / ClipboardPullStore::folderName;
    const auto write = [](const fs::path& file) { std::ofstream(file) << "bytes"; };
    std::mutex lock;
    std::vector<std::string> errors;
    const uint64_t sink = platform::Logger::addSink([&](platform::LogLevel level, const std::string& line) {
        std::lock_guard guard(lock);
        if (level == platform::LogLevel::error &&
            line.find("[app.ferrovel.app:instance]") != std::string::npos)
            errors.push_back(line);
    });

    // A private pull folder: the two partial files go, the finished pull stays.
    fs::create_directories(pulls);
    fs::permissions(pulls, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(pulls.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    write(pulls / "11-0-report.pdf.partial");
    write(pulls / "12-1-photo.jpg.partial");
    write(pulls / "10-0-done.txt");
    {
        auto deps = dependencies();
        deps.clipboardPullRoot = &ClipboardPullStore::root;
        FerrovelApplication program(std::move(deps));
        program.didFinishLaunching();
        test.queues->runUntilIdle();
    }
    EXPECT_FALSE(fs::exists(pulls / "11-0-report.pdf.partial"));
    EXPECT_FALSE(fs::exists(pulls / "12-1-photo.jpg.partial"));
    EXPECT_TRUE(fs::exists(pulls / "10-0-done.txt"));
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(errors.empty());
    }

    // A pull folder that is a link to another folder: nothing there is touched, one line says why,
    // and the launch goes on.
    fs::remove_all(pulls);
    fs::create_directories(home.path() / "elsewhere");
    write(home.path() / "elsewhere" / "13-0-keep.partial");
    fs::create_directory_symlink(home.path() / "elsewhere", pulls);
    steps.clear();
    {
        auto deps = dependencies();
        deps.clipboardPullRoot = &ClipboardPullStore::root;
        FerrovelApplication program(std::move(deps));
        program.didFinishLaunching();
        test.queues->runUntilIdle();
        EXPECT_TRUE(program.delegate()->pairing()) << "the launch stopped";
    }
    platform::Logger::removeSink(sink);
    EXPECT_TRUE(fs::exists(home.path() / "elsewhere" / "13-0-keep.partial"));
    std::lock_guard guard(lock);
    EXPECT_EQ(errors.size(), 1u);
}

TEST(Application, TerminationRequestsFollowTheDelegatesReply) {
    struct Case {
        const char* what;
        platform::TerminationReply reply;
        int endsAtOnce;
    };
    const Case cases[] = {
        {"now", platform::TerminationReply::now, 1},
        {"cancel", platform::TerminationReply::cancel, 0},
        {"later", platform::TerminationReply::later, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int ends = 0;
        std::vector<std::string> calls;
        platform::Application app(
            [&] {
                calls.push_back("end");
                ++ends;
            },
            nullptr);
        app.setDelegate({[&] {
                             calls.push_back("should");
                             return c.reply;
                         },
                         [&] { calls.push_back("will"); }});
        app.terminate();
        EXPECT_EQ(ends, c.endsAtOnce);
        if (c.endsAtOnce) {
            EXPECT_EQ(calls, (std::vector<std::string>{"should", "will", "end"}));
        }
        EXPECT_FALSE(app.isActive());
    }

    // "Later" waits for the reply, and ignores requests meanwhile.
    int ends = 0;
    int asked = 0;
    platform::Application app([&] { ++ends; }, nullptr);
    app.setDelegate({[&] {
                         ++asked;
                         return platform::TerminationReply::later;
                     },
                     nullptr});
    app.terminate();
    app.terminate();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(app.isTerminationPending());
    app.replyToTerminationRequest(false);
    EXPECT_EQ(ends, 0);
    app.terminate();
    app.replyToTerminationRequest(true);
    EXPECT_EQ(ends, 1);
    app.replyToTerminationRequest(true);
    EXPECT_EQ(ends, 1) << "no request waits any more";
    EXPECT_EQ(app.activationPolicy(), platform::ActivationPolicy::accessory);
    app.setActivationPolicy(platform::ActivationPolicy::regular);
    EXPECT_EQ(app.activationPolicy(), platform::ActivationPolicy::regular);
}

TEST(TerminationSignals, ASignalBecomesACallOnTheEventLoop) {
    std::vector<int> received;
    {
        TerminationSignals handler([&](int signal) { received.push_back(signal); });
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(::raise(SIGINT), 0);
        EXPECT_TRUE(received.empty()) << "the handler only writes to the pipe";
        EXPECT_TRUE(testsupport::waitFor([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            return received.size() == 2;
        }));
    }
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
}

TEST(TerminationSignals, OnceTheProgramIsEndingARepeatedTermIsIgnored) {
    struct sigaction before = {};
    ::sigaction(SIGTERM, nullptr, &before);
    {
        TerminationSignals handler([](int) {});
        handler.ignoreTermFromReleaseOn();
    }
    struct sigaction after = {};
    ::sigaction(SIGTERM, nullptr, &after);
    bool ignored = after.sa_handler == SIG_IGN;
    // Survives only because the repeat is ignored.
    if (ignored) {
        ASSERT_EQ(::raise(SIGTERM), 0);
    }
    ::sigaction(SIGTERM, &before, nullptr);
    EXPECT_TRUE(ignored);

    {
        TerminationSignals handler([](int) {});
    }
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "without the call the previous handler comes back";
}

TEST(ProcessThreads, ListsThisProcessesThreadsByName) {
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        pthread_setname_np(pthread_self(), "probe.worker");
        while (!stop)
            std::this_thread::yield();
    });
    EXPECT_TRUE(testsupport::waitFor([] {
        for (const auto& thread : processThreads())
            if (thread.name == "probe.worker")
                return true;
        return false;
    }));
    const auto left = waitForOnlyThreads({}, 50'000'000);
    EXPECT_TRUE(
        std::any_of(left.begin(), left.end(), [](const auto& t) { return t.name == "probe.worker"; }));
    stop = true;
    worker.join();
    const auto after =
        waitForOnlyThreads({"QDBusConnection", "ferrovel.reaper", "QXcbEventQueue"}, 2'000'000'000);
    EXPECT_TRUE(
        std::none_of(after.begin(), after.end(), [](const auto& t) { return t.name == "probe.worker"; }));
}
