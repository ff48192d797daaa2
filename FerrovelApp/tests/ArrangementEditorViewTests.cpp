// The "Arrange displays" editor drawn offscreen over fixture files: which children show in which
// state, a drag through the view ending in one commit, the commit's glide, and the rendered colours.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickItem>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "FerrovelApp/Arrangement/ArrangementEditorFixture.h"
#include "FerrovelApp/Arrangement/ArrangementEditorModel.h"
#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelCore/ArrangementEditor/ArrangementSeatLiveness.h"

using namespace ferrovel;

namespace {

// The build defines the source folder as a literal that joins with the path, so the fixtures are
// found from any working directory.
const QString editorFixtures = QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/");
// The pictures stay in the build folder, beside the test program, for a person to look at.

QJsonObject json(const char* text) {
    // Text that doesn't parse gives an empty object, not an error, so a slip in a literal shows up
    // as missing Macs or seats.
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Studio (this Mac) with Air seated along Studio's whole right edge.
QJsonObject desk() {
    // Air's x equals Studio's width of 1512, so their edges meet with no gap, and Air, 1080 high,
    // covers all 982 points of Studio's side.
    return json(R"({
        "this": "m-studio",
        "macs": {
            "m-studio": {"name": "Studio",
                         "displays": [{"id": 1, "uuid": "S1", "width": 1512, "height": 982, "builtIn": true}]},
            "m-air": {"name": "Air", "displays": [{"id": 1, "uuid": "A1", "width": 1920, "height": 1080}]}
        },
        "seats": [{"machine": "m-studio", "uuid": "S1", "x": 0, "y": 0},
                  {"machine": "m-air", "uuid": "A1", "x": 1512, "y": 0}]
    })");
}

// Works on a copy and returns it; the caller's object stays as it was. The path is walked one key
// at a time: "macs.m-air.present" rebuilds macs, then m-air, then sets present. A missing step
// reads as an empty object, so "flags.stranded" creates flags, which desk() lacks.
QJsonObject with(QJsonObject object, const QString& path, const QJsonValue& value) {
    const QStringList keys = path.split('.');
    if (keys.size() == 1) {
        object[keys[0]] = value;
        return object;
    }
    object[keys[0]] = with(object[keys[0]].toObject(), keys.mid(1).join('.'), value);
    return object;
}

QColor paletteColour(BrandEntry e, bool dark) {
    const BrandColor c = BrandPalette::resolve(e, dark);
    return QColor(c.red, c.green, c.blue);
}

bool near(QColor a, QColor b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

::testing::AssertionResult colourNear(QColor actual, QColor expected, int tolerance) {
    // An AssertionResult carries both colours into the failure message, where a plain bool would
    // print just true or false.
    if (near(actual, expected, tolerance))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "drawn " << actual.name().toStdString() << ", expected "
                                         << expected.name().toStdString() << " ±" << tolerance;
}

class EditorView : public ::testing::Test {
protected:
    EditorView() { appearance.setMode(Appearance::Mode::light); }

    // The view over the fixture; the model a view loaded before stays until this one is shown.
    void load(const QJsonObject& object, QSize size = QSize(600, 900)) {
        fixture = std::make_unique<ArrangementEditorFixture>(ArrangementEditorFixture::fromJson(object));
        // std::exchange puts the new model in place and hands back the old one, which is kept
        // because the view still shown is bound to it until loadModel replaces the view. Nothing
        // empties `shown`, so old models last as long as the test. The first load pushes a null
        // pointer.
        shown.push_back(std::exchange(model, std::make_unique<ArrangementEditorModel>(fixture->sources())));
        loadModel(size);
    }
    void loadModel(QSize size = QSize(600, 900)) {
        ASSERT_TRUE(harness.loadComponent("ArrangementEditorView",
                                          {{"model", QVariant::fromValue<QObject*>(model.get())}}, size))
            << harness.errors().toStdString();
        ASSERT_TRUE(harness.waitForFrame());
    }
    // The shown children of the editor's column, in order.
    std::vector<QQuickItem*> shownChildren() const {
        std::vector<QQuickItem*> shown;
        // childItems lists hidden items as well, so visibility decides what counts as shown.
        for (QQuickItem* child : harness.item("arrangementEditorColumn")->childItems()) {
            if (child->isVisible())
                shown.push_back(child);
        }
        return shown;
    }
    QRectF tileRect(const QString& id) const { return harness.geometry("tile:" + id); }
    // Waits (bounded) for a condition the next frames bring.
    template <typename P>
    bool framesUntil(P condition) {
        // A steady clock keeps the limit free of changes to the system time. The condition is
        // tested before the first wait, so one that already holds returns at once. Each wait is
        // limited to half a second, which lets the deadline be checked even when the scene draws
        // no more frames.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            harness.waitForFrame(std::chrono::milliseconds(500));
        }
        return true;
    }

    Appearance appearance{nullptr};
    // Made before the model and destroyed after it, because the model's sources come from here.
    std::unique_ptr<ArrangementEditorFixture> fixture;
    std::unique_ptr<ArrangementEditorModel> model;
    std::vector<std::unique_ptr<ArrangementEditorModel>> shown;
    // Last, so the view goes before the models it shows.
    ViewHarness harness{appearance};
};

TEST_F(EditorView, ShowsExactlyTheChildrenOfEachStateTenApartAndLeading) {
    QJsonObject bare = desk();
    bare["seats"] = QJsonArray();
    QJsonObject studioAlone = bare;
    studioAlone["macs"] = json(R"({"m-studio": {"name": "Studio"}})");
    // Air is marked as not present and Studio's displays are emptied, so no row is left though a
    // Mac is paired.
    const QJsonObject airAbsent =
        with(with(bare, "macs.m-studio.displays", QJsonArray()), "macs.m-air.present", false);
    // Attic has a name and no displays, so it is waited for while the other two keep their tiles.
    const QJsonObject waiting = with(desk(), "macs.m-attic", json(R"({"name": "Attic"})"));
    const QJsonObject stranded = with(with(desk(), "flags.stranded", true), "texts.trouble", "refused");
    // Air moves to x 4000, which leaves 4000 - 1512 = 2488 points between it and Studio.
    QJsonObject apart = desk();
    apart["seats"] = QJsonArray{json(R"({"machine": "m-studio", "uuid": "S1", "x": 0, "y": 0})"),
                                json(R"({"machine": "m-air", "uuid": "A1", "x": 4000, "y": 0})")};
    // Air and Mini each along an 80-point seam of Studio's.
    QJsonObject twoSeams = with(
        desk(), "macs.m-mini",
        json(R"({"name": "Mini", "displays": [{"id": 1, "uuid": "M1", "width": 1280, "height": 800}]})"));
    // Studio ends at y 982 and both others begin at 902, so 80 points touch on each side; Mini's
    // right edge is -1280 + 1280 = 0. Eighty is under the 100 a crossing needs, so the isolated
    // notice shows as well.
    twoSeams["seats"] = QJsonArray{json(R"({"machine": "m-studio", "uuid": "S1", "x": 0, "y": 0})"),
                                   json(R"({"machine": "m-air", "uuid": "A1", "x": 1512, "y": 902})"),
                                   json(R"({"machine": "m-mini", "uuid": "M1", "x": -1280, "y": 902})")};
    struct Case {
        const char* what;
        QJsonObject fixture;
        QStringList shown;
    };
    const QStringList canvas = {"arrangementCanvas", "canvasNotes"};
    // The order is part of what is checked: notices come between the title and the canvas, the
    // refusal and the merge message below the canvas. The canvas and its notes appear together.
    const Case cases[] = {
        {"no paired Macs", studioAlone, {"arrangeTitle", "emptyText"}},
        {"none present", airAbsent, {"arrangeTitle", "emptyText"}},
        {"rows with one waiting Mac", waiting, QStringList{"arrangeTitle"} + canvas},
        {"stranded", stranded, QStringList{"arrangeTitle", "strandedNotice"} + canvas},
        {"isolated", apart, QStringList{"arrangeTitle", "isolatedNotice"} + canvas},
        {"split", with(desk(), "texts.split", "Air is cut off."),
         QStringList{"arrangeTitle", "splitRow"} + canvas},
        {"hint", with(desk(), "texts.hint", "Reconnect Air."),
         QStringList{"arrangeTitle", "composeRefusedNotice"} + canvas},
        {"two dead seams", twoSeams, QStringList{"arrangeTitle", "isolatedNotice"} + canvas},
        {"seat refused", with(desk(), "flags.seatRefused", true),
         QStringList{"arrangeTitle"} + canvas + QStringList{"seatRefusedMessage"}},
        {"merged", with(with(desk(), "flags.seeded", true), "texts.seedEditor", "Air"),
         QStringList{"arrangeTitle"} + canvas + QStringList{"mergeMessage"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.fixture);
        QStringList names;
        const auto shown = shownChildren();
        for (QQuickItem* child : shown)
            names << child->objectName();
        EXPECT_EQ(names, c.shown);
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(shown[i]->x(), 0) << names[static_cast<int>(i)].toStdString();
            // Layouts place items on whole pixels.
            if (i > 0) {
                // The gap runs from the bottom of one shown child to the top of the next. Hidden
                // children are already filtered out, so one that still took up room would widen
                // it.
                EXPECT_NEAR(shown[i]->y() - (shown[i - 1]->y() + shown[i - 1]->height()), 10, 0.5)
                    << names[static_cast<int>(i)].toStdString();
            }
        }
    }
    // The states' own texts.
    load(studioAlone);
    EXPECT_EQ(harness.item("emptyText")->property("text").toString(), "Pair a computer to arrange it here.");
    load(waiting);
    EXPECT_TRUE(harness.item("waitingText")->isVisible());
    EXPECT_EQ(harness.item("waitingText")->property("text").toString(), "Waiting for Attic's displays…");
    load(stranded);
    EXPECT_TRUE(harness.item("strandedOutcome")->isVisible());
    load(twoSeams);
    ASSERT_EQ(model->deadSeams().size(), 2);
    int rows = 0;
    for (const QVariant& mark : model->deadSeams()) {
        QQuickItem* row = harness.item("deadSeamRow:" + mark.toMap()["id"].toString());
        ASSERT_TRUE(row);
        // A visible row adds one. Both rows must exist and be shown, one for each mark the model
        // reports.
        rows += row->isVisible();
    }
    EXPECT_EQ(rows, 2);
}

TEST_F(EditorView, FixCallsTheFixOnce) {
    // The button belongs to the stranded notice, so the state has to be set before it can be
    // clicked.
    load(with(desk(), "flags.stranded", true));
    harness.click("fixLayoutButton");
    EXPECT_EQ(fixture->fixes(), 1);
}

TEST_F(EditorView, LongTextsGrowInHeightAtANarrowWidth) {
    const QString sentence =
        "Air, Mini, Studio, Attic and the Mac in the hall can't be reached from here, so "
        "the shared layout is in pieces until they come back.";
    const QJsonObject object = with(with(desk(), "texts.split", sentence), "flags.seatRefused", true);
    load(object, QSize(900, 900));
    const double wideSplit = harness.geometry("splitSentence").height();
    const double wideRefused = harness.geometry("seatRefusedMessage").height();
    load(object, QSize(420, 900));
    EXPECT_GT(harness.geometry("splitSentence").height(), wideSplit);
    EXPECT_GT(harness.geometry("seatRefusedMessage").height(), wideRefused);
    // Growing taller is half of it; a right edge within 420 shows that the text wraps instead of
    // running out of the view.
    EXPECT_LE(harness.geometry("splitSentence").right(), 420);
    EXPECT_LE(harness.geometry("seatRefusedMessage").right(), 420);
}

TEST_F(EditorView, PeerNamesReadAsTyped) {
    QJsonObject object = with(desk(), "macs.m-attic", json(R"({"name": "<b>Air</b>"})"));
    object = with(with(object, "flags.seeded", true), "texts.seedEditor", "<b>Air</b>");
    load(object);
    auto* waiting = harness.item("waitingText");
    EXPECT_EQ(waiting->property("text").toString(), "Waiting for <b>Air</b>'s displays…");
    // With Qt's automatic format the tags would be taken as markup and vanish from view; plain
    // text keeps them as letters.
    EXPECT_EQ(waiting->property("textFormat").toInt(), 0);  // Text.PlainText
    EXPECT_EQ(harness.item("mergeMessage")->property("textFormat").toInt(), 0);
    EXPECT_TRUE(harness.visibleTexts().contains("Layout merged from <b>Air</b> — please double-check."));
}

TEST_F(EditorView, ADragThroughTheViewEndsInOneCommitAtTheLandingCorner) {
    load(desk());
    const QString air = "m-air:A1";
    const QPointF start = tileRect(air).center();
    const double scale =
        harness.find("arrangementCanvas")->property("layout").value<QObject*>()->property("scale").toDouble();
    harness.press(start);
    // The steps end at 4 × (10, 12) = (40, 48), the point the release uses. The first one already
    // travels about 15.6 points, past the ten that start a drag.
    for (int step = 1; step <= 4; ++step)
        harness.hover(start + QPointF(10.0 * step, 12.0 * step));
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_TRUE(harness.item("ghostSeat0")) << "the ghost shows while the pointer is held";
    // Pointer travel is divided by the scale to get layout points: at a scale of 0.1, 40 points
    // would be 400.
    const QPointF travel(40 / scale, 48 / scale);
    // Asked while the drag is still on, from the rows it runs over; after the release the commit
    // may have changed them.
    const auto landing = ArrangementSeatLiveness::committedRect(air.toStdString(), model->screenRows(),
                                                                Point{travel.x(), travel.y()});
    ASSERT_TRUE(landing);
    harness.release(start + QPointF(40, 48));
    ASSERT_EQ(fixture->commits().size(), 1u);
    EXPECT_NEAR(fixture->commits()[0].point.x, landing->minX(), 1e-6);
    EXPECT_NEAR(fixture->commits()[0].point.y, landing->minY(), 1e-6);
    EXPECT_EQ(fixture->commits()[0].screen.machine.raw, "m-air");
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_FALSE(harness.item("ghostSeat0"));
}

TEST_F(EditorView, AGestureTakenAwayMidDragLeavesNoGhostAndNoCommit) {
    load(desk());
    const QPointF start = tileRect("m-air:A1").center();
    harness.press(start);
    harness.hover(start + QPointF(30, 30));
    ASSERT_TRUE(harness.item("ghostSeat0"));
    // Takes the pointer grab from the tile, which ends the gesture without a release. The release
    // that follows must not be taken for the end of the drag.
    harness.item("tileArea:m-air:A1")->ungrabMouse();
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_FALSE(harness.item("ghostSeat0"));
    EXPECT_EQ(model->draggingScreenID(), "");
    harness.release(start + QPointF(30, 30));
    EXPECT_TRUE(fixture->commits().empty());
}

TEST_F(EditorView, ShiftRightOnAFocusedTileCommitsOnce) {
    load(desk());
    // Focus is given directly, with no click, so the one commit can come from the key alone.
    harness.item("tile:m-air:A1")->forceActiveFocus();
    harness.key(Qt::Key_Right, Qt::ShiftModifier);
    ASSERT_EQ(fixture->commits().size(), 1u);
}

TEST_F(EditorView, OnlyACommitsResultGlides) {
    load(desk());
    const QString air = "m-air:A1";
    const QPointF before = harness.item("tile:" + air)->position();
    harness.item("tile:" + air)->forceActiveFocus();
    harness.key(Qt::Key_Down, Qt::ShiftModifier);
    ASSERT_EQ(fixture->commits().size(), 1u);
    auto* canvas = harness.find("arrangementCanvas");
    EXPECT_TRUE(canvas->property("animatesLayout").toBool());
    // The layout has the final place as soon as the commit is in, while the item is still on its
    // way there; the checks below compare the two. Entry 0 is Air's tile.
    const QVariantMap target =
        canvas->property("layout").value<QObject*>()->property("tiles").toList()[0].toMap();
    const QRectF goal(target["x"].toDouble(), target["y"].toDouble(), target["width"].toDouble(),
                      target["height"].toDouble());
    // If the commit left the tile where it was, the checks on the glide would prove nothing, so
    // the test stops here.
    ASSERT_NE(goal.topLeft(), before);
    EXPECT_NE(harness.item("tile:" + air)->position(), goal.topLeft()) << "the tile starts where it was";
    EXPECT_TRUE(framesUntil([&] { return harness.item("tile:" + air)->position() == goal.topLeft(); }));

    // A change of the rows no commit preceded lands at once.
    ArrangementEditorModelInputs moved = fixture->inputs();
    // The seats are copied after the commit, so the 300 points are added to where the nudge left
    // Air.
    auto seats = moved.editor.manager->document->seats();
    for (auto& seat : seats) {
        if (seat.screen.machine.raw == "m-air")
            seat.y += 300;
    }
    moved.editor.manager->document = MeshArrangement(seats, MeshStamp{2, "m-studio", ""});
    // The new sources return this fixed copy and have no commit or fix callback: the rows change
    // with no commit announced before.
    model->setSources({[moved] { return moved; }, {}, {}});
    EXPECT_FALSE(canvas->property("animatesLayout").toBool());
    const QVariantMap after =
        canvas->property("layout").value<QObject*>()->property("tiles").toList()[0].toMap();
    // No frame is awaited: the tile has to be at its new place already, which a glide wouldn't
    // allow.
    EXPECT_EQ(harness.item("tile:" + air)->position(), QPointF(after["x"].toDouble(), after["y"].toDouble()));
}

// As the Macs pane embeds it: handed the app model alone, it makes its own editor model.
TEST_F(EditorView, HandedTheAppModelItMakesItsOwnEditor) {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    SettingsDefaults::registerInto(*test.defaults);
    auto pairing = PairingViewModel::make(test.environment(), "m-self", PairingViewModel::Options{[] {
                                              return std::optional<std::string>("Studio");
                                          }});
    // `pairing` is passed and no model, so the view has to make one. The app model is a local and
    // goes before the harness, so the editor must bear losing it while the view still stands.
    ASSERT_TRUE(harness.loadComponent("ArrangementEditorView",
                                      {{"pairing", QVariant::fromValue<QObject*>(pairing.get())}},
                                      QSize(600, 500)))
        << harness.errors().toStdString();
    EXPECT_EQ(harness.item("emptyText")->property("text").toString(), "Pair a computer to arrange it here.");
    pairing->setLocalDisplays({ferrovel::Display{DisplayID(1), Rect(0, 0, 1512, 982), 2.0}});
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_FALSE(harness.item("emptyText")->isVisible());
    auto* own =
        qobject_cast<ArrangementEditorModel*>(harness.rootObject()->property("model").value<QObject*>());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->pairing(), pairing.get());
    ASSERT_EQ(own->rows().size(), 1);
    QQuickItem* tile = harness.item("tile:" + own->rows()[0].toMap()["id"].toString());
    EXPECT_TRUE(tile && tile->isVisible());
}

// The fixture rendered, and the colours a person would see where the items are.
class EditorRender : public EditorView {
protected:
    struct Probes {
        QPointF onlinePlate, offlinePlate, markCentre, backdrop;
    };
    Probes probes() const {
        // These ids belong to the fixture file, not to desk(), so probes() suits a view loaded
        // from that file.
        const QRectF air = tileRect("m-air:AIR-1");
        const QRectF mini = tileRect("m-mini:MINI-1");
        QRectF mark;
        for (const QVariant& m : model->deadSeams())
            mark = harness.geometry("deadSeamMark:" + m.toMap()["id"].toString());
        // Away from the texts: a quarter in from the top-right corner.
        // The canvas's bare backdrop: its bottom-left corner, which no tile reaches.
        const QRectF frame = harness.geometry("arrangementCanvasFrame");
        return Probes{QPointF(air.right() - air.width() / 4, air.top() + air.height() / 4),
                      QPointF(mini.left() + mini.width() / 4, mini.top() + mini.height() / 4), mark.center(),
                      QPointF(frame.left() + 12, frame.bottom() - 12)};
    }
    void checkProbes(const QImage& image, const Probes& p, bool dark) const {
        const QColor plate = paletteColour(BrandEntry::screenPlate, dark);
        EXPECT_TRUE(colourNear(image.pixelColor(p.onlinePlate.toPoint()), plate, 3));
        // The offline tile is the plate at 0.45 over the canvas behind it.
        const QColor behind = image.pixelColor(p.backdrop.toPoint());
        const QColor offline = image.pixelColor(p.offlinePlate.toPoint());
        // The backdrop is read from the picture itself, not from the palette. A channel of 200
        // over 100 gives 0.45 × 200 + 0.55 × 100 = 145. The cast cuts fractions off, which the
        // tolerance of 8 absorbs.
        const auto mix = [](int over, int under) { return static_cast<int>(0.45 * over + 0.55 * under); };
        EXPECT_TRUE(colourNear(offline,
                               QColor(mix(plate.red(), behind.red()), mix(plate.green(), behind.green()),
                                      mix(plate.blue(), behind.blue())),
                               8));
        const QColor red = image.pixelColor(p.markCentre.toPoint());
        EXPECT_GT(red.red(), 180);
        EXPECT_LT(red.green(), 140);
        EXPECT_LT(red.blue(), 140);
    }
};

TEST_F(EditorRender, TheFixtureAsAPersonSeesItInBothAppearances) {
    QFile file(editorFixtures + "arrangement-editor.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    ASSERT_FALSE(object.isEmpty());
    appearance.setAccent(QColor(object["accent"].toString()));
    const QString script = QStringLiteral(FERROVEL_SOURCE_DIR "/scripts/render-view");
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        appearance.setMode(dark ? Appearance::Mode::dark : Appearance::Mode::light);
        load(object);
        const QImage image = harness.grab();
        ASSERT_EQ(image.size(), QSize(600, 900) * image.devicePixelRatio());
        const QString name =
            QDir(QCoreApplication::applicationDirPath())
                .absoluteFilePath(dark ? "arrangement-editor-dark.png" : "arrangement-editor-light.png");
        EXPECT_TRUE(image.save(name));
        // The points are taken from this view and used again on the script's picture, which works
        // because both draw the same fixture at the same size.
        const Probes p = probes();
        checkProbes(image, p, dark);

        // The render script draws the same picture.
        const QString out = QDir(QCoreApplication::applicationDirPath())
                                .absoluteFilePath(dark ? "arrangement-editor-script-dark.png"
                                                       : "arrangement-editor-script-light.png");
        QProcess render;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The script is pointed at the folder above the one holding the test program; the rest of
        // the environment is passed on unchanged.
        env.insert("FERROVEL_BUILD_DIR", QDir(QCoreApplication::applicationDirPath() + "/..").absolutePath());
        render.setProcessEnvironment(env);
        QStringList args{"ArrangementEditorView", editorFixtures + "arrangement-editor.json", "--size",
                         "600x900", "-o", out};
        if (dark)
            args << "--dark";
        render.start(script, args);
        // This is false also when the script can't be started, so it covers that as well as a run
        // of over a minute.
        ASSERT_TRUE(render.waitForFinished(60'000));
        ASSERT_EQ(render.exitCode(), 0) << render.readAllStandardError().toStdString();
        const QImage scripted(out);
        // An unreadable picture has size zero and stops here, before a probe point could fall
        // outside it.
        ASSERT_EQ(scripted.size(), QSize(600, 900));
        checkProbes(scripted, p, dark);
    }
}

TEST_F(EditorRender, MidDragTheGhostShowsTheAccentWhereNoTileCoversIt) {
    appearance.setAccent(QColor("#7A3CE0"));
    load(desk());
    const QString air = "m-air:A1";
    // Taken before the drag, this is also where the copy left behind stays during it.
    const QRectF copy = tileRect(air);
    const QPointF start = copy.center();
    harness.press(start);
    for (int step = 1; step <= 5; ++step)
        harness.hover(start + QPointF(0, 60.0 * step));
    // The ghost glides to its landing spot; wait until it is there.
    QObject* layout = harness.find("arrangementCanvas")->property("layout").value<QObject*>();
    const auto landed = [&] {
        // The ghost may not exist in the first frames, so both the layout's list and the item are
        // checked before their positions are compared.
        const QVariantList ghosts = layout->property("ghosts").toList();
        if (ghosts.isEmpty() || !harness.item("ghostSeat0"))
            return false;
        const QVariantMap seat = ghosts[0].toMap();
        return harness.item("ghostSeat0")->position() == QPointF(seat["x"].toDouble(), seat["y"].toDouble());
    };
    ASSERT_TRUE(framesUntil(landed));
    const QRectF ghost = harness.geometry("ghostSeat0");
    const QRectF tile = tileRect(air);
    ASSERT_FALSE(ghost.isEmpty());
    // A point of the ghost, clear of its dashes, that neither the dragged tile nor its copy covers.
    std::optional<QPointF> inside;
    // Walks down the ghost's centre line one point at a time, six points clear of its top and
    // bottom edges, and stops at the first place that neither rectangle covers.
    for (double y = ghost.top() + 6; y < ghost.bottom() - 6 && !inside; y += 1) {
        const QPointF p(ghost.center().x(), y);
        if (!tile.contains(p) && !copy.contains(p))
            inside = p;
    }
    ASSERT_TRUE(inside);
    const QImage image = harness.grab();
    EXPECT_TRUE(image.save(
        QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("arrangement-editor-drag.png")));
    const QRectF frame = harness.geometry("arrangementCanvasFrame");
    const QColor behind = image.pixelColor(QPointF(frame.left() + 12, frame.bottom() - 12).toPoint());
    const QColor drawn = image.pixelColor(inside->toPoint());
    const QColor accent("#7A3CE0");
    // The ghost is the accent at a tenth over the canvas: accent red 122 over a backdrop of 255
    // gives 12.2 + 229.5, cut to 241.
    const auto mix = [](int over, int under) { return static_cast<int>(0.1 * over + 0.9 * under); };
    EXPECT_TRUE(colourNear(drawn,
                           QColor(mix(accent.red(), behind.red()), mix(accent.green(), behind.green()),
                                  mix(accent.blue(), behind.blue())),
                           4));
    // The button is let go so that no drag is still on when the test ends.
    harness.release(start + QPointF(0, 300));
}

}  // namespace
