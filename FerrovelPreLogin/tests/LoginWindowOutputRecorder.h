#pragma once
// A login-window output that keeps what it is asked, with a cursor, displays and a post answer the
// test sets. Safe from any thread.
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "FerrovelPreLogin/Agent/LoginWindowOutput.h"

namespace ferrovel::preloginTest {

class RecordingLoginWindowOutput final : public LoginWindowOutput {
public:
    struct Post {
        platform::InputEvent event;
        LoginWindowRoute route;
    };

    bool post(const platform::InputEvent& event, LoginWindowRoute route) override {
        std::lock_guard lock(mutex_);
        posts_.push_back({event, route});
        return accept_;
    }
    void warp(Point to) override {
        std::lock_guard lock(mutex_);
        warps_.push_back(to);
        cursor_ = to;
    }
    std::optional<Point> cursorLocation() override {
        std::lock_guard lock(mutex_);
        return cursor_;
    }
    std::vector<Rect> displayRects() override {
        std::lock_guard lock(mutex_);
        ++displayReads_;
        return displays_;
    }
    void declareUserActivity() override {
        std::lock_guard lock(mutex_);
        ++activityDeclarations_;
    }

    void setAccept(bool accept) {
        std::lock_guard lock(mutex_);
        accept_ = accept;
    }
    void setCursor(std::optional<Point> cursor) {
        std::lock_guard lock(mutex_);
        cursor_ = cursor;
    }
    void setDisplays(std::vector<Rect> displays) {
        std::lock_guard lock(mutex_);
        displays_ = std::move(displays);
    }
    std::vector<Post> posts() const {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    std::vector<Post> takePosts() {
        std::lock_guard lock(mutex_);
        return std::exchange(posts_, {});
    }
    std::vector<Point> warps() const {
        std::lock_guard lock(mutex_);
        return warps_;
    }
    int activityDeclarations() const {
        std::lock_guard lock(mutex_);
        return activityDeclarations_;
    }
    int displayReads() const {
        std::lock_guard lock(mutex_);
        return displayReads_;
    }

private:
    mutable std::mutex mutex_;
    bool accept_ = true;
    std::optional<Point> cursor_ = Point{100, 100};
    std::vector<Rect> displays_{Rect(0, 0, 1000, 500)};
    std::vector<Post> posts_;
    std::vector<Point> warps_;
    int activityDeclarations_ = 0;
    int displayReads_ = 0;
};

}  // namespace ferrovel::preloginTest
