// The screen of an X display as ferrovel-screen-grab saves it, for the X11 tests that keep pictures
// of this process's windows beside the test; and a wait for a window's next drawn frame. Both keep
// this process's Qt events going (its windows go on drawing), and nothing else.
#pragma once
#include <QImage>
#include <QObject>
#include <QQuickWindow>
#include <QString>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testsupport/LineProcess.h"

namespace ferrovel::x11test {

// The screen saved as <stem>.png in the test's folder; a null image when the grab failed.
inline QImage grabScreen(const std::string& display, const std::string& stem, int boundMs = 20000) {
#ifndef FERROVEL_SCREEN_GRAB
    (void)display;
    (void)stem;
    (void)boundMs;
    return {};
#else
    const auto png = std::filesystem::current_path() / (stem + ".png");
    std::filesystem::remove(png);
    auto grab = testsupport::LineProcess::start(FERROVEL_SCREEN_GRAB, {FERROVEL_SCREEN_GRAB, png.string()},
                                                {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb",
                                                 "HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp")});
    if (!grab)
        return {};
    std::optional<int> status;
    (void)QTest::qWaitFor([&] { return (status = grab->waitExit(std::chrono::milliseconds(10))).has_value(); }, boundMs);
    if (status != 0)
        return {};
    return QImage(QString::fromStdString(png.string())).convertToFormat(QImage::Format_RGB32);
#endif
}

// Waits until the window has drawn a frame after this call.
inline bool waitForFrame(QQuickWindow& window, int boundMs = 20000) {
    int frames = 0;
    const auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { ++frames; });
    window.update();
    const bool drawn = QTest::qWaitFor([&] { return frames > 0; }, boundMs);
    QObject::disconnect(connection);
    return drawn;
}

}  // namespace ferrovel::x11test
