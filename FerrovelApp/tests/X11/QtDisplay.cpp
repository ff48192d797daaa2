#include "FerrovelApp/tests/X11/QtDisplay.h"

#include <gtest/gtest.h>
#include <QGuiApplication>

#include <memory>
#include <optional>
#include <vector>

#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"

namespace ferrovel::x11test {

// Owns the server and the application; gtest tears it down after the last test, before main returns.
class QtDisplayEnvironment : public testing::Environment {
public:
    const QtDisplay* get(std::string* why) {
        if (ended_) {
            if (why)
                *why = "the program's Qt application has already ended";
            return nullptr;
        }
        if (display_)
            return &*display_;
        if (!XvfbDisplay::available()) {
            if (why)
                *why = "Xvfb is not installed";
            return nullptr;
        }
        auto started = XvfbDisplay::start(1280, 800);
        if (!started) {
            if (why)
                *why = "Xvfb did not start";
            return nullptr;
        }
        server_.emplace(std::move(*started));
        // The display goes to Qt as an argument: the environment stays as the test program found it.
        args_ = {"FerrovelAppX11Tests", "-platform", "xcb", "-display", server_->name()};
        for (std::string& arg : args_)
            argv_.push_back(arg.data());
        argv_.push_back(nullptr);
        argc_ = static_cast<int>(args_.size());
        app_ = std::make_unique<QGuiApplication>(argc_, argv_.data());
        display_.emplace(QtDisplay(server_->name()));
        return &*display_;
    }

    void TearDown() override {
        ended_ = true;
        display_.reset();
        app_.reset();
        if (server_)
            server_->stop();
        server_.reset();
    }

private:
    std::optional<XvfbDisplay> server_;
    // QGuiApplication keeps the argument count and vector it was given.
    std::vector<std::string> args_;
    std::vector<char*> argv_;
    int argc_ = 0;
    std::unique_ptr<QGuiApplication> app_;
    std::optional<QtDisplay> display_;
    bool ended_ = false;
};

namespace {

QtDisplayEnvironment* const environment =
    static_cast<QtDisplayEnvironment*>(testing::AddGlobalTestEnvironment(new QtDisplayEnvironment));

}  // namespace

const QtDisplay* QtDisplay::get(std::string* why) {
    return environment->get(why);
}

}  // namespace ferrovel::x11test
