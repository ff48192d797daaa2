// The ghost drag's items as activation builds them, and the system-facing pieces it is built from.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include <fstream>
#include <string>
#include <vector>

#include "FerrovelApp/Design/SymbolPainter.h"
#include "FerrovelApp/Design/SymbolTable.h"
#include "FerrovelApp/RemoteDragProxy/RegistryFilePromiseDelegate.h"
#include "FerrovelApp/tests/GhostDragProxyRig.h"
#include "FerrovelApp/tests/RecordingIncomingDrop.h"
#include "FerrovelInput/InputConstants.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace {

using namespace ghostproxyrig;
namespace fs = std::filesystem;

// Builds a key in the rig's own session, so the numbers alone identify a representation: keyOf(1,
// 2) is the second representation of item 1.
DragRepresentationKey keyOf(uint32_t item, uint32_t representation) {
    return {session, item, DragRepresentationID{representation}};
}

// A drag of five items: a cached text with a PNG still to come, a PNG alone, a file staged ahead, a file
// being staged on the drive, a file staged where no drive is mounted, and a file with nothing yet.
struct ItemsRig {
    // First member, so it is destroyed last: the store and the coordinator work on paths below it.
    testsupport::TemporaryFolder temporary{"ferrovel-ghost-items"};
    std::shared_ptr<DragHostAccessProbe> probe =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<platform::PosixFileCalls> files = std::make_shared<platform::PosixFileCalls>();
    // Queued work runs only when a test runs it. The two files handed to the coordinator therefore
    // stay in progress while the items are built.
    platform::ManualDispatchQueueFactory dispatch;
    // Shared by the coordinator and the proxy rig, so a file recorded here is found when the proxy
    // looks for it.
    std::shared_ptr<DragStagedFileStore> store = DragStagedFileStore::make(
        session, probe, temporary.path() / "Received", temporary.path() / "CrossedDrops", files);
    // Its `answer` is the path returned for a drop. Leaving it empty plays a drive that gives no
    // path.
    std::shared_ptr<testsupport::RecordingPublisher> drive =
        std::make_shared<testsupport::RecordingPublisher>();
    std::shared_ptr<DropMaterializationCoordinator> coordinator = DropMaterializationCoordinator::make(
        {session,
         probe,
         store,
         DropAdmissionController::make([] { return std::optional<uint64_t>(); }),
         drive,
         {},
         files},
        dispatch);
    // The path the store chose for item 3, kept to compare with the one its promise advertises.
    fs::path staged;
    // Built in the constructor body, because it needs the finished manifest.
    std::unique_ptr<ProxyRig> rig;

    // Brings each item into its state before the proxy exists to the test: cached, staged, in
    // progress with a path, in progress without one, or untouched.
    ItemsRig() {
        const auto value = DragStorageClass::boundedValue;
        const auto promised = DragStorageClass::promisedFile;
        auto manifest = manifestOf({
            DragManifestItem{1,
                             std::nullopt,
                             {representation(1, "public.utf8-plain-text", value, 5),
                              representation(2, "public.png", value, 9)}},
            DragManifestItem{2, std::string("Picture.png"), {representation(1, "public.png", value, 9)}},
            DragManifestItem{3, std::string("Staged.pdf"), {representation(1, "public.data", promised, 4)}},
            DragManifestItem{4, std::string("OnDrive.pdf"), {representation(1, "public.data", promised, 4)}},
            DragManifestItem{5, std::string("NoMount.pdf"), {representation(1, "public.data", promised, 4)}},
            DragManifestItem{6, std::string("Later.pdf"), {representation(1, "public.data", promised, 4)}},
        });
        // Gets the same store and coordinator, otherwise activation would see none of the staging
        // below.
        rig = std::make_unique<ProxyRig>(manifest, DragHostAccessProbe::Mode::allowAndRecord, store,
                                         coordinator);
        // Five bytes, as the manifest declares for this representation. Its PNG neighbour is left
        // out of the cache and has to be loaded.
        rig->cache->store(HeldBytes::own(Bytes{'h', 'e', 'l', 'l', 'o'}), keyOf(1, 1));
        // The four bytes written next match the declared size of item 3.
        staged = *store->stagedFileURL(keyOf(3, 1), "Staged.pdf");
        std::ofstream(staged) << "four";
        // A file on disk is not enough: the store has to record it under its key, and recording is
        // offered only through the object that withLock passes in.
        store->withLock(
            [&](DragStagedFileStore::Locked& locked) { locked.recordStagedFile(staged, keyOf(3, 1)); });
        // The answer must be set before materialize() is called and cleared before the next call.
        // Both calls succeed, but only OnDrive.pdf gets a path.
        drive->answer = fs::path("/Volumes/Ferrovel Drive/Incoming/OnDrive.pdf");
        EXPECT_TRUE(coordinator->materialize(keyOf(4, 1), "OnDrive.pdf", 4, false));
        drive->answer.reset();
        EXPECT_TRUE(coordinator->materialize(keyOf(5, 1), "NoMount.pdf", 4, false));
    }
    // Drops are abandoned first and the queue is drained after that, while the store, the files
    // and the folder still exist; members are destroyed only once this body has ended.
    ~ItemsRig() {
        coordinator->abandonAll();
        dispatch.runUntilIdle();
    }
};

// Throws std::bad_variant_access for an item written as pasteboard values, so a wrong kind of item
// fails the test at once.
const PreparedDragItem::PromisedFile& promiseOf(const PreparedDragItem& item) {
    return std::get<PreparedDragItem::PromisedFile>(item.writer);
}

// Empty in two cases: the provider is of a kind that advertises no file, or it is the right kind
// but has no path at the moment.
std::optional<fs::path> advertised(const PreparedDragItem& item) {
    auto provider = std::dynamic_pointer_cast<StagedFileURLPromiseProvider>(promiseOf(item).provider);
    return provider ? provider->advertisedURL() : std::nullopt;
}

// One activation over all six items, checked in turn for values, promises, advertised paths, the
// trace, and the images with their frames.
TEST(GhostDragItems, ActivationBuildsProvidersPromisesImagesAndFrames) {
    testsupport::TraceCapture capture;
    ItemsRig items;
    capture.take();  // the coordinator's own lines
    auto& rig = *items.rig;
    rig.proxy->prepare(rig.manifest);
    EXPECT_TRUE(rig.requests.empty()) << "nothing is asked before activation";
    rig.proxy->activate(rig.manifest);
    const auto& built = rig.proxy->preparedItems();
    // An assertion rather than an expectation, since the checks below index up to the sixth item.
    ASSERT_EQ(built.size(), 6u);

    // The cached text is served from the cache; the PNG beside it and the PNG alone get loaders, which
    // the activation started.
    const auto& values = std::get<PreparedDragItem::PasteboardItem>(built[0].writer).values;
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].typeIdentifier, "public.utf8-plain-text");
    EXPECT_TRUE(std::dynamic_pointer_cast<CachedDragValueProvider>(values[0].provider));
    EXPECT_TRUE(std::dynamic_pointer_cast<DeferredDragValueProvider>(values[1].provider));
    // The proxy itself must keep the value providers alive; they are looked up by address.
    EXPECT_TRUE(rig.proxy->valueProviderRetention()->isLive(values[0].provider.get()));
    EXPECT_TRUE(rig.proxy->valueProviderRetention()->isLive(values[1].provider.get()));
    ASSERT_EQ(rig.proxy->deferredValueLoaders().size(), 2u);
    // Reduced to keys, in the order asked. Only the two missing PNGs appear: the cached text needs
    // no request, and the four promised files make none during activation.
    std::vector<DragRepresentationKey> asked;
    for (const auto& request : rig.requests)
        asked.push_back({request.sessionID, request.itemID, request.representationID});
    EXPECT_EQ(asked, (std::vector<DragRepresentationKey>{keyOf(1, 2), keyOf(2, 1)}));
    // Each request carries the drag's generation as well as its key.
    EXPECT_TRUE(std::all_of(rig.requests.begin(), rig.requests.end(),
                            [](const auto& request) { return request.generation == generation; }));

    // The PNG alone is one value promise under its own name.
    EXPECT_TRUE(std::dynamic_pointer_cast<ValueFilePromiseDelegate>(promiseOf(built[1]).delegate));
    EXPECT_EQ(promiseOf(built[1]).filename, "Picture.png");
    EXPECT_EQ(promiseOf(built[1]).provider->fileType(), "public.png");

    // File items advertise the drive's node, else the staged file, else nothing.
    EXPECT_EQ(advertised(built[2]), items.staged);
    // The drive's path is advertised although the copy itself has not run: the queue is still
    // waiting.
    EXPECT_EQ(advertised(built[3]), fs::path("/Volumes/Ferrovel Drive/Incoming/OnDrive.pdf"));
    EXPECT_EQ(advertised(built[4]), std::nullopt);
    EXPECT_EQ(advertised(built[5]), std::nullopt);
    EXPECT_EQ(promiseOf(built[2]).stagedWatermark, nullptr) << "a copy staged ahead is complete";
    // Item 5 has nothing to advertise, yet its delegate is tied to the copy in progress.
    EXPECT_TRUE(std::dynamic_pointer_cast<RegistryFilePromiseDelegate>(promiseOf(built[4]).delegate)
                    ->materialization());
    // One advertised file is enough for this, and items 3 and 4 have one. The next answer is due
    // to item 5, which is being staged without a path.
    EXPECT_TRUE(rig.proxy->advertisesAFileURL());
    EXPECT_TRUE(rig.proxy->stagedWithNothingToAdvertise());
    // The whole list is compared, so item 6 must stay silent: nothing was staged for it, and
    // having no path is then no news.
    EXPECT_EQ(
        capture.messages(GhostDragProxy::traceCategory),
        std::vector<std::string>{"ghost item 5 staged but has no Drive path to advertise — promise-only. "
                                 "Ferrovel Drive refused the drop or is not mounted on this Mac (the drive "
                                 "category says which)"});
    // Items 2 to 6 hold one promise each; item 1 is written as pasteboard values and has none.
    EXPECT_EQ(rig.proxy->promiseLifetimes()->count(), 5u);

    // Images and frames: 64 points, from 35 in steps of 7.
    ASSERT_EQ(rig.icons->asked.size(), 6u);
    for (size_t i = 0; i < built.size(); ++i) {
        SCOPED_TRACE(i);
        // The offset stops growing after the sixth item. The first frame starts at 35 and the
        // sixth at 35 + 7 * 5 = 70, so it ends at 134, the side of the panel checked further down.
        const double at = 35 + 7 * static_cast<double>(std::min<size_t>(i, 5));
        EXPECT_EQ(built[i].frame, Rect(at, at, 64, 64));
        EXPECT_EQ(built[i].image.size(), QSize(64, 64));
        EXPECT_EQ(rig.icons->asked[i], built[i].presentation);
    }
    // A named item takes the extension of its name; the unnamed first item goes by the type of its
    // first representation.
    EXPECT_EQ(built[2].presentation.filenameExtension, std::optional<std::string>("pdf"));
    EXPECT_EQ(built[0].presentation.typeIdentifier, std::optional<std::string>("public.utf8-plain-text"));
}

// Covers both places a name can come from, the item and the representation, and both kinds of
// promise.
TEST(GhostDragItems, UnsafeNamesFallBackToFerrovelItem) {
    // In turn: the parent folder, a path separator, a name that is too long, and a control
    // character. None may become a file name on disk.
    const std::string names[] = {"..", "a/b", std::string(1'025, 'n'), "line\nfeed"};
    for (const auto& name : names) {
        SCOPED_TRACE(name.substr(0, 12));
        // The rig is made with its usual manifest, but the build below is given one of its own.
        ProxyRig rig(fileAndText());
        DragManifestItem valueItem{
            1, name, {representation(1, "public.png", DragStorageClass::boundedValue, 3)}};
        // The item keeps the good name "Fine.bin". A bad name on the representation still leads to
        // the fixed name and not back to the item's.
        auto fileRepresentation = representation(1, "public.data", DragStorageClass::promisedFile, 3);
        fileRepresentation.suggestedFilename = name;
        DragManifestItem fileItem{2, std::string("Fine.bin"), {fileRepresentation}};
        auto manifest = manifestOf({valueItem, fileItem});
        // One projection for each manifest item, in the same order. The last argument lists the
        // values already cached, here none.
        const auto built = rig.proxy->buildDraggingItems(
            manifest, {DragNativeItemProjection(valueItem), DragNativeItemProjection(fileItem)}, {});
        ASSERT_EQ(built.size(), 2u);
        EXPECT_EQ(promiseOf(built[0]).filename, "Ferrovel Item");
        EXPECT_EQ(promiseOf(built[1]).filename, "Ferrovel Item") << "the representation's name comes first";
        // The delegate is asked for the name separately, so it must agree with the promise.
        EXPECT_EQ(promiseOf(built[1]).delegate->fileName("public.data"), "Ferrovel Item");
    }
}

// Builds twice from the same manifest without any promise starting to write, so the second build
// must replace what the first one made.
TEST(GhostDragItems, RebuildingKeepsOnlyPromisesThatBeganWriting) {
    ProxyRig rig(fileAndText());
    const std::vector<DragNativeItemProjection> projections{DragNativeItemProjection(rig.manifest.items[0]),
                                                            DragNativeItemProjection(rig.manifest.items[1])};
    // Kept until the end on purpose: while it holds the old delegate and provider, their addresses
    // cannot be reused by new objects, and the lookups by address below stay meaningful.
    const auto first = rig.proxy->buildDraggingItems(rig.manifest, projections, {});
    EXPECT_EQ(rig.proxy->promiseLifetimes()->count(), 1u);
    EXPECT_EQ(rig.proxy->deferredValueLoaders().size(), 1u);
    // The text's key is now listed as cached, so the build needs no loader for it and the one from
    // before has to go.
    const auto secondOne = rig.proxy->buildDraggingItems(rig.manifest, projections, {keyOf(2, 1)});
    EXPECT_EQ(rig.proxy->promiseLifetimes()->count(), 1u) << "the idle promise was replaced";
    // The count alone would not show the exchange, since it is 1 both times.
    EXPECT_FALSE(rig.proxy->promiseLifetimes()->contains(promiseOf(first[0]).delegate.get()));
    EXPECT_TRUE(rig.proxy->deferredValueLoaders().empty()) << "the value is cached now";
    const auto& values = std::get<PreparedDragItem::PasteboardItem>(first[1].writer).values;
    // The provider of the first build is no longer retained, although `first` still points to it.
    EXPECT_FALSE(rig.proxy->valueProviderRetention()->isLive(values[0].provider.get()));
}

// ---- the system-facing pieces ----

TEST(DragProxyCollaborators, ARefusedHostGetsNoPressNoWindowAndABlankImage) {
    // This probe refuses each access and notes it, so the pieces can be checked both for what they
    // return and for what they tried.
    auto denied = DragHostAccessProbe::make(DragHostAccessProbe::Mode::denyAndRecord);
    auto events = platform::SimulatedEventSystem::make();
    SystemDragProxyPressPoster poster(denied, events);
    EXPECT_THROW(poster.postPress({10, 20}), DragHostAccessProbe::Denied);
    // Waiting first makes the empty list mean something; an event still on its way would otherwise
    // be missed.
    ASSERT_TRUE(events->waitUntilIdle(5'000'000'000));
    EXPECT_TRUE(events->delivered().empty());

    // Would answer 42 if asked. An empty result together with a count of 0 shows that the probe is
    // consulted before the server.
    struct CountingWindowServer final : NativeDragWindowServer {
        uint64_t windowNumberAtPoint(Point) override {
            ++asked;
            return 42;
        }
        int asked = 0;
    };
    auto server = std::make_shared<CountingWindowServer>();
    EXPECT_EQ(SystemDragProxyHitTester(denied, server).windowNumber({1, 1}), std::nullopt);
    EXPECT_EQ(server->asked, 0);

    // A refusal here gives a transparent image of the requested size rather than an error, so the
    // caller can still lay it out.
    const QImage blank =
        SystemDragProxyIconRenderer(denied).icon({std::string("png"), std::nullopt, 0}, QSize(64, 64));
    EXPECT_EQ(blank.size(), QSize(64, 64));
    bool anyPixel = false;
    for (int y = 0; y < blank.height(); ++y)
        for (int x = 0; x < blank.width(); ++x)
            anyPixel = anyPixel || qAlpha(blank.pixel(x, y)) != 0;
    EXPECT_FALSE(anyPixel);
    // Refused accesses are recorded too, in order: the press as input, then the hit test and the
    // icon as user interface.
    EXPECT_EQ(denied->entries(),
              (std::vector<DragHostAccessProbe::Boundary>{DragHostAccessProbe::Boundary::input,
                                                          DragHostAccessProbe::Boundary::appKitUI,
                                                          DragHostAccessProbe::Boundary::appKitUI}));
}

TEST(DragProxyCollaborators, ThePressIsOneMarkedLeftDownAndTheHitTestAnswersTheTopWindow) {
    auto allowed = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    auto events = platform::SimulatedEventSystem::make();
    SystemDragProxyPressPoster(allowed, events).postPress({10, 20});
    // Events are delivered asynchronously, so the list is read only after the system has gone
    // idle.
    ASSERT_TRUE(events->waitUntilIdle(5'000'000'000));
    const auto delivered = events->delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].type(), platform::InputEventType::leftMouseDown);
    EXPECT_EQ(delivered[0].location().x, 10);
    EXPECT_EQ(delivered[0].location().y, 20);
    // This field carries the mark; without it the press would look like any other left button
    // press.
    EXPECT_EQ(delivered[0].integerField(platform::InputEventField::sourceUserData),
              InputConstants::echoMagic);

    // The answer can be changed later, and the tester sees it because both share the same server
    // object.
    struct FixedWindowServer final : NativeDragWindowServer {
        uint64_t windowNumberAtPoint(Point) override { return answer; }
        uint64_t answer = 0;
    };
    auto server = std::make_shared<FixedWindowServer>();
    SystemDragProxyHitTester tester(allowed, server);
    // Zero has to become an empty result, or callers would take it for a window's number.
    EXPECT_EQ(tester.windowNumber({1, 1}), std::nullopt) << "0 is no window";
    server->answer = 42;
    EXPECT_EQ(tester.windowNumber({1, 1}), std::optional<uint64_t>(42));
}

TEST(DragProxyCollaborators, TheImageFollowsTheExtensionThenTheTypeThenGenericData) {
    struct Case {
        std::optional<std::string> extension;
        std::optional<std::string> type;
        const char* contentType;
        const char* symbol;
    };
    // A known extension wins over the type: "png" with "public.folder" is a photo. An unknown one
    // gives way to the type. The abstract public.item and public.content, and types that are not
    // known, become public.data. A PDF keeps its type but shares the "doc" symbol.
    const Case cases[] = {
        {"png", std::nullopt, "public.png", "photo"},
        {"png", "public.folder", "public.png", "photo"},
        {"txt", "public.png", "public.plain-text", "text.alignleft"},
        {"unknownext", "public.folder", "public.folder", "folder"},
        {std::nullopt, "public.item", "public.data", "doc"},
        {std::nullopt, "public.content", "public.data", "doc"},
        {std::nullopt, "com.example.unknown", "public.data", "doc"},
        {std::nullopt, "com.adobe.pdf", "com.adobe.pdf", "doc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType);
        const std::string type = SystemDragProxyIconRenderer::contentType({c.extension, c.type, 0});
        EXPECT_EQ(type, c.contentType);
        // Takes the result of the step before, as the symbol depends only on the resolved type.
        EXPECT_EQ(SystemDragProxyIconRenderer::symbolName(type), c.symbol);
    }
}

TEST(DragProxyCollaborators, TheThreeDragImagesDrawDistinctPNGs) {
    auto allowed = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    SystemDragProxyIconRenderer renderer(allowed);
    testsupport::TemporaryFolder folder{"ferrovel-drag-images"};
    std::vector<QByteArray> pngs;
    // One input for each drawn symbol: folder, text.alignleft and photo. The symbol also names the
    // saved file, so the three do not overwrite one another.
    for (const auto& presentation : {DragProxyItemPresentation{std::nullopt, std::string("public.folder"), 0},
                                     DragProxyItemPresentation{std::string("txt"), std::nullopt, 0},
                                     DragProxyItemPresentation{std::string("png"), std::nullopt, 0}}) {
        const QImage image = renderer.icon(presentation, QSize(64, 64));
        // The encoded bytes are kept in memory for the comparison at the end; the copy on disk
        // shows that the image can be saved to a file as well.
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(image.save(&buffer, "PNG"));
        const auto path =
            folder.path() /
            (SystemDragProxyIconRenderer::symbolName(SystemDragProxyIconRenderer::contentType(presentation)) +
             ".png");
        ASSERT_TRUE(image.save(QString::fromStdString(path.string()), "PNG"));
        EXPECT_GT(fs::file_size(path), 0u);
        // Something is drawn, and the glyph is darker than the tile it sits on.
        EXPECT_LT(qGray(image.pixel(32, 32)) + qGray(image.pixel(20, 32)) + qGray(image.pixel(32, 20)) +
                      qGray(image.pixel(20, 20)) + qGray(image.pixel(44, 44)) + qGray(image.pixel(26, 38)),
                  6 * 250)
            << path;
        // The six samples above must average below 250 on the grey scale; a plain white tile would
        // give 6 * 255 = 1530, above the limit of 1500.
        pngs.push_back(png);
    }
    EXPECT_NE(pngs[0], pngs[1]);
    EXPECT_NE(pngs[1], pngs[2]);
    EXPECT_NE(pngs[0], pngs[2]);
}

TEST(DragProxyCollaborators, SymbolPathDataIsReadOrRefused) {
    // A circle of radius 9 around (12, 12), so its bounds run from 3 to 21. The arc ends at 11.99
    // because SVG leaves out an arc whose two ends coincide; Z closes the small gap.
    const auto circle = SymbolPainter::pathFromData("M12 3 A9 9 0 1 1 11.99 3 Z");
    ASSERT_TRUE(circle);
    const QRectF bounds = circle->boundingRect();
    EXPECT_NEAR(bounds.left(), 3, 0.1);
    EXPECT_NEAR(bounds.right(), 21, 0.1);
    EXPECT_NEAR(bounds.bottom(), 21, 0.1);
    // Six elements come from M, H, M, H, V and L, and three each from Q and C, which makes 12. The
    // data also mixes commas and spaces as separators.
    const auto lines = SymbolPainter::pathFromData("M4 6 H20 M4 10 H14 V12 L2,2 Q3 3 4 4 C1 1 2 2 3 3");
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->elementCount(), 12) << "a quadratic curve is held as a cubic one";
    // In turn: half a point, an unknown command, a number after Z, which takes none, and a line
    // with only one coordinate.
    for (const char* bad : {"M1", "X1 2", "M1 2 Z 3", "M1 2 L3"})
        EXPECT_FALSE(SymbolPainter::pathFromData(bad)) << bad;
    // Every glyph of the table is readable.
    for (const auto name : SymbolTable::names()) {
        // Looked up by the names the table itself lists, so a new symbol is checked without a
        // change here.
        const auto glyph = SymbolTable::glyph(name);
        ASSERT_TRUE(glyph);
        for (const auto& part : *glyph)
            EXPECT_TRUE(SymbolPainter::pathFromData(part.data)) << name;
    }
}

// The list is filtered and its names are cleaned, while the order of the windows is kept.
TEST(DragProxyCollaborators, TheLandingSitesWindowsLeaveOutOursAndShowOthersAsPlainShortText) {
    const std::string longName = std::string(130, 'x');
    // The first is left out as it belongs to process 100, the second has no owner name and the
    // sixth has no area. The other three stay.
    const std::vector<platform::OnScreenWindow> windows{
        {1, 100, std::string("Ferrovel"), std::nullopt, 0, 0, 134, 134},
        {2, 200, std::nullopt, std::nullopt, 0, 0, 10, 10},
        {3, 300, std::string("<b>Target</b>"), 0, 600, 100, 300, 300},
        {4, 0, longName, std::nullopt, 0, 0, 1280, 800},
        {5, 400, std::string("Bad\xFF"), std::nullopt, 0, 0, 5, 5},
        {6, 500, std::string("Empty"), std::nullopt, 0, 0, 0, 0},
    };
    const auto landing = landingWindows(windows, 100);
    ASSERT_EQ(landing.size(), 3u);
    EXPECT_EQ(landing[0], (DragDropLandingSite::Window{"<b>Target</b>", 0, Rect(600, 100, 300, 300)}));
    // 130 characters are cut to 120.
    EXPECT_EQ(landing[1].owner, std::string(120, 'x'));
    // The byte FF is not valid UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(landing[2].owner, "Bad\xEF\xBF\xBD");
    // The point (700, 200) lies in both the target window and the 1280 by 800 one; the first in
    // the list is named. Its angle brackets stay ordinary characters.
    EXPECT_EQ(DragDropLandingSite::describe(landing, {Rect(0, 0, 1280, 800)}, {700, 200}),
              std::optional<std::string>("<b>Target</b> layer=0"));

    // When the window list itself cannot be had, there is no description at all rather than one of
    // an empty place.
    auto events = platform::SimulatedEventSystem::make();
    SystemDragProxyLandingDescriber none([] { return std::nullopt; }, NativeDragDisplay(events), 100);
    EXPECT_EQ(none.landingDescription({1, 1}), std::nullopt);
}

TEST(GhostDragView, ForwardsALeftPressToItsOwnerWhileTheOwnerLives) {
    // Records presses and ignores the session calls, which this test does not cause.
    struct PressOwner final : GhostDragViewOwning {
        void viewPressed(Point location) override { presses.push_back(location); }
        void draggingSessionBegan(uint64_t) override {}
        void draggingSessionMoved(uint64_t) override {}
        void draggingSessionEnded(uint64_t, Point, bool) override {}
        std::vector<Point> presses;
    };
    auto owner = std::make_shared<PressOwner>();
    auto panel = SystemGhostDragPanelMaker().makePanel(owner);
    auto* view = dynamic_cast<GhostDragView*>(panel.get());
    ASSERT_TRUE(view);
    // The sixth frame starts at 70 and is 64 wide, so 134 is just enough for the furthest item.
    EXPECT_EQ(view->size(), QSize(134, 134));
    // Sent directly, so the view has handled the press by the time this returns and no event loop
    // is needed.
    const auto press = [&](Qt::MouseButton button) {
        QMouseEvent event(QEvent::MouseButtonPress, QPointF(40, 50), QPointF(40, 50), button, button,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(view, &event);
    };
    press(Qt::LeftButton);
    press(Qt::RightButton);
    EXPECT_EQ(owner->presses, std::vector<Point>{(Point{40, 50})});
    // This was the last strong reference as long as the view holds none of its own. The next press
    // must then find the owner gone.
    owner.reset();
    press(Qt::LeftButton);  // nothing to tell, nothing happens
    panel.reset();          // released: deleted on a later turn
    // No event loop is running, so the pending deletion is delivered by hand; otherwise the view
    // would outlast the test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(GhostDragView, TheStackImageKeepsTheFirstItemOnTopUnderThePointer) {
    QImage red(64, 64, QImage::Format_ARGB32_Premultiplied);
    red.fill(Qt::red);
    QImage blue(64, 64, QImage::Format_ARGB32_Premultiplied);
    blue.fill(Qt::blue);
    QPoint hotSpot;
    // The frames cover 35 to 99 and 42 to 106, so their union starts at 35 and is 71 wide. The
    // pointer at 67 is then 67 - 35 = 32 inside the image, which is the hot spot.
    const QImage stack = GhostDragView::stackImage(
        {{red, Rect(35, 35, 64, 64)}, {blue, Rect(42, 42, 64, 64)}}, {67, 67}, &hotSpot);
    EXPECT_EQ(stack.size(), QSize(71, 71));
    EXPECT_EQ(hotSpot, QPoint(32, 32));
    EXPECT_EQ(stack.pixelColor(10, 10), QColor(Qt::red));
    EXPECT_EQ(stack.pixelColor(40, 40), QColor(Qt::red)) << "the first item is drawn over the second";
    // Within the stack red covers 0 to 63 and blue 7 to 70 on both axes, so (40, 40) lies in both
    // and (70, 70) only in blue.
    EXPECT_EQ(stack.pixelColor(70, 70), QColor(Qt::blue));
    // The corner at (70, 2) belongs to neither item and has to stay transparent.
    EXPECT_EQ(stack.pixelColor(70, 2).alpha(), 0);
    // With no items there is nothing to unite, and the result is a null image.
    EXPECT_TRUE(GhostDragView::stackImage({}, {0, 0}, &hotSpot).isNull());
}

// Only y changes: 1080 - 200 = 880, and 1080 - 880 = 200 again, so the same function converts in
// both directions.
TEST(DragProxyCoordinates, TheFlipIsItsOwnInverseAndIdleWithoutAMainDisplay) {
    EXPECT_EQ(flippedAgainstMainDisplay({100, 200}, 1080), (Point{100, 880}));
    EXPECT_EQ(flippedAgainstMainDisplay(flippedAgainstMainDisplay({100, 200}, 1080), 1080),
              (Point{100, 200}));
    // A height of zero or less stands for no main display. The point comes back unchanged, where
    // the subtraction would have given -200.
    EXPECT_EQ(flippedAgainstMainDisplay({100, 200}, 0), (Point{100, 200}));
    EXPECT_EQ(flippedAgainstMainDisplay({100, 200}, -5), (Point{100, 200}));
}

}  // namespace
}  // namespace ferrovel
