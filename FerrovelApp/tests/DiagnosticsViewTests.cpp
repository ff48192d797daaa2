// The crash report prompt and the General pane's diagnostics section drawn offscreen: the states a
// user meets, what the buttons do, and that the preview shows the very bytes the transport receives.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QQuickItem>
#include <QTest>
#include <cmath>

#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/Brand.h"
#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Diagnostics/CrashReportPreview.h"
#include "FerrovelApp/Diagnostics/CrashReportPromptViewModel.h"
#include "FerrovelApp/Diagnostics/CrashReportPromptWindow.h"
#include "FerrovelApp/Diagnostics/LastSentReportStore.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/SettingsWindow/SettingsReset.h"
#include "FerrovelApp/Shell/MenuBarPanelActions.h"
#include "FerrovelApp/tests/DiagnosticsRig.h"
#include "FerrovelApp/tests/DrawnContrast.h"
#include "FerrovelApp/tests/FocusWalk.h"
#include "FerrovelApp/tests/SettingsPaneView.h"
#include "FerrovelApp/tests/ViewTestSupport.h"
#include "FerrovelDiagnostics/Envelope/ReportCoding.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using diagnosticstest::sampleEnvelope;
using ferrovel::nanoseconds::second;

// The prompt over a real runtime (fake transport, manual queues): what "Send" does is the runtime's.
class CrashReportPromptView : public diagnosticstest::DiagnosticsRuntimeRig {
protected:
    // The appearance is fixed, so the pictures do not depend on the desktop's setting. The runtime
    // has to exist before open(), which asks it for its coordinator and its address.
    CrashReportPromptView() {
        appearance.setMode(Appearance::Mode::light);
        makeRuntime();
    }
    // The view holds a plain pointer to the model, so it goes first. The rig's destructor drops
    // the runtime after both.
    ~CrashReportPromptView() override {
        harness.reset();
        model.reset();
    }
    void open(std::optional<ReportEnvelope> envelope, bool withAddress = true) {
        // The address has to be removed before hasReportAddress is asked below, as the answer is
        // passed on once and not asked again.
        if (!withAddress)
            defaults->remove(DiagnosticsRuntime::reportBaseURLKey);
        CrashReportPromptViewModel::Dependencies deps;
        deps.mainQueue = queues->mainQueue();
        deps.worker = queues->makeQueue("preview");
        // The preview goes through the same coordinator that prepares a report for sending, which
        // is why the preview can promise what will leave. The lambda keeps its own handle on it.
        deps.asSent = [coordinator = runtime->coordinator()](ReportEnvelope e) {
            return coordinator->asSubmitted(std::move(e));
        };
        deps.hasReportAddress = runtime->hasReportAddress();
        // Sending goes to the runtime, while the other two answers are merely counted, so the
        // prompt stays open after them.
        deps.onSend = [this](ReportEnvelope e) { runtime->send(std::move(e)); };
        deps.onNotNow = [this] { ++notNows; };
        deps.onNever = [this] { ++nevers; };
        model = std::make_unique<CrashReportPromptViewModel>(std::move(envelope), std::move(deps));
        harness = std::make_unique<ViewHarness>(appearance);
        ASSERT_TRUE(harness->loadComponent("CrashReportPromptView",
                                           {{"model", QVariant::fromValue<QObject*>(model.get())}},
                                           QSize(520, 520)))
            << harness->errors().toStdString();
        ASSERT_TRUE(harness->waitForFrame());
    }
    // Qt Quick reports the effective state here: an item is also disabled, or not visible, when
    // one of its parents is.
    bool enabled(const char* name) const { return harness->item(name)->isEnabled(); }
    bool shown(const char* name) const { return harness->item(name)->isVisible(); }
    // Waits for a frame first, so the picture shows the present state. It is saved beside the test
    // program for a person to look at and is not compared with anything.
    void savePicture(const char* name) {
        ASSERT_TRUE(harness->waitForFrame());
        EXPECT_TRUE(
            harness->grab().save(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(name)));
    }
    // Lets the 0.3 s wait and the worker run, then the frame that shows the result.
    void settlePreview() {
        // One second is more than the 0.3 s wait, so the refresh is due. The queues then run until
        // the result is back in the model, and the frame after that draws it.
        queues->advance(second);
        queues->runUntilIdle();
        ASSERT_TRUE(harness->waitForFrame());
    }

    Appearance appearance{nullptr};
    std::unique_ptr<CrashReportPromptViewModel> model;
    std::unique_ptr<ViewHarness> harness;
    int notNows = 0;
    int nevers = 0;
};

TEST_F(CrashReportPromptView, GatheringDisablesEveryButtonUntilTheReportArrives) {
    // The gathering prompt is the user's own report ("Report a Bug…"): nothing crashed.
    open(std::nullopt);
    // Both titles are checked, so a prompt that showed the two together would fail as well.
    EXPECT_TRUE(harness->visibleTexts().contains("Gathering diagnostic information…"));
    EXPECT_TRUE(harness->visibleTexts().contains("Report a Bug"));
    EXPECT_FALSE(harness->visibleTexts().contains("Ferrovel quit unexpectedly"));
    for (const char* button : {"neverButton", "notNowButton", "sendButton"})
        EXPECT_FALSE(enabled(button)) << button;
    EXPECT_FALSE(shown("descriptionField"));
    savePicture("CrashReportPromptGathering.png");
    // A click on the disabled button has to do nothing. The queues run before the check, as a send
    // would be queued and not yet visible.
    harness->click("sendButton");
    queues->runUntilIdle();
    EXPECT_TRUE(transport->sent().empty());

    ReportEnvelope arrived = sampleEnvelope();
    arrived.userDescription = "It froze while dragging";
    arrived.userEmail = "zq@example.org";
    // Fills the prompt that is already open; the view is not loaded again.
    model->setEnvelope(arrived);
    ASSERT_TRUE(harness->waitForFrame());
    EXPECT_FALSE(shown("gatheringRow"));
    // The fields take over the report's own texts, so a description that came with it can be
    // edited.
    EXPECT_EQ(harness->item("descriptionField")->property("text").toString(), "It froze while dragging");
    EXPECT_EQ(harness->item("emailField")->property("text").toString(), "zq@example.org");
    for (const char* button : {"neverButton", "notNowButton", "sendButton"})
        EXPECT_TRUE(enabled(button)) << button;
    // Hidden because the rig stores an https address; the tests further down cover the other
    // cases.
    EXPECT_FALSE(shown("sendCaption")) << "a report address is set";
    savePicture("CrashReportPromptReady.png");
    // Both answers can be clicked in turn because the callbacks here just count and close nothing.
    // Each count has to be exactly 1.
    harness->click("notNowButton");
    harness->click("neverButton");
    EXPECT_EQ(notNows, 1);
    EXPECT_EQ(nevers, 1);
}

TEST_F(CrashReportPromptView, ACrashOrHangSaysTheProgramQuitAndAUserReportDoesNot) {
    for (const ReportKind kind : {ReportKind::crash, ReportKind::hang, ReportKind::userReport}) {
        SCOPED_TRACE(std::string(rawValue(kind)));
        ReportEnvelope envelope = sampleEnvelope();
        envelope.kind = kind;
        open(envelope);
        // A hang is treated as a crash here. Each title is compared with this flag, so the wrong
        // one has to be absent and the right one present.
        const bool crashed = kind != ReportKind::userReport;
        EXPECT_EQ(harness->visibleTexts().contains("Ferrovel quit unexpectedly"), crashed);
        EXPECT_EQ(harness->visibleTexts().contains("Report a Bug"), !crashed);
    }
}

TEST_F(CrashReportPromptView, ALongLogShowsItsTailWithTheNoteAndAShortOneWhole) {
    struct Case {
        size_t characters;
        bool note;
    };
    // 20,000 characters is the most that is shown whole, so these two sizes lie on either side of
    // the cut.
    for (const Case c : {Case{20'000, false}, Case{20'001, true}}) {
        SCOPED_TRACE(c.characters);
        ReportEnvelope envelope = sampleEnvelope();
        // One "y" and then "x" to the end. At 20,001 characters the cut removes exactly the "y",
        // so its absence shows which end was shortened.
        envelope.log = HarvestedLog::text("y" + std::string(c.characters - 1, 'x'));
        open(envelope);
        // The preview starts closed and nothing is computed for it, so it has to be opened before
        // it can settle.
        harness->click("disclosureHeader");
        EXPECT_TRUE(model->showingPreview());
        settlePreview();
        ASSERT_TRUE(model->hasPreview());
        EXPECT_EQ(shown("previewTruncationNote"), c.note);
        const QString text = harness->item("previewText")->property("text").toString();
        // Looks for the pair and not a lone "y", which could occur elsewhere in the document.
        EXPECT_EQ(text.contains("yx"), !c.note) << "the first character shows only when nothing was cut";
        // The wrapped lines end before the scroll bar, which is drawn over the content.
        QQuickItem* previewText = harness->item("previewText");
        QQuickItem* scroller = harness->item("previewScroller");
        ASSERT_TRUE(previewText && scroller);
        const QQuickItem* bar = nullptr;
        // Finds the bar by its class name, which needs no private Qt header. The orientation and
        // visibility checks leave out a horizontal bar or a hidden one.
        for (const QQuickItem* child : scroller->findChildren<QQuickItem*>())
            if (child->inherits("QQuickScrollBar") && child->property("orientation").toInt() == Qt::Vertical &&
                child->isVisible())
                bar = child;
        ASSERT_TRUE(bar) << "the preview always shows its vertical scroll bar";
        // Compares the text's right edge with the bar's left edge in scene coordinates, since the
        // two items have different parents. Half a pixel is allowed for fractional layout
        // positions.
        EXPECT_LE(previewText->mapToScene(QPointF(previewText->width(), 0)).x(),
                  bar->mapToScene(QPointF(0, 0)).x() + 0.5);
        if (c.note)
            savePicture("CrashReportPromptLongLog.png");
    }
}

TEST_F(CrashReportPromptView, ThePreviewIsTheBytesTheTransportReceives) {
    ReportEnvelope envelope = sampleEnvelope();
    envelope.userDescription = "built";
    open(envelope);
    harness->click("disclosureHeader");
    // The first preview is complete before the text changes, so the one below is a refresh of a
    // preview already on show.
    settlePreview();
    // The user types a path naming them: the preview shows it already redacted, as it will leave.
    model->setUserDescription("it broke in /home/zelda-quinn/Documents on Zeldas Workstation");
    // Changing the model restarts the wait just as typing does, so the preview has to settle again
    // before it is read.
    settlePreview();
    const std::string previewed = harness->item("previewText")->property("text").toString().toStdString();
    // The typed path and host name match the home folder, user name and host name the rig gives
    // the runtime. Both have to be gone before anything is sent, not just in what the transport
    // gets.
    EXPECT_EQ(previewed.find("zelda-quinn"), std::string::npos) << previewed;
    EXPECT_EQ(previewed.find("Zeldas Workstation"), std::string::npos) << previewed;
    harness->click("sendButton");
    queues->runUntilIdle();
    ASSERT_EQ(transport->sent().size(), 1u);
    // Shown as text to read, of exactly the document that leaves.
    EXPECT_EQ(CrashReportPreview::readableText(ReportCoding::encode(transport->sent()[0])), previewed);
    // Pins the nested layout too: the log appears as an indented block holding its kind and its
    // text.
    EXPECT_NE(previewed.find("log:\n  kind: text\n  text: a log line\n"), std::string::npos) << previewed;
}

TEST_F(CrashReportPromptView, WithoutAReportAddressTheCaptionSaysNothingLeaves) {
    // Opens with the address removed, which is the one difference from the ready prompt above.
    open(sampleEnvelope(), false);
    EXPECT_TRUE(shown("sendCaption"));
    EXPECT_TRUE(
        harness->visibleTexts().contains("No report address is set: the report stays on this computer."));
    // The button stays usable because sending also records consent and queues the report, which
    // needs no address at that moment.
    EXPECT_TRUE(enabled("sendButton")) << "Send still consents and queues";
}

TEST_F(CrashReportPromptView, AnAddressTheTransportWouldNotSendToIsNoReportAddress) {
    // The transport sends only over https: with a plain http address the report stays here too.
    defaults->set(DiagnosticsRuntime::reportBaseURLKey, "http://reports.example.invalid/v1");
    // The key is still set this time, so it is the runtime's judgement of the address that brings
    // up the caption, not a missing value.
    open(sampleEnvelope());
    EXPECT_TRUE(shown("sendCaption"));
    EXPECT_TRUE(
        harness->visibleTexts().contains("No report address is set: the report stays on this computer."));
}

// The General pane's diagnostics section in the Settings window.
class GeneralDiagnosticsView : public ::testing::Test, protected viewtest::SettingsPaneView {
protected:
    // The defaults are registered before a pane is loaded, so settings nobody has stored read as
    // the application's own.
    GeneralDiagnosticsView() {
        SettingsDefaults::registerInto(defaults);
        harness.useDefaults(defaults);
        SettingsReset::install(harness.engine(), [](const std::string&) {});
    }
    // The pane loads its data on manual queues, so they have to run before the frame that the
    // tests look at. A test stores its settings and files first and then calls this.
    void load() {
        GeneralPaneServices services;
        services.localizedHostName = [] { return std::optional<std::string>("Studio"); };
        services.notifications = notifications;
        // Points into the temporary folder, so the pane finds a last sent report just when a test
        // has recorded one there.
        services.diagnosticsFolder = [this] {
            return std::optional<std::filesystem::path>(folder.path() / "Diagnostics");
        };
        services.utilityQueue = queues.makeQueue("load");
        services.mainQueue = queues.mainQueue();
        GeneralPaneModel::install(harness.engine(), std::move(services));
        // Opened 1800 high because the tests click and picture the diagnostics section without
        // scrolling to it.
        openPane(nullptr, QSize(820, 1800));
        queues.runUntilIdle();
        ASSERT_TRUE(harness.waitForFrame());
    }
    QString caption(const char* row) const { return rowText(row, "rowCaption"); }

    platform::InMemoryDefaultsStore defaults;
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<platform::NotificationCenter> notifications =
        std::make_shared<platform::NotificationCenter>();
    testsupport::TemporaryFolder folder;
};

TEST_F(GeneralDiagnosticsView, BeforeAnyReportNothingCanBeShown) {
    int bugs = 0;
    int modeChanges = 0;
    // Both observers are added before the pane opens, so a notification posted during loading
    // would be counted and would break the counts below.
    notifications->addObserver(ferrovelReportABug, [&](const std::string&) { ++bugs; });
    notifications->addObserver(ferrovelReportModeChanged, [&](const std::string&) { ++modeChanges; });
    load();
    const QStringList texts = harness.visibleTexts();
    for (const char* text :
         {"Diagnostics", "Crash & hang reports", "Never still lets you report a problem yourself.",
          "Something not working?", "Last sent report", "Nothing sent yet.", "Anonymous install ID"})
        EXPECT_TRUE(texts.contains(text)) << text;
    // No report has been recorded in the folder, so there is nothing for the button to open.
    EXPECT_FALSE(harness.item("showLastSentReportButton")->isEnabled());
    // The test has stored no mode; the menu shows ask under its own wording.
    EXPECT_EQ(property("crashReportModeMenu", "displayText").toString(), "Ask each time");
    savePicture("GeneralPaneDiagnostics.png");

    QQuickItem* menu = harness.item("crashReportModeMenu");
    // Setting the index from code does not make Qt Quick emit activated, which is kept for a
    // user's choice. The test therefore sets the index and then invokes the signal itself.
    menu->setProperty("currentIndex", 2);
    QMetaObject::invokeMethod(menu, "activated", Q_ARG(int, 2));
    EXPECT_EQ(defaults.stringForKey(SettingsKey::crashReportMode), "never");
    // Exactly one notification for one choice: opening the pane posted none, and the choice was
    // not stored twice.
    EXPECT_EQ(modeChanges, 1);
    EXPECT_EQ(property("crashReportModeMenu", "displayText").toString(), "Never");

    harness.click("reportABugButton");
    EXPECT_EQ(bugs, 1);

    // This call creates the first ID, so the button has something to replace.
    const std::string first = DiagnosticsService::installID(defaults);
    harness.click("resetInstallIDButton");
    // Reads the stored text directly. Calling installID here would create an ID when none is
    // stored and so hide a reset that had merely removed it.
    const auto second = defaults.stringForKey(SettingsKey::reportInstallID);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, first);
}

TEST_F(GeneralDiagnosticsView, TheMenuShowsTheModeStoredBeforeThePaneOpened) {
    // "Never ask again" in the prompt, or an earlier choice here, stores the mode while no pane exists.
    for (const auto& [raw, shown] : {std::pair{"never", "Never"}, std::pair{"always", "Always send"}}) {
        // Written straight to the defaults with no notification, so the pane can know the mode
        // only by reading it when it opens.
        defaults.set(SettingsKey::crashReportMode, std::string(raw));
        load();
        EXPECT_EQ(property("crashReportModeMenu", "displayText").toString().toStdString(), shown) << raw;
        // Setting the menu to the stored entry must not count as a user's choice, or opening the
        // pane would write to the settings.
        EXPECT_EQ(defaults.stringForKey(SettingsKey::crashReportMode), raw) << "showing it changes nothing";
    }
}

TEST_F(GeneralDiagnosticsView, ALastSentReportOpensInASheetAndCloses) {
    ReportEnvelope sent = sampleEnvelope();
    // 1 + 20,000 characters, one more than is shown, so the sheet has to shorten the log and say
    // so.
    sent.log = HarvestedLog::text("z" + std::string(20'000, 'x'));
    // Recorded before the pane loads, so the button is enabled from the first look.
    LastSentReportStore::record(ReportCoding::encode(sent), folder.path() / "Diagnostics");
    load();
    EXPECT_TRUE(harness.visibleTexts().contains("What your last report contained."));
    ASSERT_TRUE(harness.item("showLastSentReportButton")->isEnabled());
    harness.click("showLastSentReportButton");
    // The sheet may not exist yet, hence the null check. A Qt Quick popup reports opened only
    // after its opening transition has finished, so the test waits for that.
    ASSERT_TRUE(eventually([&] {
        QObject* sheet = harness.find("lastSentReportSheet");
        return sheet && sheet->property("opened").toBool();
    }));
    // The sheet shows the shortened document as displayText returns it, while the prompt shows the
    // readable form with one field to a line.
    EXPECT_EQ(harness.item("lastSentText")->property("text").toString().toStdString(),
              CrashReportPreview::displayText(sent).text);
    EXPECT_TRUE(harness.item("lastSentTruncationNote")->isVisible());
    savePicture("LastSentReportSheet.png");
    harness.click("lastSentClose");
    EXPECT_TRUE(
        eventually([&] { return !harness.find("lastSentReportSheet")->property("visible").toBool(); }));
    // The pane keeps its own flag for the sheet, which has to follow when the sheet closes itself;
    // otherwise the two would disagree about whether it is open.
    EXPECT_FALSE(harness.item("settingsPane")
                     ->property("item")
                     .value<QObject*>()
                     ->property("showingLastSentReport")
                     .toBool());
}

}  // namespace
}  // namespace ferrovel

namespace ferrovel {
namespace {

// The prompt's window as the delegate hosts it: one at a time, filled when a report arrives for the
// open one, and forgotten (nothing sent) when its close button closes it.
class CrashReportPromptWindowTest : public diagnosticstest::DiagnosticsRuntimeRig {
protected:
    CrashReportPromptWindowTest() {
        // Made first, as the window's dependencies take a copy of the runtime pointer.
        makeRuntime();
        CrashReportPromptWindow::Dependencies deps;
        // The window borrows the harness's engine and does not own it, so it has to be gone before
        // the harness is.
        deps.engine = &harness.engine();
        deps.runtime = runtime;
        deps.defaults = defaults;
        deps.notifications = notifications;
        deps.mainQueue = queues->mainQueue();
        deps.worker = queues->makeQueue("preview");
        deps.activate = [this] { ++activations; };
        host = std::make_unique<CrashReportPromptWindow>(std::move(deps));
    }
    // Closes the window while the engine, the runtime and the queues are still there. The members
    // and then the rig are taken down after this.
    ~CrashReportPromptWindowTest() override { host.reset(); }

    // Declared above the harness, which is constructed with a reference to it.
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
    std::unique_ptr<CrashReportPromptWindow> host;
    int activations = 0;
};

TEST_F(CrashReportPromptWindowTest, OneWindowFilledInPlaceAndForgottenWhenClosed) {
    // Without an envelope the window opens in its gathering state.
    host->present(std::nullopt);
    QQuickWindow* window = host->window();
    ASSERT_TRUE(window);
    // The view is expected to be the window's one child, which is what makes taking the front one
    // below correct.
    ASSERT_EQ(window->contentItem()->childItems().size(), 1);
    const QQuickItem* view = window->contentItem()->childItems().front();
    // The window is as tall as what it shows: no blank band under the buttons, and room for the
    // preview once it is shown.
    const auto fitsContent = [&] {
        // The height is the content's own, rounded up to whole pixels: content of 361.2 would need
        // a window of 362. The check for a positive height keeps an unloaded view from passing
        // with zero.
        return window->width() == 520 && view->implicitHeight() > 0 &&
               window->height() == static_cast<int>(std::ceil(view->implicitHeight()));
    };
    EXPECT_TRUE(fitsContent()) << window->height() << " for content " << view->implicitHeight();
    EXPECT_EQ(window->title().toStdString(), "Ferrovel");
    EXPECT_TRUE(window->flags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window->flags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(host->model()->isLoading());
    EXPECT_EQ(activations, 1);

    host->present(sampleEnvelope());
    // Comparing the pointers shows that the same window was kept and not closed and opened again.
    EXPECT_EQ(host->window(), window) << "the open prompt is filled, not a second one opened";
    EXPECT_FALSE(host->model()->isLoading());
    host->model()->setShowingPreview(true);
    // Showing the preview changes the layout over several turns of the event loop, so the test
    // waits. The lower bound of 420 makes sure the content has really grown, as a window that
    // never changed would also fit.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fitsContent() && view->implicitHeight() > 420; }, 3000))
        << window->height() << " for content " << view->implicitHeight();
    // Remembered so that closing the preview can be checked against it: the window has to give
    // back at least 200 pixels, not merely stay in step with its content.
    const int expandedHeight = window->height();
    host->model()->setShowingPreview(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return fitsContent() && window->height() <= expandedHeight - 200; }, 3000))
        << window->height() << " for content " << view->implicitHeight() << ", expanded " << expandedHeight;
    EXPECT_LT(window->height(), 420) << "the ready state has no blank band below its buttons";

    window->close();
    // The window goes away through the event loop and not inside close(), so its disappearance is
    // waited for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return host->window() == nullptr; }, 3000));
    EXPECT_EQ(host->model(), nullptr);
    // Runs whatever closing may have queued, so a send started by it would be seen.
    queues->runUntilIdle();
    EXPECT_TRUE(transport->sent().empty()) << "closing sends nothing";

    // "Never ask again" stores never, and the answer closes the window.
    host->present(sampleEnvelope());
    ASSERT_TRUE(host->model());
    // The answer goes through the model, as the button would send it. The stored mode is then read
    // from the defaults that the window was given.
    host->model()->never();
    EXPECT_EQ(defaults->stringForKey(SettingsKey::crashReportMode), "never");
    EXPECT_TRUE(QTest::qWaitFor([&] { return host->window() == nullptr; }, 3000));

    host->present(sampleEnvelope("approved"));
    // The mode is still never from the answer above, yet this report goes out: that mode stops
    // automatic work, not a report the user sends.
    host->model()->send();
    EXPECT_TRUE(QTest::qWaitFor([&] { return host->window() == nullptr; }, 3000));
    queues->runUntilIdle();
    ASSERT_EQ(transport->sent().size(), 1u);
    EXPECT_EQ(transport->sent()[0].reportID, "approved");
}

// The prompt's own window, not the harness's: its ground is the palette's card in either
// appearance, and every text on it reads, for a crash report and for "Report a Bug…" gathering.
TEST_F(CrashReportPromptWindowTest, ThePromptsWindowDrawsItsOwnGroundAndItsTextsReadInLightAndDark) {
    // Goes through the four pairs of appearance and state, with a new window for each.
    for (const bool dark : {false, true}) {
        for (const bool gathering : {false, true}) {
            SCOPED_TRACE(std::string(dark ? "dark" : "light") + (gathering ? " gathering" : " ready"));
            // Set before the window opens, so it is drawn in this appearance from its first frame.
            appearance.setMode(dark ? Appearance::Mode::dark : Appearance::Mode::light);
            host->present(gathering ? std::nullopt : std::optional(sampleEnvelope()));
            QQuickWindow* window = host->window();
            ASSERT_TRUE(window);
            // A picture can be grabbed only from a window that is on screen, so exposure is waited
            // for.
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
            const QImage picture = window->grabWindow();
            const QColor card = toQColor(BrandPalette::resolve(BrandEntry::card, dark));
            // Four pixels in from the bottom left corner, a spot where the ground and no text is
            // expected. The colour is resolved for the same appearance as the window's.
            EXPECT_EQ(QColor(picture.pixel(4, picture.height() - 4)), card) << "the window's own ground";
            const std::vector<viewtest::DrawnText> drawn = viewtest::drawnTexts(*window);
            // A lower bound, because the readability check would also pass on an empty list. The
            // ready prompt has more texts than the gathering one.
            EXPECT_GE(drawn.size(), gathering ? 3u : 5u);
            // The result names the texts that fail, so an empty string means that none did and a
            // failure says which to look at.
            EXPECT_EQ(viewtest::unreadable(drawn), "");
            window->close();
            // Without this wait the next present would fill the window that is still closing
            // instead of opening one in the new state.
            ASSERT_TRUE(QTest::qWaitFor([&] { return host->window() == nullptr; }, 3000));
        }
    }
}

// From the keyboard alone: Tab goes from the description on to the e-mail address (no tab is
// typed) and through every button, each showing its ring; Escape answers Not now.
TEST_F(CrashReportPromptWindowTest, TabWalksEveryControlWithARingAndLeavesTheDescription) {
    appearance.setMode(Appearance::Mode::dark);
    host->present(sampleEnvelope());
    QQuickWindow* window = host->window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Tab needs a window that is really shown, hence the wait for exposure above.
    const std::vector<viewtest::FocusStop> stops = viewtest::tabWalk(*window, appearance.accent());
    std::vector<std::string> names;
    for (const viewtest::FocusStop& stop : stops)
        names.push_back(stop.name);
    // The order counts as well as the names. Comparing whole lists fails on a control that is
    // skipped, added or reached too early.
    const std::vector<std::string> wanted{"descriptionField", "emailField", "disclosureHeader",
                                          "neverButton",      "notNowButton", "sendButton"};
    EXPECT_EQ(names, wanted);
    EXPECT_EQ(viewtest::withoutRing(stops), "");
    // A text area takes Tab as a character unless told otherwise. The sample report has no
    // description, so anything here would have come from the walk.
    EXPECT_EQ(host->model()->userDescription().toStdString(), "") << "Tab typed nothing into the description";

    // Sent to the window and not to one control, so it has to work wherever the walk left the
    // focus.
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return host->window() == nullptr; }, 3000));
    queues->runUntilIdle();
    // Escape counts as Not now, so after the queues have run nothing may have been sent.
    EXPECT_TRUE(transport->sent().empty());
}

TEST_F(CrashReportPromptWindowTest, ABugReportStartedWhileACrashIsOfferedLeavesTheCrashInPlace) {
    // The crash was taken as handled when it was found: replaced, it would never be offered again.
    ReportEnvelope crash = sampleEnvelope("crash");
    // The sample is a user report by default, so the kind is changed to make this the crash being
    // offered.
    crash.kind = ReportKind::crash;
    host->present(crash);
    QQuickWindow* window = host->window();
    ASSERT_TRUE(window);
    // "Report a Bug…" opens the prompt gathering, then fills it with the user report.
    host->present(std::nullopt);
    // Filling is meant for a prompt that is still gathering. This one already holds a report, so
    // both the empty envelope and the bug report have to leave it as it is.
    host->present(sampleEnvelope("bug"));
    EXPECT_EQ(host->window(), window);
    ASSERT_TRUE(host->model());
    ASSERT_TRUE(host->model()->envelope());
    // The ID and not the kind is compared, as it tells exactly which of the two reports is still
    // there.
    EXPECT_EQ(host->model()->envelope()->reportID, "crash");
    EXPECT_EQ(activations, 1) << "brought to the front, not opened again";

    // Answers the crash, which frees the place for the next prompt.
    host->model()->send();
    EXPECT_TRUE(QTest::qWaitFor([&] { return host->window() == nullptr; }, 3000));
    queues->runUntilIdle();
    // One report and no more: the bug report was not kept aside and sent along with the crash.
    ASSERT_EQ(transport->sent().size(), 1u);
    EXPECT_EQ(transport->sent()[0].reportID, "crash");
    // Answered, the bug report opens as usual.
    host->present(std::nullopt);
    // A new model in its gathering state, so nothing of the answered crash is left in it.
    ASSERT_TRUE(host->model());
    EXPECT_TRUE(host->model()->isLoading());
}

}  // namespace
}  // namespace ferrovel
