#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FerrovelPreLogin/Agent/PreLoginSelfTest.h"

namespace ferrovel {
namespace {

// Answers every post as told and keeps where the pointer was sent.
class ScriptedPoster final : public PreLoginPoster {
public:
    explicit ScriptedPoster(bool accept) : accept_(accept) {}
    bool postKey(uint16_t keyCode, bool down, PreLoginKeyMethod method) override {
        keys.push_back({keyCode, down, method});
        return accept_;
    }
    bool moveMouse(Point to, PreLoginMouseMethod method) override {
        moves.push_back({to, method});
        if (accept_)
            cursor = to;
        return accept_;
    }
    std::optional<Point> cursorLocation() override { return cursor; }

    struct Key {
        uint16_t code;
        bool down;
        PreLoginKeyMethod method;
    };
    struct Move {
        Point to;
        PreLoginMouseMethod method;
    };
    std::vector<Key> keys;
    std::vector<Move> moves;
    std::optional<Point> cursor;

private:
    bool accept_;
};

struct Played {
    std::vector<std::string> lines;
    double paused = 0;
};

Played play(std::shared_ptr<PreLoginPoster> poster, Rect screen, int64_t round) {
    Played played;
    PreLoginSelfTestRunner runner(
        std::move(poster), screen,
        [&](std::string_view category, std::string_view message) {
            played.lines.push_back(std::string(category) + ":" + std::string(message));
        },
        [&](double seconds) { played.paused += seconds; });
    runner.run(round);
    return played;
}

TEST(PreLoginSelfTest, CornersCloseASquareAFifthOfTheSmallerSide) {
    const PreLoginSelfTest::MouseSquare square{PreLoginMouseMethod::cgEventPost, {0.25, 0.5}};
    const auto corners = square.corners(Rect(0, 0, 1000, 500));
    const std::array<Point, 5> expected{Point{200, 200}, Point{300, 200}, Point{300, 300}, Point{200, 300},
                                        Point{200, 200}};
    EXPECT_EQ(corners, expected);
    const auto offset = square.corners(Rect(-100, 50, 400, 800));
    EXPECT_EQ(offset[0], (Point{-40, 410}));
    EXPECT_EQ(offset[2], (Point{40, 490}));
}

TEST(PreLoginSelfTest, TheRoundIsTwoSquaresAndFifteenPressesOfX) {
    const auto round = PreLoginSelfTest::round();
    ASSERT_EQ(round.mouseSquares.size(), 2u);
    EXPECT_EQ(round.mouseSquares[0],
              (PreLoginSelfTest::MouseSquare{PreLoginMouseMethod::cgEventPost, {0.25, 0.5}}));
    EXPECT_EQ(round.mouseSquares[1],
              (PreLoginSelfTest::MouseSquare{PreLoginMouseMethod::postMouseEvent, {0.75, 0.5}}));
    ASSERT_EQ(round.keySteps.size(), 15u);
    EXPECT_EQ(round.keySteps[0], (PreLoginSelfTest::KeyStep{PreLoginKeyMethod::sessionTap, 7}));
    EXPECT_EQ(round.keySteps[14], (PreLoginSelfTest::KeyStep{PreLoginKeyMethod::postKeyboardEvent, 7}));
}

TEST(PreLoginSelfTest, ARoundLogsEveryLineWhateverThePosterAnswers) {
    struct Case {
        bool accept;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {false,
         {"selftest:round 3 start screen=1000x500",
          "selftest:mouse method=cgEventPost posted=0/5 cursor=nil→nil expected=(200,200)",
          "selftest:mouse method=postMouseEvent posted=0/5 cursor=nil→nil expected=(700,200)",
          "selftest:keys method=sessionTap presses=1 posted=0/2",
          "selftest:keys method=hidTap presses=2 posted=0/4",
          "selftest:keys method=hidTapPrivateSource presses=4 posted=0/8",
          "selftest:keys method=postKeyboardEvent presses=8 posted=0/16", "selftest:round 3 done"}},
        {true,
         {"selftest:round 3 start screen=1000x500",
          "selftest:mouse method=cgEventPost posted=5/5 cursor=nil→(200,200) expected=(200,200)",
          "selftest:mouse method=postMouseEvent posted=5/5 cursor=(200,200)→(700,200) expected=(700,200)",
          "selftest:keys method=sessionTap presses=1 posted=2/2",
          "selftest:keys method=hidTap presses=2 posted=4/4",
          "selftest:keys method=hidTapPrivateSource presses=4 posted=8/8",
          "selftest:keys method=postKeyboardEvent presses=8 posted=16/16", "selftest:round 3 done"}},
    };
    for (const auto& c : cases) {
        auto poster = std::make_shared<ScriptedPoster>(c.accept);
        const auto played = play(poster, Rect(0, 0, 1000.9, 500.2), 3);
        EXPECT_EQ(played.lines, c.lines) << "accept=" << c.accept;
        EXPECT_NEAR(played.paused, 10 * 0.25 + 15 * 0.15, 1e-9);
        ASSERT_EQ(poster->keys.size(), 30u);
        EXPECT_TRUE(poster->keys[0].down);
        EXPECT_FALSE(poster->keys[1].down);
        EXPECT_EQ(poster->keys[29].method, PreLoginKeyMethod::postKeyboardEvent);
        ASSERT_EQ(poster->moves.size(), 10u);
        EXPECT_EQ(poster->moves[5].method, PreLoginMouseMethod::postMouseEvent);
    }
}

TEST(PreLoginSelfTest, AScreenThatIsNotFiniteIsRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    for (const Rect screen : {Rect(inf, 0, 10, 10), Rect(0, std::nan(""), 10, 10), Rect(0, 0, inf, 10)})
        EXPECT_THROW(PreLoginSelfTestRunner(
                         std::make_shared<ScriptedPoster>(true), screen,
                         [](std::string_view, std::string_view) {}, [](double) {}),
                     std::invalid_argument);
}

}  // namespace
}  // namespace ferrovel
