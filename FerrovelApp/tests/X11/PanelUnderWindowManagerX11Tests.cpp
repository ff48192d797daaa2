// The menu-bar panel under a real window manager without a compositor (xfwm4, no see-through
// margins): the window stays where it is put, placed and sized as the status item controller does,
// as its content grows and shrinks while the panel is shown. A window manager that placed it would
// apply such a resize late or pushed inside the work area, and the card would show lower than the
// program believes, cut off at the bottom, with presses landing on the wrong controls.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>
#include <cstring>
#include <optional>
#include <string>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Shell/MenuBarPanel.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "testsupport/LineProcess.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/QtEventPump.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace std::chrono_literals;

namespace {

constexpr const char* managedPanelContent = R"(
import QtQuick
Item {
    implicitWidth: 436
    implicitHeight: 400
    Rectangle { anchors.fill: parent; color: "#f4efe6" }
}
)";

// Another client of the test's X server, asking it where a window is.
class ManagedPanelServerView {
public:
    explicit ManagedPanelServerView(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
    ~ManagedPanelServerView() { xcb_disconnect(connection_); }
    ManagedPanelServerView(const ManagedPanelServerView&) = delete;
    ManagedPanelServerView& operator=(const ManagedPanelServerView&) = delete;
    bool ok() const { return xcb_connection_has_error(connection_) == 0; }

    bool windowManagerRuns() const {
        auto* atom = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, 5, "WM_S0"), nullptr);
        auto* owner = atom ? xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, atom->atom),
                                                           nullptr)
                           : nullptr;
        const bool runs = owner && owner->owner != XCB_NONE;
        free(owner);
        free(atom);
        return runs;
    }
    // The window's rectangle on the screen, whatever frame holds it; none once it is not shown.
    std::optional<QRect> shownRect(xcb_window_t window) const {
        auto* attributes =
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        if (!viewable)
            return std::nullopt;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        auto* origin = xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, root, 0, 0), nullptr);
        auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        std::optional<QRect> rect;
        if (origin && geometry)
            rect = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        free(origin);
        free(geometry);
        return rect;
    }

    // A desktop panel along the top (or the bottom), `height` tall, that the window manager keeps its windows from.
    void mapTopPanel(int width, int height, bool atBottom = false) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const xcb_window_t window = xcb_generate_id(connection_);
        const uint32_t values[] = {screen->black_pixel};
        const int y = atBottom ? screen->height_in_pixels - height : 0;
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, static_cast<int16_t>(y),
                          static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        const xcb_atom_t dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                            32, 1, &dock);
        const auto h = static_cast<uint32_t>(height);
        const auto right = static_cast<uint32_t>(width - 1);
        uint32_t strut[12] = {0, 0, h, 0, 0, 0, 0, 0, 0, right, 0, 0};
        if (atBottom) {
            strut[2] = 0, strut[3] = h;
            strut[8] = 0, strut[9] = 0, strut[10] = 0, strut[11] = right;
        }
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STRUT_PARTIAL"),
                            XCB_ATOM_CARDINAL, 32, 12, strut);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STRUT"), XCB_ATOM_CARDINAL,
                            32, 4, strut);
        xcb_map_window(connection_, window);
        xcb_flush(connection_);
    }

private:
    xcb_atom_t atom(const char* name) const {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        free(reply);
        return found;
    }
    xcb_connection_t* connection_;
};

struct PanelUnderWindowManager : ::testing::Test {
    std::optional<testsupport::PrivateBus> bus;
    std::unique_ptr<testsupport::LineProcess> windowManager;
    std::optional<ManagedPanelServerView> server;
    // Made once the display's application runs.
    std::optional<Appearance> appearance;
    std::optional<QQmlEngine> engine;
    std::optional<QQmlComponent> content;
    MenuBarPanelVisibility visibility;
    std::unique_ptr<MenuBarPanel> panel;
    const testsupport::QtEventPump pumpUntil{20s};

    ~PanelUnderWindowManager() override {
        panel.reset();
        // The display outlives this suite: the next one finds no window manager on it.
        if (windowManager) {
            windowManager->kill(SIGTERM);
            if (server)
                testsupport::waitFor([&] { return !server->windowManagerRuns(); }, 10s);
        }
    }

    void SetUp() override {
        std::string why;
        const x11test::QtDisplay* display = x11test::QtDisplay::get(&why);
        if (!display)
            GTEST_SKIP() << why;
        if (::access("/usr/bin/xfwm4", X_OK) != 0)
            GTEST_SKIP() << "xfwm4 is not installed";
        server.emplace(display->name());
        ASSERT_TRUE(server->ok());
        ASSERT_FALSE(server->windowManagerRuns()) << "another window manager holds the display";
        if (auto started = testsupport::PrivateBus::start())
            bus.emplace(std::move(*started));
        ASSERT_TRUE(bus) << "no session bus";
        windowManager = testsupport::LineProcess::start(
            "/usr/bin/xfwm4", {"xfwm4", "--compositor=off", "--sm-client-disable"},
            {"DISPLAY=" + display->name(), "PATH=/usr/bin:/bin", "HOME=/tmp", "NO_AT_BRIDGE=1",
             "DBUS_SESSION_BUS_ADDRESS=" + bus->address()});
        ASSERT_TRUE(windowManager);
        ASSERT_TRUE(testsupport::waitFor([&] { return server->windowManagerRuns(); }, 20s))
            << "xfwm4 did not take the display";

        appearance.emplace(nullptr);
        engine.emplace();
        DesignModule::install(*engine, *appearance);
        content.emplace(&*engine);
        content->setData(managedPanelContent, QUrl());
        QString error;
        // No compositor: no see-through margin.
        panel = MenuBarPanel::make(*content, visibility, 0, {}, &error);
        ASSERT_TRUE(panel) << error.toStdString();
    }
};

}  // namespace

TEST_F(PanelUnderWindowManager, ThePanelStaysWhereItIsPutAsItsContentGrowsAndShrinks) {
    using namespace MenuBarPanelPlacement;
    // The desktop's panel along the top holds the tray: the visible frame starts under it.
    server->mapTopPanel(1280, 28);
    const QRect screen(0, 28, 1280, 772);
    const QRect item = anchorAt(QPoint(712, 14), 24, screen);
    QQuickWindow& window = panel->window();
    // Opened as the status item controller opens it: placed under the item, then shown.
    window.resize(panel->measuredFittingSize());
    const Frame opened = frame(item, window.size(), screen, 0);
    window.setGeometry(opened.rect);
    window.show();
    window.requestActivate();
    visibility.setVisible(true);
    const auto id = static_cast<xcb_window_t>(window.winId());
    // Its content grows as it opens (the model's rows arrive), before the window manager has had the
    // window: first to the allowance, then to the content's size once that settles.
    QRect placed = keptInside(resized(opened.rect, QSize(436, heightAllowance(screen)), false), screen, 0);
    window.setGeometry(placed);
    QCoreApplication::processEvents();
    placed = keptInside(resized(placed, QSize(436, 640), false), screen, 0);
    window.setGeometry(placed);

    std::optional<QRect> seen;
    const auto described = [&](const QRect& placed) {
        return "placed at " + std::to_string(placed.x()) + "," + std::to_string(placed.y()) + " " +
               std::to_string(placed.width()) + "x" + std::to_string(placed.height()) + ", shown at " +
               (seen ? std::to_string(seen->x()) + "," + std::to_string(seen->y()) + " " +
                           std::to_string(seen->width()) + "x" + std::to_string(seen->height())
                     : std::string("nowhere"));
    };
    // The server shows the window where it was put, and the window still takes itself to be there
    // (what it reads as its frame is where the next resize starts from).
    const auto holds = [&](const QRect& placed) {
        return pumpUntil([&] {
            seen = server->shownRect(id);
            return seen && *seen == placed && window.geometry() == placed;
        });
    };
    EXPECT_TRUE(holds(placed)) << "opened: " << described(placed);
    EXPECT_EQ(placed.top(), 28 + 5);

    // Rows and a banner arrive while it is open, through the growth to the allowance before a
    // disclosure settles, and go again: each resize shows where it was made.
    for (const int height : {700, heightAllowance(screen), 760, 400}) {
        SCOPED_TRACE(height);
        placed = keptInside(resized(placed, QSize(436, height), false), screen, 0);
        window.setGeometry(placed);
        EXPECT_TRUE(holds(placed)) << described(placed);
        EXPECT_LE(placed.bottom(), screen.bottom()) << described(placed);
    }

    // Closed, grown meanwhile to fill the space under the item, and opened again where it belongs.
    window.hide();
    visibility.setVisible(false);
    ASSERT_TRUE(pumpUntil([&] { return !server->shownRect(id); }));
    window.setGeometry(resized(placed, QSize(436, screen.height() - 5), false));
    const Frame reopened = frame(item, QSize(436, screen.height() - 5), screen, 0);
    window.setGeometry(keptInside(reopened.rect, screen, 0));
    window.show();
    window.requestActivate();
    const QRect reopenedAt = window.geometry();
    EXPECT_TRUE(holds(reopenedAt)) << "reopened: " << described(reopenedAt);
    EXPECT_LE(reopenedAt.bottom(), screen.bottom()) << described(reopenedAt);
    window.hide();
}

// With the tray at the bottom the panel hangs above it, its bottom edge fixed: each resize starts
// from the frame the window holds, as the controller's does, and one comes right after another (the
// growth to the allowance, then the settled size).
TEST_F(PanelUnderWindowManager, HungAboveABottomTrayItsBottomEdgeStaysPutAsItGrows) {
    using namespace MenuBarPanelPlacement;
    server->mapTopPanel(1280, 28, true);
    const QRect screen(0, 0, 1280, 772);
    const QRect item = anchorAt(QPoint(712, 786), 24, screen);
    QQuickWindow& window = panel->window();
    window.resize(panel->measuredFittingSize());
    const Frame opened = frame(item, window.size(), screen, 0);
    ASSERT_TRUE(opened.above);
    window.setGeometry(opened.rect);
    window.show();
    window.requestActivate();
    visibility.setVisible(true);
    const auto id = static_cast<xcb_window_t>(window.winId());
    const int bottom = opened.rect.bottom();
    std::optional<QRect> seen;
    for (const int height : {640, heightAllowance(screen), 520, 700, 300}) {
        SCOPED_TRACE(height);
        window.setGeometry(keptInside(resized(window.geometry(), QSize(436, height), true), screen, 0));
        QCoreApplication::processEvents();
    }
    const QRect expected(opened.rect.x(), bottom - 300 + 1, 436, 300);
    EXPECT_TRUE(pumpUntil([&] {
        seen = server->shownRect(id);
        return seen && *seen == expected && window.geometry() == expected;
    })) << "shown at " << (seen ? std::to_string(seen->y()) + " " + std::to_string(seen->height()) : "nowhere")
        << ", taken to be at " << window.geometry().y() << " " << window.geometry().height() << ", expected at "
        << expected.y();
    window.hide();
}
