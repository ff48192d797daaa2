/*
 * Drives the ghost drag proxy through its phases, inert, armed, launching, dragging and retired,
 * and checks what reaches the doubles, the owner, the trace and the log. Most tests take a rig to
 * a phase with its helpers, send the next event or advance the manual queues, and then compare
 * complete records, so an extra call fails as surely as a missing one. Trace and log captures are
 * created before the rig they observe, because they must exist when a message is written. Tests
 * with a table build a fresh rig for each case, so no record carries over to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "FerrovelApp/tests/GhostDragProxyRig.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace {

using namespace ghostproxyrig;
using Phase = DragProxyLaunchPhase;
using Policy = DragNativeLaunchAcknowledgementPolicy;
using ErrorKind = AppKitRemoteDragProxyError::Kind;

using ferrovel::nanoseconds::ms;

// Keeps to the proxy's own category, so back() on the result is the last thing the proxy itself
// traced.
std::vector<std::string> proxyTrace(const testsupport::TraceCapture& capture) {
    return capture.messages(GhostDragProxy::traceCategory);
}

// Matches part of a line, so a test can name the telling words and leave out the rest.
bool traced(const testsupport::TraceCapture& capture, const std::string& text) {
    const auto lines = proxyTrace(capture);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& line) { return line.find(text) != std::string::npos; });
}

// Returns the kind so that a test can compare it. An exception of another type is not caught here
// and fails the test by itself.
template <typename Body>
ErrorKind thrownKind(Body&& body) {
    try {
        body();
    } catch (const AppKitRemoteDragProxyError& error) {
        return error.kind();
    }
    // This records the failure but does not leave the function, so a value must still be returned;
    // the test has failed whatever it is.
    ADD_FAILURE() << "nothing was thrown";
    return ErrorKind::unsupportedLease;
}

TEST(GhostDragProxy, ActivationChecksThePreparedManifest) {
    testsupport::TraceCapture capture;
    ProxyRig rig(fileAndText());
    EXPECT_EQ(thrownKind([&] { rig.proxy->activate(rig.manifest); }), ErrorKind::manifestNotPrepared);
    rig.proxy->prepare(rig.manifest);
    // The generation alone differs here, and below the session alone, which shows that either one
    // is enough to refuse the manifest.
    EXPECT_EQ(thrownKind([&] { rig.proxy->activate(rig.manifest.withGeneration(generation + 1)); }),
              ErrorKind::manifestChanged);
    auto otherSession = rig.manifest;
    otherSession.sessionID = DragSessionID{1, 2};
    EXPECT_EQ(thrownKind([&] { rig.proxy->activate(otherSession); }), ErrorKind::manifestChanged);
    // The refusals happen before any state changes: the phase stays inert and no panel is asked
    // for.
    EXPECT_EQ(rig.proxy->launchPhase(), Phase::inert);
    EXPECT_EQ(rig.panels->made, 0);

    rig.proxy->activate(rig.manifest);
    EXPECT_EQ(rig.proxy->launchPhase(), Phase::armed);
    EXPECT_EQ(rig.proxy->preparedItems().size(), 2u);
    EXPECT_EQ(rig.owner.active, std::vector<bool>{true});
    // A second activation with the right manifest does not throw. It is traced and ignored, so the
    // panel count stays at 1.
    rig.proxy->activate(rig.manifest);
    EXPECT_EQ(rig.panels->made, 1);
    EXPECT_TRUE(traced(capture, "activate refused — alreadyActivated"));

    // A manifest that breaks the handoff limits, or an item that cannot be shown, is refused as it is,
    // and what was prepared stays.
    EXPECT_THROW(rig.proxy->prepare(rig.manifest.withGeneration(0)), DragManifestValidationError);
    // The first item already promises a file. Adding a bounded value gives it two storage classes,
    // which cannot be shown as one native item.
    auto mixed = rig.manifest;
    mixed.items[0].representations.push_back(
        representation(2, "public.utf8-plain-text", DragStorageClass::boundedValue, 3));
    EXPECT_THROW(rig.proxy->prepare(mixed), DragNativeItemProjectionError);
    EXPECT_EQ(rig.proxy->preparedManifest(), std::optional<DragManifest>(rig.manifest));
}

TEST(GhostDragProxy, ARetiredGhostRefusesActivationAndADeniedHostLeavesThePhase) {
    ProxyRig rig(fileAndText());
    rig.armed();
    // Ending an armed ghost that was never launched retires it directly, as there is no press or
    // session to wait for.
    rig.proxy->end(session, generation, false);
    EXPECT_EQ(rig.proxy->launchPhase(), Phase::retired);
    // Written out instead of using thrownKind, because the whole error is compared, including the
    // phase it carries.
    try {
        rig.proxy->activate(rig.manifest);
        ADD_FAILURE() << "activated a retired ghost";
    } catch (const AppKitRemoteDragProxyError& error) {
        EXPECT_EQ(error, AppKitRemoteDragProxyError::launchOutOfOrder(Phase::retired));
    }

    // The probe throws during activate, after a successful prepare. Nothing may be left half done:
    // no panel, no phase change, and no active report to the owner.
    ProxyRig denied(fileAndText(), DragHostAccessProbe::Mode::denyAndRecord);
    denied.proxy->prepare(denied.manifest);
    EXPECT_THROW(denied.proxy->activate(denied.manifest), DragHostAccessProbe::Denied);
    EXPECT_EQ(denied.proxy->launchPhase(), Phase::inert);
    EXPECT_EQ(denied.panels->made, 0);
    EXPECT_TRUE(denied.owner.active.empty());
}

TEST(GhostDragProxy, SeamEntryIsRefusedOutsideTheArmedPhase) {
    testsupport::TraceCapture capture;
    ProxyRig rig(fileAndText());
    // Not even prepared yet. Launch does not throw for a wrong phase; the refusal is seen in the
    // trace.
    rig.proxy->launch({600, 400});
    EXPECT_EQ(proxyTrace(capture).back(), "seam entry refused — notActivated");
    rig.pressing();
    rig.proxy->launch({600, 400});
    EXPECT_EQ(proxyTrace(capture).back(), "seam entry refused — alreadyLaunching");
    // The press alone moves the proxy to dragging; the toolkit's report that the session began is
    // not needed for this refusal.
    rig.proxy->viewPressed({67, 67});
    rig.proxy->launch({600, 400});
    EXPECT_EQ(proxyTrace(capture).back(), "seam entry refused — alreadyDragging");
    // Four launches were tried, one of them inside pressing, and just that one posted a press.
    EXPECT_EQ(rig.pressPoster->presses.size(), 1u);
}

TEST(GhostDragProxy, LaunchCentresThePanelOnTheFlippedSeamPointAndPressesOnceItIsHit) {
    testsupport::TraceCapture capture;
    ProxyRig rig(fileAndText());
    rig.pressing({600, 400});
    const auto& panel = *rig.panels->panel;
    ASSERT_TRUE(panel.origin);
    // The seam point 600,400 flips to 600,680, and stepping back 67 both ways gives the origin
    // 533,613. Leaving out the flip would put the panel at 600,333 less... no press could hit it
    // there.
    EXPECT_EQ(*panel.origin, (Point{600 - 67, 1080 - 400 - 67}));
    EXPECT_TRUE(panel.shown);
    EXPECT_FALSE(panel.ignores);
    // Two coordinate systems meet here: the hit test is asked in AppKit coordinates, with y
    // flipped to 680, while the press below keeps the global y of 400. One entry means the first
    // answer was enough.
    EXPECT_EQ(rig.hitTester->points, std::vector<Point>{(Point{600, 680})});
    EXPECT_EQ(rig.pressPoster->presses, std::vector<Point>{(Point{600, 400})})
        << "the press in global coordinates";
    EXPECT_EQ(rig.proxy->postedPressPoint(), (Point{600, 400}));
    EXPECT_EQ(proxyTrace(capture).back(),
              "seam entry — real press posted after 0 retries, awaiting AppKit delivery");

    // Without a main display height the point is used as it is.
    ProxyRig unflipped(fileAndText());
    unflipped.mainHeight = 0;
    unflipped.pressing({600, 400});
    EXPECT_EQ(unflipped.hitTester->points, std::vector<Point>{(Point{600, 400})});
}

TEST(GhostDragProxy, AForeignWindowAtTheSeamWithholdsThePressAfterSixHitTests) {
    struct Case {
        const char* what;
        std::optional<uint64_t> window;
        const char* routed;
    };
    // The ghost's panel is 77, so neither answer matches. The empty answer must be traced as
    // "none" and treated like a foreign window.
    const Case cases[] = {{"another window", 999, "window 999"}, {"no window", std::nullopt, "window none"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TraceCapture capture;
        ProxyRig rig(fileAndText());
        rig.armed();
        rig.hitTester->answer = c.window;
        rig.proxy->launch({600, 400});
        // Goes well past the last retry at 80 ms, so a seventh hit test would be recorded if there
        // were one.
        rig.queues->advance(200 * ms);
        // The first question is asked inside launch at 0, then five retries follow 16 ms apart,
        // which makes six in all.
        EXPECT_EQ(rig.hitTester->askedAt,
                  (std::vector<uint64_t>{0, 16 * ms, 32 * ms, 48 * ms, 64 * ms, 80 * ms}));
        EXPECT_TRUE(rig.pressPoster->presses.empty());
        EXPECT_TRUE(rig.inputPoster->posts.empty()) << "no press to release";
        EXPECT_EQ(rig.owner.lines, std::vector<std::string>{"ended none -"});
        EXPECT_EQ(rig.proxy->launchPhase(), Phase::retired);
        EXPECT_FALSE(rig.panels->panel->shown);
        // The panel had to accept the mouse to be hit. Giving up must undo that as well as hide
        // it.
        EXPECT_TRUE(rig.panels->panel->ignores);
        EXPECT_TRUE(traced(capture, std::string("routes the seam to ") + c.routed +
                                        " not the ghost host 77; press withheld"));
    }
}

TEST(GhostDragProxy, AStrandedPressIsReleasedOnceAtTheDeadline) {
    testsupport::TraceCapture capture;
    ProxyRig rig(fileAndText());
    rig.pressing({600, 400});
    // Stops 1 ms short of the deadline of 500 ms, so that the next step pins the exact moment of
    // the release.
    rig.queues->advance(499 * ms);
    EXPECT_TRUE(rig.inputPoster->posts.empty());
    rig.queues->advance(1 * ms);
    // The release goes to the global point of the press, not to the flipped one.
    EXPECT_EQ(rig.inputPoster->posts, std::vector<std::string>{"up 600,400"});
    EXPECT_EQ(rig.owner.lines, std::vector<std::string>{"ended none -"});
    EXPECT_EQ(rig.proxy->launchPhase(), Phase::retired);
    EXPECT_TRUE(rig.proxy->promiseLifetimes()->count() == 0);
    EXPECT_TRUE(traced(capture, "press deadline — AppKit never delivered the press; releasing it"));

    // Late arrivals change nothing: no second release, no second report.
    rig.proxy->viewPressed({67, 67});
    rig.proxy->end(session, generation, false);
    rig.queues->advance(2000 * ms);
    EXPECT_EQ(rig.inputPoster->posts.size(), 1u);
    EXPECT_EQ(rig.owner.lines.size(), 1u);
    // A press that arrives after the deadline must not begin a session, since the owner has
    // already been told that the drag ended.
    EXPECT_TRUE(rig.panels->panel->sessions.empty());
    EXPECT_TRUE(traced(capture, "real press refused — retired"));
}

TEST(GhostDragProxy, EveryFailureAfterActivationEndsTheGhostAndIsLogged) {
    struct Case {
        const char* what;
        std::function<void(ProxyRig&)> arrange;
        std::function<void(ProxyRig&)> act;
        const char* logged;
        const char* ended;
    };
    // Arrange breaks one double before the proxy uses it, and act then runs up to the failure. The
    // errors are caught inside the proxy: one that escaped would fail the test before the checks.
    const Case cases[] = {
        {"no panel to launch", [](ProxyRig& rig) { rig.panels->makesNone = true; },
         [](ProxyRig& rig) {
             // The panel is asked for at activation, yet its absence is an error at launch: armed
             // passes, and the launch ends the ghost.
             rig.armed();
             rig.proxy->launch({600, 400});
         },
         "native drag proxy: could not launch the ghost at the seam", "ended none -"},
        {"the press cannot be posted", [](ProxyRig& rig) { rig.pressPoster->fails = true; },
         [](ProxyRig& rig) { rig.pressing(); }, "native drag proxy: could not post the press at the seam",
         "ended none -"},
        {"the stranded press cannot be released", [](ProxyRig& rig) { rig.inputPoster->fails = true; },
         [](ProxyRig& rig) {
             rig.pressing();
             rig.queues->advance(GhostDragProxy::pressDeadlineNanos);
         },
         "native drag proxy: could not release a stranded destination press", "ended none -"},
        {"Escape cannot be posted", [](ProxyRig& rig) { rig.inputPoster->fails = true; },
         [](ProxyRig& rig) {
             // Escape fails while the session is live, and the toolkit's own end follows. The
             // owner still gets a single report, with the point 1,1 flipped to 1,1079.
             rig.dragging();
             rig.proxy->end(session, generation, false);
             rig.proxy->draggingSessionEnded(rig.liveSession(), {1, 1}, false);
         },
         "native drag proxy: could not cancel a stranded destination session", "ended none 1,1079"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture per case, so a message from an earlier case cannot satisfy this one.
        platform::LogCapture log;
        ProxyRig rig(fileAndText());
        c.arrange(rig);
        c.act(rig);
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_EQ(rig.owner.lines, std::vector<std::string>{c.ended});
        EXPECT_EQ(rig.proxy->launchPhase(), Phase::retired);
        // In the first case no press went out, and in the second posting it failed, so there is
        // nothing to release. In the other two the failing poster throws before it records.
        EXPECT_TRUE(rig.inputPoster->posts.empty());
    }
}

TEST(GhostDragProxy, TheStartIsAcknowledgedOnceByItsPolicy) {
    struct Case {
        Policy policy;
        std::vector<std::string> atActivation;
        std::vector<std::string> atPress;
    };
    // The lists hold the journal after activation and after the session began. Under the
    // activation policy they are equal, because the later start must not be reported again.
    const Case cases[] = {
        {Policy::activation, {"began"}, {"began"}},
        {Policy::nativeLaunch, {}, {"began"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy == Policy::activation ? "activation" : "nativeLaunch");
        ProxyRig rig(fileAndText());
        // Has to come before armed, or the activation would already have run under the rig's own
        // policy.
        rig.usePolicy(c.policy);
        rig.armed();
        EXPECT_EQ(rig.owner.began, c.atActivation);
        EXPECT_TRUE(rig.proxy->launchAcknowledgement().isActivated);
        // The steps of dragging are spelled out here, because the journal has to be read between
        // activation and press.
        rig.hitTester->answer = rig.panels->panel->number;
        rig.proxy->launch({600, 400});
        rig.proxy->viewPressed({67, 67});
        rig.proxy->draggingSessionBegan(rig.liveSession());
        // The repeated call is deliberate: the acknowledgement is consumed by the first, so the
        // journal must not grow.
        rig.proxy->draggingSessionBegan(rig.liveSession());
        EXPECT_EQ(rig.owner.began, c.atPress);
        EXPECT_TRUE(rig.proxy->launchAcknowledgement().consumed);
    }
}

TEST(GhostDragProxy, ThePressBeginsTheDragUnderThePointerAndClaimsTheBoard) {
    testsupport::TraceCapture capture;
    ProxyRig rig(fileAndText());
    rig.pressing();
    EXPECT_FALSE(rig.panels->panel->ignores);
    rig.proxy->viewPressed({67, 67});
    EXPECT_EQ(rig.proxy->launchPhase(), Phase::dragging);
    ASSERT_EQ(rig.panels->panel->requests.size(), 1u);
    const auto& request = rig.panels->panel->requests[0];
    ASSERT_EQ(request.images.size(), 2u);
    // A 64 by 64 image centred on the press at 67,67 starts at 67 - 32 = 35. The cascade step is
    // 7, which puts the next one at 42.
    EXPECT_EQ(request.images[0].frame, Rect(35, 35, 64, 64));
    EXPECT_EQ(request.images[1].frame, Rect(42, 42, 64, 64)) << "the second image one cascade step on";
    EXPECT_EQ(request.offer->formats(), (QStringList{"text/uri-list", "text/plain",
                                                     "text/plain;charset=utf-8", "public.utf8-plain-text"}));

    // The toolkit took the board: the stamp owns it, and nothing clicks through to the panel any more.
    rig.dragPasteboard->write({});
    const int64_t board = rig.dragPasteboard->changeCount();
    rig.proxy->draggingSessionBegan(rig.liveSession());
    EXPECT_TRUE(rig.stamp->owns(board));
    EXPECT_TRUE(rig.panels->panel->ignores);
    EXPECT_TRUE(traced(capture, "ghost launched from a real press at the seam"));
    EXPECT_TRUE(traced(capture,
                       "ghost board items=2 types=[\"text/uri-list\", \"text/plain\", "
                       "\"text/plain;charset=utf-8\", \"public.utf8-plain-text\"] advertisedURL=absent "
                       "staged=n/a"));
    // The deadline was cancelled by the press.
    rig.queues->advance(1000 * ms);
    EXPECT_TRUE(rig.inputPoster->posts.empty());
    EXPECT_TRUE(rig.owner.lines.empty());
}

TEST(GhostDragProxy, MovesAreCountedAndTracedAtTheirMilestones) {
    testsupport::TraceCapture capture;
    ProxyRig rig(fileAndText());
    rig.dragging();
    for (int i = 0; i < 1000; ++i)
        rig.proxy->draggingSessionMoved(rig.liveSession());
    // An id that is one off is ignored, so the count stays at 1000.
    rig.proxy->draggingSessionMoved(rig.liveSession() + 1);  // not the live session
    EXPECT_EQ(rig.proxy->trackedMotionSamples(), 1000);
    std::vector<std::string> milestones;
    // Comparing rfind from position 0 with 0 tests for a prefix, which leaves out the other trace
    // lines of the launch.
    for (const auto& line : proxyTrace(capture))
        if (line.rfind("session tracked ", 0) == 0)
            milestones.push_back(line);
    EXPECT_EQ(milestones,
              (std::vector<std::string>{"session tracked 1 samples", "session tracked 2 samples",
                                        "session tracked 5 samples", "session tracked 10 samples",
                                        "session tracked 25 samples", "session tracked 50 samples",
                                        "session tracked 100 samples", "session tracked 250 samples",
                                        "session tracked 500 samples", "session tracked 1000 samples"}));
}

TEST(GhostDragProxy, TheEndReportsTheOperationAndTheFlippedPoint) {
    struct Case {
        const char* what;
        bool accepted;
        const char* reported;
        size_t lifetimesLeft;
    };
    // The y of 200 is reported as 1080 - 200 = 880 in both cases. An accepted drop keeps its
    // promise lifetime beyond the end of the session, while a refused one gives it up at once.
    const Case cases[] = {
        {"a target took it", true, "ended copy 100,880", 1},
        {"nothing took it", false, "ended none 100,880", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TraceCapture capture;
        ProxyRig rig(fileAndText());
        rig.dragging();
        EXPECT_EQ(rig.proxy->promiseLifetimes()->count(), 1u);
        rig.proxy->draggingSessionEnded(rig.liveSession(), {100, 200}, c.accepted);
        EXPECT_EQ(rig.owner.lines, std::vector<std::string>{c.reported});
        EXPECT_EQ(rig.proxy->launchPhase(), Phase::retired);
        EXPECT_TRUE(rig.proxy->launchAcknowledgement().retired);
        // Activation reported true and the end false, each once.
        EXPECT_EQ(rig.owner.active, (std::vector<bool>{true, false}));
        EXPECT_TRUE(rig.proxy->preparedItems().empty());
        EXPECT_TRUE(rig.proxy->deferredValueLoaders().empty());
        EXPECT_EQ(rig.proxy->promiseLifetimes()->count(), c.lifetimesLeft);
        EXPECT_FALSE(rig.panels->panel->shown);
        // Read before the queues run, because the landing trace posted for the next turn would
        // then be the last line.
        EXPECT_EQ(proxyTrace(capture).back(), "proxy session ended — AppKit tracked 0 samples");
        // The landing trace comes a turn later, for the point as the session gave it.
        rig.queues->runUntilIdle();
        EXPECT_EQ(proxyTrace(capture).back(), "drop landed over Target layer=0");
        // Not flipped, unlike the owner's point: the landing describer works in AppKit
        // coordinates.
        EXPECT_EQ(rig.landing->points, std::vector<Point>{(Point{100, 200})});

        // Another end of the same session is nothing new.
        rig.proxy->draggingSessionEnded(rig.liveSession(), {100, 200}, c.accepted);
        EXPECT_EQ(rig.owner.lines.size(), 1u);
    }
    testsupport::TraceCapture capture;
    ProxyRig unknown(fileAndText());
    // Emptied before the drag, so the description is missing when the later turn asks for it.
    unknown.landing->text.reset();
    unknown.dragging();
    unknown.proxy->draggingSessionEnded(unknown.liveSession(), {1, 1}, false);
    unknown.queues->runUntilIdle();
    EXPECT_EQ(proxyTrace(capture).back(), "drop landed over unknown");
}

TEST(GhostDragProxy, EndCancelsALiveDragWithOneEscapeAndRetiresAnythingElse) {
    testsupport::TraceCapture capture;
    ProxyRig rig(fileAndText());
    rig.dragging();
    // The session is right and the generation wrong, then the other way round. Both must match
    // before an end acts on the live drag.
    rig.proxy->end(session, generation + 1, false);
    rig.proxy->end(DragSessionID{9, 9}, generation, false);
    EXPECT_TRUE(rig.inputPoster->posts.empty()) << "another drag's end does nothing";
    for (int i = 0; i < 3; ++i)
        rig.proxy->end(session, generation, true);
    // Three requests give one Escape, because the first marks the termination as requested.
    EXPECT_EQ(rig.inputPoster->posts, std::vector<std::string>{"escape"});
    // Follows the last argument of end, which was true in the loop.
    EXPECT_TRUE(rig.proxy->animatesToStart());
    EXPECT_EQ(rig.proxy->launchPhase(), Phase::dragging) << "until the toolkit ends the drag";
    EXPECT_TRUE(traced(capture, "cancelling live ghost with Escape — pasteboard left intact"));
    rig.proxy->draggingSessionEnded(rig.liveSession(), {5, 5}, false);
    // The report waits for the toolkit's end and carries its point, with y as 1080 - 5 = 1075.
    EXPECT_EQ(rig.owner.lines, std::vector<std::string>{"ended none 5,1075"});
    // The request mark is cleared with the session it belonged to.
    EXPECT_FALSE(rig.proxy->didRequestTermination());

    // Without a live drag: retired quietly (a press still pending is released), lifetimes gone.
    ProxyRig pressing(fileAndText());
    pressing.pressing({10, 20});
    EXPECT_EQ(pressing.proxy->promiseLifetimes()->count(), 1u);
    pressing.proxy->end(session, generation, false);
    EXPECT_EQ(pressing.proxy->launchPhase(), Phase::retired);
    EXPECT_EQ(pressing.inputPoster->posts, std::vector<std::string>{"up 10,20"});
    EXPECT_TRUE(pressing.owner.lines.empty()) << "the owner asked for it: no report";
    EXPECT_EQ(pressing.proxy->promiseLifetimes()->count(), 0u);
    // Runs past the deadline to show that end also settled the pending press; otherwise a second
    // release would follow.
    pressing.queues->advance(1000 * ms);
    EXPECT_EQ(pressing.inputPoster->posts.size(), 1u);
}

TEST(GhostDragProxy, AGhostLetGoOfLeavesItsTimersHarmless) {
    ProxyRig rig(fileAndText());
    rig.armed();
    // Differs from the panel's 77, so launch leaves a retry waiting.
    rig.hitTester->answer = 1;  // never the panel
    rig.proxy->launch({600, 400});
    // Drops the rig's reference while that retry is queued. The queued work must not keep the
    // proxy alive, nor use it once it is gone.
    rig.proxy.reset();
    EXPECT_EQ(rig.queues->advance(1000 * ms), 0u) << "its retries went with it";
    // The one question was asked inside launch. A surviving retry would have added another at 16
    // ms.
    EXPECT_EQ(rig.hitTester->askedAt.size(), 1u);
}

}  // namespace
}  // namespace ferrovel
