// Our panels that take a press (the seam capture's, the ghost drag's) on a real X server, pressed on
// while they are going away: a press that reaches the toolkit after the panel was taken off the screen,
// whose release the panel never sees, must not leave the toolkit believing a button is held in a window
// that is gone. While it believes so it withholds pointer entries from every other window (and hiding
// any window reads the freed one), so a window of ours the pointer then enters must be told.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QRasterWindow>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "FerrovelApp/RemoteDragProxy/GhostDragPanel.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureView.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "FerrovelApp/tests/X11/XTestPointer.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using namespace std::chrono_literals;
constexpr auto panelBound = 20s;

// Counts the pointer entries one window is told of.
struct Counter final : QObject {
    int entries = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Enter)
            ++entries;
        return false;
    }
};

bool panelPumpUntil(const std::function<bool()>& condition) {
    return testsupport::waitFor(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // What deleteLater left, as the main loop would delete it.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return condition();
        },
        panelBound);
}

// One of our panels that take a press, as its owner drives it: shown, hidden, let go.
struct PressedPanel {
    const char* what;
    std::shared_ptr<void> panel;
    QPointer<QWindow> window;
    std::function<void()> orderOut;
};

// The seam capture's panel (bottom-left origin on an 800-high screen: x 20, y 100..500), shown.
PressedPanel seamCapturePanel() {
    SystemSeamCapturePanelMaker maker;
    auto panel = maker.makePanel(4, 400, {});
    panel->setFrameOrigin({20, 300});
    panel->orderFrontRegardless();
    return {"the seam capture panel", panel, dynamic_cast<AppKitSeamCaptureView*>(panel.get()),
            [panel] { panel->orderOut(); }};
}

// The ghost drag's press panel (x 20..154, y 366..500), shown and taking the pointer as it does for its
// synthetic press.
PressedPanel ghostPressPanel() {
    SystemGhostDragPanelMaker maker;
    auto panel = maker.makePanel({});
    panel->setIgnoresMouseEvents(false);
    panel->setFrameOrigin({20, 300});
    panel->orderFrontRegardless();
    return {"the ghost drag's press panel", panel, dynamic_cast<GhostDragView*>(panel.get()),
            [panel] { panel->orderOut(); }};
}

TEST(SeamCapturePanelX11, APressTheToolkitReadsAfterThePanelIsHiddenDoesNotOutliveThePanel) {
    std::string why;
    const auto* display = x11test::QtDisplay::get(&why);
    if (!display)
        GTEST_SKIP() << why;
    x11test::XTestPointer pointer(display->name());
    ASSERT_TRUE(pointer.ready());

    for (PressedPanel (*make)() : {&seamCapturePanel, &ghostPressPanel}) {
        PressedPanel shown = make();
        SCOPED_TRACE(shown.what);
        QPointer<QWindow> view = shown.window;
        ASSERT_TRUE(view);
        ASSERT_TRUE(panelPumpUntil([&] { return view->isExposed(); }));

        // Another window of ours, away from the panel.
        QRasterWindow other;
        other.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        other.setGeometry(300, 300, 100, 100);
        Counter onOther;
        other.installEventFilter(&onOther);
        other.show();
        ASSERT_TRUE(panelPumpUntil([&] { return other.isExposed(); }));

        // The press lands on the panel while it is shown; the toolkit reads it only after the panel is
        // hidden. The other window is moved after the press, from another connection: once the toolkit
        // has read that move, it has read the press before it.
        pointer.moveTo(21, 400);
        pointer.button(true);
        xcb_connection_t* mover = xcb_connect(display->name().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(mover), 0);
        const uint32_t place[] = {310, 310};
        xcb_configure_window(mover, static_cast<xcb_window_t>(other.winId()),
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
        std::free(xcb_get_input_focus_reply(mover, xcb_get_input_focus(mover), nullptr));
        xcb_disconnect(mover);
        shown.orderOut();
        ASSERT_TRUE(panelPumpUntil([&] { return other.x() == 310; })) << "the toolkit never read the move";

        // The panel is released and gone before the release, which reaches no window of ours.
        shown = {};
        ASSERT_TRUE(panelPumpUntil([&] { return view.isNull(); }));
        pointer.button(false);

        pointer.moveTo(350, 350);
        EXPECT_TRUE(panelPumpUntil([&] { return onOther.entries > 0; }))
            << "the toolkit still holds the gone panel as the window a button is pressed in";
        // And hiding a window walks that memory no more.
        other.hide();
        QCoreApplication::processEvents();
        pointer.moveTo(600, 600);
        QCoreApplication::processEvents();
    }
}

}  // namespace
}  // namespace ferrovel
