/*
 * Checks the pairing section at three levels. Plain functions turn a PairingSectionInputs value
 * into the list of items, the look of a row and the content of the Available part. The model holds
 * those inputs, sends requests out as signals and can put a question before an unpairing. The QML
 * view is loaded from JSON fixtures, clicked and read back: a test changes the model's inputs and
 * the view follows, while clicks on a row's buttons come back as the model's signals.
 */
#include <gtest/gtest.h>
#include <QFile>
#include <QJsonDocument>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QSignalSpy>
#include <QQuickWindow>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Pairing/PairingSectionModel.h"
#include "FerrovelApp/tests/ViewTestSupport.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {
namespace {

using Item = PairingSectionItem;
using Kind = PairedRowButton::Kind;
using viewtest::lightEntry;

// The adjacent literals are joined into one, so FERROVEL_SOURCE_DIR has to be defined as a quoted
// string. The trailing slash lets file names be appended directly.
const QString pairingFixtures = QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/");

// hasSession and isConnected move together here, and the fields not named keep their defaults.
PairedPeerRow pairedRow(const std::string& id, bool session, bool online) {
    PairedPeerRow r;
    r.id = id;
    r.name = "Mac " + id;
    r.hasSession = session;
    r.isConnected = session;
    r.isOnline = online;
    return r;
}

TEST(PairingSectionItems, InOrderEachByItsInput) {
    struct Case {
        const char* what;
        std::function<void(PairingSectionInputs&)> set;
        std::vector<Item> items;
    };
    // Without a setup error these three are there in this order. The discovery notice comes
    // between them, which is why that case spells out its list instead of using with().
    const std::vector<Item> always = {Item::paired, Item::gap, Item::available};
    auto with = [&](std::vector<Item> first) {
        first.insert(first.end(), always.begin(), always.end());
        return first;
    };
    // opensPermissionSettings decides about the banner; the list of missing permissions does not.
    // pendingWords counts by being set, not by its length, so an empty list still gives the
    // prompt.
    const Case cases[] = {
        {"nothing but the blocks", [](auto&) {}, always},
        {"the error with everything else set",
         [](auto& in) {
             // A setup error replaces the section, so everything else is set as well: an item that
             // did not give way would turn up in the list.
             in.setupError = "no identity";
             in.opensPermissionSettings = true;
             in.degradedPermissions = {"Accessibility"};
             in.localOfflineNotice = LocalOfflineNotice{"t", "b"};
             in.connectionTroublePeer = "Studio";
             in.connectionUnreachablePeer = "Desk";
             in.wifiMismatchNotice = "elsewhere";
             in.pairingFailure = "Couldn't pair with Desk.";
             in.pendingWords = std::vector<std::string>{"a"};
             in.pairedPeers = {pairedRow("a", true, true)};
         },
         {Item::setupError}},
        {"the banner with its action, even with nothing missing",
         [](auto& in) { in.opensPermissionSettings = true; }, with({Item::permissionBanner})},
        {"no banner without its action", [](auto& in) { in.degradedPermissions = {"Accessibility"}; },
         always},
        {"an empty word list still asks", [](auto& in) { in.pendingWords = std::vector<std::string>{}; },
         with({Item::wordPrompt})},
        {"a failed pairing's line just above the words",
         [](auto& in) {
             in.pairingFailure = "Couldn't pair with Desk: it closed the connection.";
             in.pendingWords = std::vector<std::string>{"a"};
             in.wifiMismatchNotice = "elsewhere";
         },
         with({Item::wifiMismatch, Item::pairingFailure, Item::wordPrompt})},
        {"every notice, in order",
         [](auto& in) {
             in.wifiMismatchNotice = "elsewhere";
             in.connectionUnreachablePeer = "Desk";
             in.connectionTroublePeer = "Studio";
             in.localOfflineNotice = LocalOfflineNotice{"t", "b"};
         },
         with({Item::localOfflineNotice, Item::connectionTrouble, Item::connectionUnreachable,
               Item::wifiMismatch})},
        {"discovery that cannot look says why just above Available",
         [](auto& in) {
             in.discoveryUnavailable = "The mDNS service (avahi-daemon) is not running";
             in.wifiMismatchNotice = "elsewhere";
         },
         {Item::wifiMismatch, Item::paired, Item::gap, Item::discoveryUnavailable, Item::available}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PairingSectionInputs in;
        c.set(in);
        EXPECT_EQ(pairingSectionItems(in), c.items);
    }
}

TEST(PairingSectionRows, ButtonsBodyTapAndAccessoryColourByTheRow) {
    struct Case {
        const char* what;
        PairedPeerRow row;
        std::vector<Kind> buttons;
        bool bodyTap;
    };
    // Wake has two switches: wakeNowVisible puts the button in the row and wakeNowEnabled lets it
    // be used. This row has the first without the second, the next one has both.
    PairedPeerRow wakeable = pairedRow("d", false, false);
    wakeable.wakeNowVisible = true;
    PairedPeerRow sessionWaking = pairedRow("e", true, true);
    sessionWaking.wakeNowVisible = true;
    sessionWaking.wakeNowEnabled = true;
    // Jump and Refresh come with a session, Connect with being online without one, and Unpair is
    // in all the rows listed here. A row's body jumps where there is a session to jump to.
    const Case cases[] = {
        {"in session", pairedRow("a", true, true), {Kind::jump, Kind::refresh, Kind::unpair}, true},
        {"online without a session", pairedRow("b", false, true), {Kind::connect, Kind::unpair}, false},
        {"offline", pairedRow("c", false, false), {Kind::unpair}, false},
        {"offline with Wake shown", wakeable, {Kind::wake, Kind::unpair}, false},
        {"Wake between Jump and Refresh",
         sessionWaking,
         {Kind::jump, Kind::wake, Kind::refresh, Kind::unpair},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PairedRowLook look = pairedRowLook(c.row);
        std::vector<Kind> kinds;
        for (const PairedRowButton& button : look.buttons)
            kinds.push_back(button.kind);
        EXPECT_EQ(kinds, c.buttons);
        EXPECT_EQ(look.bodyTapJumps, c.bodyTap);
        // The initials are the first letters of the name's two words, in capitals: the row with ID
        // e is named Mac e, so it shows ME.
        EXPECT_EQ(look.initials, "M" + std::string(1, static_cast<char>(std::toupper(c.row.id[0]))));
        EXPECT_EQ(look.kind, statusKind(c.row));
        EXPECT_EQ(look.statusText, statusPresentation(look.kind).text);
    }
    // Wake is shown disabled in the quiet ink unless it may be used; Unpair is red.
    const auto buttons = pairedRowButtons(wakeable);
    EXPECT_EQ(buttons[0], (PairedRowButton{Kind::wake, "bolt.fill", "Wake Now", BrandEntry::ink3, false}));
    EXPECT_EQ(buttons[1],
              (PairedRowButton{Kind::unpair, "minus.circle", "Unpair", BrandEntry::systemRed, true}));
    EXPECT_EQ(pairedRowButtons(sessionWaking)[1].tint, BrandEntry::brandInk);

    using H = PerfMonitorFormat::Health;
    for (const auto& [health, colour] :
         {std::pair{H::neutral, BrandEntry::ink3}, std::pair{H::good, BrandEntry::ink3},
          std::pair{H::warn, BrandEntry::amber}, std::pair{H::bad, BrandEntry::g2}}) {
        PairedPeerRow r = pairedRow("a", true, true);
        r.latencyHealth = health;
        EXPECT_EQ(pairedRowLook(r).accessoryColor, colour);
    }
}

TEST(PairingSectionAvailable, ContentSubtitleAndSpinner) {
    struct Case {
        const char* what;
        bool browsing;
        std::vector<DiscoveredPeerRow> peers;
        std::set<std::string> unreachable;
        std::vector<std::string> statuses;
        std::optional<std::string> emptyText;
        bool notice;
        std::string subtitle;
        bool spinner;
    };
    const std::vector<DiscoveredPeerRow> two = {{"h-a", "Alpha", false}, {"h-b", "Beta", false}};
    // The spinner needs both browsing and an empty list: with two found it is off though browsing
    // goes on. The direct notice needs an unreachable ID that is also listed, so h-z changes
    // nothing.
    const Case cases[] = {
        {"empty while browsing",
         true,
         {},
         {},
         {},
         "Looking for computers nearby…",
         false,
         "Looking for computers nearby…",
         true},
        {"empty after", false, {}, {}, {}, "No computers found.", false, "No computers found.", false},
        {"two, one unreachable",
         true,
         two,
         {"h-b"},
         {"Not paired", "Not on this network"},
         std::nullopt,
         true,
         "2 nearby",
         false},
        {"an unreachable id not listed",
         false,
         two,
         {"h-z"},
         {"Not paired", "Not paired"},
         std::nullopt,
         false,
         "2 nearby",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PairingSectionInputs in;
        in.isBrowsing = c.browsing;
        in.availablePeers = c.peers;
        in.unreachablePeers = c.unreachable;
        const AvailableContent content = availableContent(in);
        std::vector<std::string> statuses;
        for (const auto& r : content.rows)
            statuses.push_back(r.statusText);
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(content.emptyText, c.emptyText);
        EXPECT_EQ(content.showsDirectNotice, c.notice);
        EXPECT_EQ(availableSubtitle(in), c.subtitle);
        EXPECT_EQ(availableSpinner(in), c.spinner);
    }
}

TEST(PairingSectionUnpair, AtOnceOrAfterTheQuestionForTheIdAskedAbout) {
    PairingSectionModel model;
    PairingSectionInputs in;
    in.pairedPeers = {pairedRow("a", true, true), pairedRow("b", false, false)};
    model.setInputs(in);
    QStringList unpaired;
    // Collects the IDs in the order sent, so the checks see a doubled request as well as a missing
    // one. Sender and receiver are on one thread, so the slot runs inside the call and the list
    // can be read right after it.
    QObject::connect(&model, &PairingSectionModel::unpairRequested,
                     [&](const QString& id) { unpaired << id; });

    model.unpair("a");
    EXPECT_EQ(unpaired, QStringList{"a"}) << "no question without confirmsUnpair";
    EXPECT_FALSE(model.confirmation()->hasPrompt());

    in.confirmsUnpair = true;
    model.setInputs(in);
    model.unpair("b");
    EXPECT_EQ(unpaired.size(), 1) << "asked first";
    ASSERT_TRUE(model.confirmation()->hasPrompt());
    const ConfirmationPrompt& prompt = *model.confirmation()->prompt();
    EXPECT_EQ(prompt.id, "unpair-b");
    EXPECT_EQ(prompt.title, "Unpair this computer?");
    EXPECT_EQ(prompt.message,
              "This removes the secure pairing with Mac b. You'll need to pair again to reconnect.");
    EXPECT_EQ(prompt.confirmLabel, "Unpair");
    EXPECT_TRUE(prompt.isDestructive);
    EXPECT_FALSE(prompt.onCancel);
    // The list changes under the question: the Mac asked about is still the one unpaired.
    in.pairedPeers = {pairedRow("c", false, true)};
    // b is no longer in the list by now, so confirm() has to use the ID taken when the question
    // was asked; looking up the row again would find nothing.
    model.setInputs(in);
    model.confirmation()->confirm();
    EXPECT_EQ(unpaired, (QStringList{"a", "b"}));

    model.unpair("c");
    model.confirmation()->cancel();
    EXPECT_EQ(unpaired, (QStringList{"a", "b"})) << "cancelling sends nothing";
    EXPECT_FALSE(model.confirmation()->hasPrompt());
}

TEST(PairingSectionModelInputs, TheMapFormRoundTripsAndNotifiesOnlyOnAChange) {
    PairingSectionModel model;
    // The comparison below covers the inputs as a whole, but a field left at its default could
    // match even if the map form dropped it. Give a new field another value here, so that its loss
    // would show.
    PairingSectionInputs in;
    in.setupError = std::nullopt;
    in.isBrowsing = true;
    in.localOfflineNotice = LocalOfflineNotice{"Wi-Fi is off", "Turn it on."};
    in.pairingFailure = "Couldn't pair with Alpha: it took too long to answer.";
    // Set but empty, which must come back as an empty list and not as no list: the first shows the
    // word prompt, the second does not.
    in.pendingWords = std::vector<std::string>{};
    in.availablePeers = {{"h-a", "Alpha", false}};
    in.unreachablePeers = {"h-a"};
    PairedPeerRow r = pairedRow("a", true, true);
    r.latency = "4 ms";
    r.latencyHealth = PerfMonitorFormat::Health::warn;
    r.fingerprintWords = {"one", "two"};
    r.introducedByName = "Desk";
    in.pairedPeers = {r};
    in.contentInset = 8;
    in.collapsibleAvailable = true;
    model.setInputs(in);
    PairingSectionModel copy;
    copy.setInputsVariant(model.inputsVariant());
    EXPECT_EQ(copy.inputs(), in);
    // The spy is made after the copy has its inputs, so it counts just the repeated set of equal
    // ones, which must not notify.
    QSignalSpy changes(&copy, &PairingSectionModel::inputsChanged);
    copy.setInputs(in);
    EXPECT_EQ(changes.count(), 0);
}

// The view offscreen.
class PairingSectionView : public ::testing::Test {
protected:
    // Light mode fixes the colours that are compared through lightEntry, and the in-memory store
    // keeps stored settings out of the tests. Both are in place before load() makes the view.
    PairingSectionView() {
        appearance.setMode(Appearance::Mode::light);
        harness.useDefaults(defaults);
    }
    // The JSON object supplies the root item's properties. The model is then taken from the root's
    // section property, so a test has to call load() before it uses model. Waiting for a frame
    // lets the layout settle before a test asks for positions.
    void load(const char* json) {
        QFile file(pairingFixtures + QString::fromLatin1(json));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QVariantMap properties = QJsonDocument::fromJson(file.readAll()).toVariant().toMap();
        ASSERT_TRUE(harness.loadFile(pairingFixtures + "PairingSection.qml", properties))
            << harness.errors().toStdString();
        model =
            qobject_cast<PairingSectionModel*>(harness.rootObject()->property("section").value<QObject*>());
        ASSERT_NE(model, nullptr);
        ASSERT_TRUE(harness.waitForFrame());
    }
    // False both for an item that is hidden and for one that was not made, so a check for not
    // shown accepts either.
    bool shown(const char* name) const {
        QQuickItem* item = harness.item(name);
        return item && item->isVisible();
    }
    // Names such as peerRowName and rowButton-unpair occur in several rows, so they are looked up
    // below a named parent and not from the root.
    QQuickItem* in(const char* parent, const char* name) const {
        return viewtest::descendant(harness.item(parent), QString::fromLatin1(name));
    }

    Appearance appearance{nullptr};
    // Declared ahead of the harness, which is handed it in the constructor, so that it is
    // destroyed after the harness.
    platform::InMemoryDefaultsStore defaults;
    ViewHarness harness{appearance};
    PairingSectionModel* model = nullptr;
};

// Browsing goes on while the section shows, but a window left open and idle draws nothing once
// the spinner has turned for its first seconds: the frames over ten seconds are counted.
TEST_F(PairingSectionView, AnIdleBrowsingSectionStopsDrawingOnceItsSpinnerSettles) {
    load("PairingSection-card.json");
    QQuickItem* spinner = in("availableCard", "disclosureCardSpinner");
    ASSERT_TRUE(spinner);
    EXPECT_TRUE(spinner->isVisible()) << "it turns as the search starts";
    // The inputs are not touched here, so the spinner stops by the view's own doing while browsing
    // is still on.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !spinner->isVisible(); }, 8000)) << "and then stands still";
    // A pip's pulse (a Mac that is found but not connected) ends too.
    const auto pulsing = [&] {
        for (QQuickItem* item : viewtest::descendants(harness.rootItem()))
            if (item->objectName() == QStringLiteral("statusDotHalo") && item->property("animating").toBool())
                return true;
        return false;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return !pulsing(); }, 10000));
    // One more frame is let through before the count starts, so that the last step of the pulse is
    // drawn and not counted.
    ASSERT_TRUE(harness.waitForFrame());
    int frames = 0;
    // frameSwapped comes once for a frame shown. qWait keeps the event loop turning, so an
    // animation still running would ask for frames and be counted. The connection is cut before
    // the count is read.
    const QMetaObject::Connection counting =
        QObject::connect(harness.window(), &QQuickWindow::frameSwapped, [&] { ++frames; });
    // The span watched: nothing happens in it, so any frame is a frame drawn for nothing.
    QTest::qWait(10000);
    QObject::disconnect(counting);
    EXPECT_EQ(frames, 0);
    EXPECT_TRUE(harness.visibleTexts().contains(QStringLiteral("Looking for computers nearby…")))
        << "the section still says it is looking";
}

TEST_F(PairingSectionView, TheCardFormWithItsRowsButtonsAndSpinner) {
    load("PairingSection-card.json");
    const QStringList texts = harness.visibleTexts();
    for (const char* text : {"PAIRED", "Wi-Fi · Home Network 5 GHz", "Studio", "Attic Mac mini", "Desk",
                             "Available", "Looking for computers nearby…"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text)))
            << text << " in " << texts.join("|").toStdString();
    EXPECT_FALSE(shown("availableBlock"));
    EXPECT_TRUE(in("availableCard", "disclosureCardSpinner")->isVisible()) << "browsing, nothing found yet";
    EXPECT_FALSE(shown("fingerprintChip")) << "fingerprints only when asked";

    // The rows' buttons by their state.
    auto buttonsOf = [&](const char* rowName) {
        // mid(10) cuts off the prefix rowButton-, which is ten characters long, so rowButton-jump
        // is listed as jump. Hidden buttons are left out, as a row may hold them without showing
        // them.
        QStringList kinds;
        for (QQuickItem* item : viewtest::descendants(harness.item(rowName)))
            if (item->objectName().startsWith("rowButton-") && item->isVisible())
                kinds << item->objectName().mid(10);
        return kinds;
    };
    EXPECT_EQ(buttonsOf("pairedRow-m-studio"), (QStringList{"jump", "refresh", "unpair"}));
    EXPECT_EQ(buttonsOf("pairedRow-m-attic"), (QStringList{"connect", "unpair"}));
    EXPECT_EQ(buttonsOf("pairedRow-m-desk"), (QStringList{"wake", "unpair"}));

    // The disabled Wake is drawn in the quiet ink and ignores a click.
    QSignalSpy wakes(model, &PairingSectionModel::wakeNowRequested);
    QQuickItem* wake = in("pairedRow-m-desk", "rowButton-wake");
    EXPECT_FALSE(wake->isEnabled());
    EXPECT_EQ(wake->property("tint").value<QColor>(), lightEntry(BrandEntry::ink3));
    harness.click(harness.geometry(wake).center());
    EXPECT_EQ(wakes.count(), 0);
    QSignalSpy jumps(model, &PairingSectionModel::jumpToRequested);
    harness.click(harness.geometry(in("pairedRow-m-studio", "rowButton-jump")).center());
    harness.click(harness.geometry(in("pairedRow-m-studio", "peerRowName")).center());
    harness.click(harness.geometry(in("pairedRow-m-attic", "peerRowName")).center());
    // Three clicks, two jumps: the button and the name in Studio's row count, the name in Attic's
    // does not. The entry at index 1 is the one from the row's body.
    ASSERT_EQ(jumps.count(), 2) << "the body of a row without a session does nothing";
    EXPECT_EQ(jumps.at(1).at(0).toString(), "m-studio");

    // Unpair asks in a dialog of the view's window, with "Unpair" as the destructive choice.
    QSignalSpy unpairs(model, &PairingSectionModel::unpairRequested);
    harness.click(harness.geometry(in("pairedRow-m-attic", "rowButton-unpair")).center());
    // The dialog takes time to open, so it is waited for, and one more frame is awaited before the
    // click so that the button is where its geometry says.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("confirmationConfirm"); }, 5000));
    EXPECT_EQ(harness.item("confirmationTitle")->property("text").toString(), "Unpair this computer?");
    QQuickItem* confirm = harness.item("confirmationConfirm");
    EXPECT_EQ(confirm->property("text").toString(), "Unpair");
    EXPECT_EQ(confirm->property("textColor").value<QColor>(), lightEntry(BrandEntry::systemRed));
    EXPECT_EQ(unpairs.count(), 0);
    ASSERT_TRUE(harness.waitForFrame());
    harness.click(QStringLiteral("confirmationConfirm"));
    ASSERT_EQ(unpairs.count(), 1);
    EXPECT_EQ(unpairs.at(0).at(0).toString(), "m-attic");

    // A row keeps its delegate, and so its hover, while its id stays in place; the new values show.
    QQuickItem* studio = harness.item("pairedRow-m-studio");
    QVariantMap changed = model->inputsVariant();
    QVariantList rows = changed["pairedPeers"].toList();
    // toList() and toMap() return copies, so the changed row has to be put back into the list, and
    // the list into the map, before the model can see the new value.
    QVariantMap first = rows[0].toMap();
    first["latency"] = "9 ms";
    rows[0] = first;
    changed["pairedPeers"] = rows;
    model->setInputsVariant(changed);
    EXPECT_EQ(harness.item("pairedRow-m-studio"), studio);
    EXPECT_EQ(in("pairedRow-m-studio", "peerRowAccessory")->property("text").toString(), "9 ms");

    // The spinner goes once a Mac is found; the card opens to its rows.
    QVariantMap inputs = model->inputsVariant();
    inputs["availablePeers"] = QVariantList{QVariantMap{{"id", "h-kitchen"}, {"name", "Kitchen"}}};
    model->setInputsVariant(inputs);
    EXPECT_FALSE(in("availableCard", "disclosureCardSpinner")->isVisible());
    EXPECT_EQ(in("availableCard", "availableSubtitle")->property("text").toString(), "1 nearby");
    ASSERT_TRUE(harness.waitForFrame());
    // availableExpanded() changes with the click itself, while the row is waited for because the
    // card may still be opening.
    harness.click(harness.geometry(in("availableCard", "disclosureCardHeader")).center());
    EXPECT_TRUE(model->availableExpanded());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("availableRow-h-kitchen"); }, 5000));
}

// Macs nearby come and go while a person reaches for a row: the rows that stay keep their delegates
// (so a press under way still ends in a click), a newcomer is added and one that went is taken out,
// without the list starting afresh under the pointer.
TEST_F(PairingSectionView, ARowThatStaysKeepsItsPressWhileOthersComeAndGo) {
    load("PairingSection-plain.json");
    QQuickItem* garage = harness.item("availableRow-h-garage");
    ASSERT_NE(garage, nullptr);
    QSignalSpy selects(model, &PairingSectionModel::selectPeerRequested);
    // Changes availablePeers alone and takes the rest from the model as it stands, so nothing but
    // the list of Macs nearby differs between two calls.
    const auto listed = [&](const QVariantList& peers) {
        QVariantMap inputs = model->inputsVariant();
        inputs["availablePeers"] = peers;
        model->setInputsVariant(inputs);
    };
    const QVariantMap kitchen{{"id", "h-kitchen"}, {"name", "Kitchen"}};
    const QVariantMap garageRow{{"id", "h-garage"}, {"name", "<b>Garage</b>"}};
    const QVariantMap attic{{"id", "h-attic"}, {"name", "Attic"}};

    // The position is taken once, before the press, and used again for the release. Attic is added
    // below Garage and Kitchen stays above it, so the button does not move in between.
    const QPointF pair = harness.geometry(in("availableRow-h-garage", "pairButton")).center();
    harness.press(pair);
    listed({kitchen, garageRow, attic});
    EXPECT_EQ(harness.item("availableRow-h-garage"), garage) << "a newcomer re-made the rows";
    // The view has to take in the new list before the release. If the release came first, the
    // click could succeed on the old layout and prove nothing about the change.
    ASSERT_TRUE(harness.waitForFrame());
    harness.release(pair);
    ASSERT_EQ(selects.count(), 1) << "the press on Garage's Pair was lost when Attic appeared";
    EXPECT_EQ(selects.at(0).at(0).toString(), "h-garage");

    // One above goes, and another moves: the rows that stay are the same delegates, in the new order.
    listed({garageRow, attic});
    EXPECT_EQ(harness.item("availableRow-h-garage"), garage);
    QQuickItem* atticItem = harness.item("availableRow-h-attic");
    // The order turns round, from Garage, Attic to Attic, Garage. The items must be moved and not
    // made again, and the check on their tops shows that the move reached the layout.
    listed({attic, garageRow});
    EXPECT_EQ(harness.item("availableRow-h-garage"), garage);
    EXPECT_EQ(harness.item("availableRow-h-attic"), atticItem);
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_LT(harness.geometry(harness.item("availableRow-h-attic")).top(),
              harness.geometry(harness.item("availableRow-h-garage")).top());
    EXPECT_FALSE(shown("availableRow-h-kitchen"));
}

// A notice's Mac gone (its input cleared in the same change that drops the notice) leaves the view
// with nothing to complain of: each notice reads its input only while it is there.
TEST_F(PairingSectionView, NoticesThatGoWithTheirMacLeaveNoWarning) {
    load("PairingSection-plain.json");
    QList<QQmlError> warnings;
    // Connected once the view is loaded, so the list holds what is said during the two changes
    // below and not what loading said.
    QObject::connect(&harness.engine(), &QQmlEngine::warnings,
                     [&](const QList<QQmlError>& more) { warnings += more; });
    const QVariantMap before = model->inputsVariant();
    QVariantMap noticed = before;
    noticed["connectionTroublePeer"] = "Desk";
    noticed["connectionUnreachablePeer"] = "Quarry";
    noticed["wifiMismatchNotice"] = "Another network";
    // A name from the other Mac, shown as it came.
    const QString failure = QStringLiteral("Couldn't pair with <b>Desk</b>: it closed the connection.");
    noticed["pairingFailure"] = failure;
    model->setInputsVariant(noticed);
    ASSERT_TRUE(harness.waitForFrame());
    ASSERT_TRUE(shown("pairingConnectionTrouble"));
    ASSERT_TRUE(shown("pairingUnreachable"));
    ASSERT_TRUE(shown("pairingFailureBanner"));
    EXPECT_TRUE(harness.visibleTexts().contains(failure));
    EXPECT_EQ(harness.item("pairingConnectionTrouble")->property("peerName").toString(), "Desk");

    QVariantMap gone = noticed;
    // Removing the key makes the input absent, which is not the same as an empty string. All four
    // go in one setInputsVariant, so a binding inside a notice could be evaluated when its input
    // is already gone, and QML would report that as a warning.
    gone.remove("connectionTroublePeer");
    gone.remove("connectionUnreachablePeer");
    gone.remove("wifiMismatchNotice");
    gone.remove("pairingFailure");
    model->setInputsVariant(gone);
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_FALSE(shown("pairingConnectionTrouble"));
    EXPECT_FALSE(shown("pairingUnreachable"));
    EXPECT_FALSE(shown("pairingWiFiMismatch"));
    EXPECT_FALSE(shown("pairingFailureBanner"));
    QStringList said;
    for (const QQmlError& warning : warnings)
        said << warning.toString();
    EXPECT_TRUE(said.isEmpty()) << said.join('\n').toStdString();
}

TEST_F(PairingSectionView, ThePlainFormWithPromptFingerprintsAndTheDirectNotice) {
    load("PairingSection-plain.json");
    EXPECT_FALSE(shown("availableCard"));
    EXPECT_TRUE(shown("availableBlock"));
    EXPECT_EQ(harness.item("availableCaption")->property("text").toString(), "AVAILABLE");
    EXPECT_FALSE(shown("availableBlockSpinner")) << "not browsing";
    EXPECT_TRUE(shown("pairingPermissionBanner"));
    EXPECT_TRUE(shown("pairingWordPrompt"));
    // Searched within Studio's row and collected as they come in the item tree, so the four words
    // are checked for their order too.
    QStringList chips;
    for (QQuickItem* chip : viewtest::descendants(harness.item("pairedRow-m-studio")))
        if (chip->objectName() == "fingerprintChip")
            chips << chip->property("text").toString();
    EXPECT_EQ(chips, (QStringList{"lima", "oscar", "tango", "zulu"}));
    EXPECT_EQ(in("availableRow-h-garage", "peerRowStatus")->property("text").toString(),
              "Not on this network");
    EXPECT_EQ(in("availableRow-h-kitchen", "peerRowStatus")->property("text").toString(), "Not paired");
    EXPECT_EQ(in("availableRow-h-garage", "peerRowName")->property("text").toString(), "<b>Garage</b>");
    EXPECT_TRUE(shown("availableDirectNotice"));
    QSignalSpy selects(model, &PairingSectionModel::selectPeerRequested);
    harness.click(harness.geometry(in("availableRow-h-kitchen", "pairButton")).center());
    ASSERT_EQ(selects.count(), 1);
    EXPECT_EQ(selects.at(0).at(0).toString(), "h-kitchen");

    // Without paired Macs the header keeps the network; the error leaves only itself.
    QVariantMap inputs = model->inputsVariant();
    // inputs is changed step by step and sent twice, so the error below comes on top of the empty
    // paired list and the Ethernet subtitle, and has to push both out.
    inputs["pairedPeers"] = QVariantList{};
    inputs["localNetworkSubtitle"] = "Ethernet";
    model->setInputsVariant(inputs);
    EXPECT_TRUE(harness.visibleTexts().contains("No paired computers yet."));
    EXPECT_TRUE(harness.visibleTexts().contains("Ethernet"));
    inputs["setupError"] = "the keychain is locked";
    model->setInputsVariant(inputs);
    ASSERT_TRUE(harness.waitForFrame());
    // Compared as the full list and not with contains(), so text left over from another item fails
    // the check.
    EXPECT_EQ(harness.visibleTexts(), QStringList{"Pairing unavailable: the keychain is locked"});
}

}  // namespace
}  // namespace ferrovel
