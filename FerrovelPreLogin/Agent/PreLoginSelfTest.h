#pragma once
// A scripted round of synthetic key presses and pointer squares, made with every posting method the
// login-window output knows, that logs how many posts were accepted and where the pointer went: it
// tells which methods work at one machine's login window. Nothing in the product starts a round.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Geometry/Rect.h"
#include "FerrovelPreLogin/Agent/LoginWindowOutput.h"
#include "FerrovelPreLogin/Wire/PreLoginMessages.h"

namespace ferrovel {

struct PreLoginSelfTest {
    // The X key.
    static constexpr uint16_t xKeyCode = 7;
    // When rounds would run, in seconds after start.
    static constexpr std::array<double, 3> schedule{20, 65, 110};

    struct KeyStep {
        PreLoginKeyMethod method = PreLoginKeyMethod::sessionTap;
        uint16_t keyCode = 0;
        bool operator==(const KeyStep&) const = default;
    };
    // A square the pointer traces with one method, centred in unit coordinates of the screen (0 the
    // left or top edge, 1 the right or bottom edge).
    struct MouseSquare {
        PreLoginMouseMethod method = PreLoginMouseMethod::cgEventPost;
        Point centre;
        bool operator==(const MouseSquare&) const = default;
        // The four corners in the rectangle and the first again: a side of a fifth of the smaller
        // dimension around the centre.
        std::array<Point, 5> corners(const Rect& in) const;
    };
    struct Round {
        std::vector<MouseSquare> mouseSquares;
        std::vector<KeyStep> keySteps;
        bool operator==(const Round&) const = default;
    };

    // Always the same round: two squares (cgEventPost left, postMouseEvent right) and 1, 2, 4 and 8
    // presses of X with sessionTap, hidTap, hidTapPrivateSource and postKeyboardEvent.
    static Round round();
};

// Plays the round through a poster on the caller's thread, which it blocks for the pauses; the
// thread must not be one the posted events are delivered on. Every line goes to log with the
// category "selftest".
class PreLoginSelfTestRunner {
public:
    using Log = std::function<void(std::string_view category, std::string_view message)>;
    using Pause = std::function<void(double seconds)>;

    // Throws std::invalid_argument when the screen's origin or size is not finite.
    PreLoginSelfTestRunner(std::shared_ptr<PreLoginPoster> poster, Rect screen, Log log, Pause pause);

    // Plays PreLoginSelfTest::round(); the number only names the round in the log. Refused posts
    // are counted as not posted; the round always runs to its end.
    void run(int64_t round) const;

private:
    std::shared_ptr<PreLoginPoster> poster_;
    Rect screen_;
    Log log_;
    Pause pause_;
};

}  // namespace ferrovel
