/*
 * Assembles the notch drop zone's desktop pieces and gives them their view of Qt's screens. The
 * function from maker() asks for the staging folder, puts it in a copy of the parts and calls
 * make(), which checks the required pieces, wires them together and installs the look-ups as
 * closures. Those closures ask Qt anew on each call, so a changed screen arrangement is seen
 * without rebuilding the desktop.
 */
#include "FerrovelApp/Notch/LiveNotchDropDesktop.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "FerrovelApp/DragDetection/DragActivityMonitor.h"
#include "FerrovelApp/DropRouter/DragSelectionDropReader.h"
#include "FerrovelApp/DropRouter/DropMaterializer.h"
#include "FerrovelApp/Notch/NotchDropPanelController.h"
#include "FerrovelApp/Notch/QuickNotchDropPanel.h"
#include "FerrovelApp/SeamCaptureRuntime/DropMountPointReader.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

namespace {

QRect primaryGeometry() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    // With no primary screen the null rectangle has zero position and size, so the sums made from
    // it come to zero instead of reading through a null pointer.
    return primary ? primary->geometry() : QRect();
}

NotchPanelScreen notchScreen(const QScreen& screen) {
    return NotchPanelScreen{screen.name().toStdString(), NotchScreenSnapshot::of(screen)};
}

}  // namespace

std::optional<NotchPanelScreen> notchScreenContaining(Point at, const std::vector<NotchPanelScreen>& screens) {
    for (const NotchPanelScreen& screen : screens) {
        const Rect& frame = screen.snapshot.frame;
        // Across, the right edge is excluded, so side-by-side screens never both claim a point:
        // with frames 0 to 1920 and 1920 to 3840, x = 1920 belongs to the second. Up and down,
        // both edges count, so a point on the line between stacked screens goes to whichever comes
        // first in the list.
        const bool acrossIt = frame.minX() <= at.x && at.x < frame.maxX();
        if (acrossIt && frame.minY() <= at.y && at.y <= frame.maxY())
            return screen;
    }
    return std::nullopt;
}

std::vector<NotchPanelScreen> liveNotchScreens() {
    std::vector<NotchPanelScreen> screens;
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (primary)
        screens.push_back(notchScreen(*primary));
    // The primary screen is already in the list and is skipped here so that it does not appear
    // twice.
    for (const QScreen* screen : QGuiApplication::screens())
        if (screen && screen != primary)
            screens.push_back(notchScreen(*screen));
    return screens;
}

std::shared_ptr<NotchDropDesktop> LiveNotchDropDesktop::make(const Parts& parts, const SharedDragObjects& shared,
                                                             std::shared_ptr<const IncomingDropMount> drops) {
    static const platform::Logger log("app.ferrovel.app", "notch");
    // Tested before anything is made, so a refusal leaves no half-built desktop. The clock, the
    // view engine and reduceMotion are not tested here.
    if (!shared.complete() || !parts.queues || !parts.events || !parts.dragPasteboard || !parts.files)
        return nullptr;
    auto desktop = std::make_shared<NotchDropDesktop>();
    desktop->monitor = SystemDragActivityMonitor::make({parts.events, parts.dragPasteboard, shared.ghostStamp,
                                                        shared.captureInterlock, parts.queues, parts.clock,
                                                        parts.isUnitTestHost});

    NotchDropPanelController::Parts panel;
    panel.queues = parts.queues;
    panel.reduceMotion = parts.reduceMotion;
    panel.measure = NotchLabelWidthCache::systemFontMeasure();
    // The engine is captured as a raw pointer, so it must outlive every call of makeSurface.
    // Without an engine makeSurface stays empty. A surface whose view reports errors is logged and
    // dropped, and the caller gets null.
    if (QQmlEngine* engine = parts.viewEngine) {
        panel.makeSurface = [engine, main = parts.queues->mainQueue()](NotchDropPanelSurfaceCallbacks callbacks)
            -> std::shared_ptr<NotchDropPanelSurface> {
            auto surface = std::make_shared<QuickNotchDropPanel>(
                *engine, main, std::move(callbacks), NotchLabelWidthCache::systemFontMeasure(), primaryGeometry);
            if (!surface->errors().isEmpty()) {
                log.error("the notch drop panel's view could not be made: {}", surface->errors().toStdString());
                return nullptr;
            }
            return surface;
        };
    }
    desktop->panel = NotchDropPanelController::make(std::move(panel));
    desktop->materializer = DropMaterializer::make(parts.stagingRoot, parts.queues, parts.files);

    // Built once and captured by value below, so both kinds of reader work with the same stamp,
    // promise dump, mount reader and reading memory.
    const SystemDropPasteboardReader::Services services{
        shared.ghostStamp, shared.promiseDump, std::make_shared<IncomingDropMountPointReader>(std::move(drops)),
        shared.dropReadingMemory, parts.files};
    // A look at a drag from the monitor has no drag event's data: it reads the drag pasteboard itself.
    desktop->makePasteboardReader = [selection = parts.dragPasteboard,
                                     services](const QMimeData* data) -> std::shared_ptr<DropPasteboardReading> {
        if (!data)
            return std::make_shared<DragSelectionDropReader>(selection, services);
        return std::make_shared<SystemDropPasteboardReader>(data, selection, services);
    };
    // Copied out because `parts` is a reference that may be gone by the time the look-up runs.
    const bool unitTestHost = parts.isUnitTestHost;
    desktop->screenAtPoint = [unitTestHost](Point at) -> std::optional<NotchPanelScreen> {
        if (unitTestHost)
            return std::nullopt;
        return notchScreenContaining(at, liveNotchScreens());
    };
    desktop->crossedDropScreen = []() -> std::optional<NotchPanelScreen> {
        const std::vector<NotchPanelScreen> screens = liveNotchScreens();
        const QPoint pointer = QCursor::pos();
        const QRect primary = primaryGeometry();
        // Qt's y grows downward and the notch's upward, with the origin at the primary screen's
        // bottom left. On a 1920 by 1080 primary at (0, 0), a pointer at (100, 0) becomes (100,
        // 1080), which is why the look-up has to accept the top edge.
        const Point at{static_cast<double>(pointer.x() - primary.x()),
                       static_cast<double>(primary.y() + primary.height() - pointer.y())};
        if (auto under = notchScreenContaining(at, screens))
            return under;
        // A pointer outside every frame falls back to the first screen, the primary one when there
        // is one.
        return screens.empty() ? std::nullopt : std::optional<NotchPanelScreen>(screens.front());
    };
    // The monitor reports root-window points: the primary screen's bottom edge is where y turns over.
    desktop->primaryScreenHeight = [] {
        const QRect primary = primaryGeometry();
        // This is the bottom edge, not just the height: a primary at y = 200 that is 1080 tall
        // gives 1280.
        return static_cast<double>(primary.y() + primary.height());
    };
    return desktop;
}

LiveNotchDropDesktop::Maker LiveNotchDropDesktop::maker(Parts parts,
                                                        std::function<std::filesystem::path()> stagingRoot) {
    return [parts = std::move(parts), stagingRoot = std::move(stagingRoot)](
               const SharedDragObjects& shared,
               const std::shared_ptr<IncomingDropMount>& drops) -> std::shared_ptr<NotchDropDesktop> {
        static const platform::Logger log("app.ferrovel.app", "notch");
        // The captured parts are const inside this lambda, so each call fills in its own copy and
        // asks for the staging folder again.
        Parts made = parts;
        try {
            made.stagingRoot = stagingRoot();
        } catch (const std::exception& error) {
            log.error("notch drop zone unavailable: {}", error.what());
            return nullptr;
        }
        auto desktop = make(made, shared, drops);
        if (!desktop)
            log.error("notch drop zone unavailable: its desktop pieces could not be made");
        return desktop;
    };
}

}  // namespace ferrovel
