#include "FerrovelPreLogin/Agent/PreLoginSelfTest.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ferrovel {

namespace {

constexpr const char* category = "selftest";

}  // namespace

std::array<Point, 5> PreLoginSelfTest::MouseSquare::corners(const Rect& in) const {
    const double side = 0.2 * std::min(in.width, in.height);
    const double half = side * 0.5;
    const double cx = in.origin.x + in.width * centre.x;
    const double cy = in.origin.y + in.height * centre.y;
    const Point first{cx - half, cy - half};
    return {first, Point{cx + half, cy - half}, Point{cx + half, cy + half}, Point{cx - half, cy + half},
            first};
}

PreLoginSelfTest::Round PreLoginSelfTest::round() {
    Round r;
    r.mouseSquares = {{PreLoginMouseMethod::cgEventPost, {0.25, 0.5}},
                      {PreLoginMouseMethod::postMouseEvent, {0.75, 0.5}}};
    size_t count = 1;
    for (const auto method : allPreLoginKeyMethods) {
        for (size_t i = 0; i < count; ++i)
            r.keySteps.push_back({method, xKeyCode});
        count *= 2;
    }
    return r;
}

PreLoginSelfTestRunner::PreLoginSelfTestRunner(std::shared_ptr<PreLoginPoster> poster, Rect screen, Log log,
                                               Pause pause)
    : poster_(std::move(poster)), screen_(screen), log_(std::move(log)), pause_(std::move(pause)) {
    if (!std::isfinite(screen.origin.x) || !std::isfinite(screen.origin.y) || !std::isfinite(screen.width) ||
        !std::isfinite(screen.height))
        throw std::invalid_argument("the self-test's screen must have a finite origin and size");
}

void PreLoginSelfTestRunner::run(int64_t round) const {
    const auto script = PreLoginSelfTest::round();
    const std::string number = std::to_string(round);
    log_(category, "round " + number + " start screen=" + wholeNumberText(screen_.width) + "x" +
                       wholeNumberText(screen_.height));
    for (const auto& square : script.mouseSquares) {
        const auto before = poster_->cursorLocation();
        const auto corners = square.corners(screen_);
        size_t posted = 0;
        for (const Point corner : corners) {
            if (poster_->moveMouse(corner, square.method))
                ++posted;
            pause_(0.25);
        }
        const auto after = poster_->cursorLocation();
        log_(category, "mouse method=" + std::string(rawValue(square.method)) +
                           " posted=" + std::to_string(posted) + "/" + std::to_string(corners.size()) +
                           " cursor=" + describePoint(before) + "→" + describePoint(after) +
                           " expected=" + describePoint(corners.back()));
    }
    for (const auto method : allPreLoginKeyMethods) {
        size_t steps = 0;
        size_t posted = 0;
        for (const auto& step : script.keySteps) {
            if (step.method != method)
                continue;
            ++steps;
            if (poster_->postKey(step.keyCode, true, method))
                ++posted;
            pause_(0.03);
            if (poster_->postKey(step.keyCode, false, method))
                ++posted;
            pause_(0.12);
        }
        log_(category, "keys method=" + std::string(rawValue(method)) + " presses=" + std::to_string(steps) +
                           " posted=" + std::to_string(posted) + "/" + std::to_string(2 * steps));
    }
    log_(category, "round " + number + " done");
}

}  // namespace ferrovel
