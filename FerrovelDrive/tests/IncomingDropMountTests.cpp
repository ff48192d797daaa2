/*
 * Exercises how an IncomingDropMount turns a published drop into a path below the mounted volume,
 * and what it answers when there is no volume to name. The mount and the test share one store, so
 * an outcome can be checked through the returned path and through the store behind it. noteMounted
 * and noteUnmounted set the state a later publish depends on, which makes their order matter in
 * each test. The observer, the log and the trace lines tell the kinds of refusal apart. The mount
 * points are plain strings handed in by the tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "FerrovelDrive/Volume/IncomingDropMount.h"
#include "FerrovelDrive/tests/IncomingDropTestSupport.h"
#include "platform/Log/Logger.h"
#include "testsupport/TraceCapture.h"

using namespace ferrovel;
using namespace ferrovel::testing;

namespace {

// Must match the logged text character for character, since the test searches for it whole behind
// the level and category prefix.
constexpr const char* fallbackLine =
    "A crossed drop fell back to the promise-only pasteboard: Ferrovel Drive is not mounted, so there is no "
    "path to advertise. The drop target is given the path of the staged copy once it is whole, within the "
    "drag's bounds.";

struct MountFixture : IncomingDropFixture {
    // Initialized after the base class, so the store it is given already exists.
    std::shared_ptr<IncomingDropMount> area = IncomingDropMount::make(store);
    std::optional<std::string> publish(const std::string& session, const std::string& name) {
        // Session and name together name the staged file, so s1 and s2 can both drop photo.jpg
        // without sharing bytes. The watermark declares the 3 bytes of "abc" but none is recorded
        // as accepted: a path is handed out before the content has arrived.
        return area->publishDrop(session, name, stage(session + "-" + name, "abc"), watermark(3));
    }
};

}  // namespace

TEST(IncomingDropMount, MountlessPublishFallsBack) {
    struct Case {
        const char* what;
        bool observer;
    };
    // The observer is optional, so the log line and the trace line must appear without one too.
    for (const auto& c : {Case{"with an observer", true}, Case{"without one", false}}) {
        SCOPED_TRACE(c.what);
        MountFixture f;
        std::atomic<int> calls{0};
        if (c.observer)
            f.area->setOnMountlessFallback([&] { ++calls; });
        platform::LogCapture log;
        testsupport::TraceCapture trace;
        EXPECT_EQ(f.publish("s1", "photo.jpg"), std::nullopt);
        EXPECT_EQ(calls.load(), c.observer ? 1 : 0);
        EXPECT_TRUE(log.contains(std::string("error [app.ferrovel:drive-mount] ") + fallbackLine));
        EXPECT_EQ(trace.lines(), (std::vector<std::string>{"drive: incoming drop s1/photo.jpg has no mount to be "
                                                           "advertised on — the ghost falls back to the "
                                                           "promise-only path"}));
        // Still published: the next volume lists it.
        f.area->noteMounted("/Volumes/Ferrovel Drive");
        EXPECT_EQ(f.store->lookup("photo.jpg", f.store->root()).name, "photo.jpg");
    }
}

TEST(IncomingDropMount, PathsUnderTheMountedVolume) {
    MountFixture f;
    testsupport::TraceCapture trace;
    std::atomic<int> calls{0};
    f.area->setOnMountlessFallback([&] { ++calls; });
    f.area->noteUnmounted();  // nothing mounted: no line
    EXPECT_TRUE(trace.take().empty());
    f.area->noteMounted("/Volumes/Ferrovel Drive");
    EXPECT_EQ(f.area->mountPoint(), "/Volumes/Ferrovel Drive");
    // The drop sits directly in the store's root, as the lookup in the test above shows; the
    // Incoming folder is added when the path is built.
    EXPECT_EQ(f.publish("s1", "photo.jpg"), "/Volumes/Ferrovel Drive/Incoming/photo.jpg");
    // The first photo.jpg is still published, so the second gets a number, placed before the
    // extension.
    EXPECT_EQ(f.publish("s2", "photo.jpg"), "/Volumes/Ferrovel Drive/Incoming/photo 2.jpg");

    // A refused name: only its own trace line, and the observer is not told.
    trace.take();
    EXPECT_EQ(f.publish("s3", ".."), std::nullopt);
    EXPECT_EQ(trace.take(), (std::vector<std::string>{"drive: incoming drop s3/.. could not be published "
                                                      "(invalidName) — the ghost falls back to the "
                                                      "promise-only path"}));
    EXPECT_EQ(calls.load(), 0);

    f.area->noteUnmounted();
    EXPECT_EQ(f.area->mountPoint(), std::nullopt);
    EXPECT_EQ(trace.take(),
              (std::vector<std::string>{"drive: incoming drops no longer resolve — the Drive is unmounted"}));
    f.area->setOnMountlessFallback(nullptr);
    EXPECT_FALSE(f.area->onMountlessFallback());
    // With neither a mount nor an observer, publishing still answers nullopt, and the count stays
    // 0 because the earlier observer is no longer attached.
    EXPECT_EQ(f.publish("s4", "late.txt"), std::nullopt);
    EXPECT_EQ(calls.load(), 0);
}

TEST(IncomingDropMount, PassesTheRestToTheStore) {
    MountFixture f;
    f.area->noteMounted("/m");
    // Asking about a drop that was never published answers false and throws nothing.
    EXPECT_FALSE(f.area->dropWasServed("never", "published"));
    ASSERT_TRUE(f.publish("s", "a.txt"));
    auto owner = std::make_shared<RecordingDropOwner>();
    f.area->armDropRemoval(owner, "s", "a.txt");
    f.area->noteDragEnded("s");
    EXPECT_EQ(owner->dragFinished.load(), 1);
    // The end of the drag alone does not count as serving: no byte of a.txt has been read.
    EXPECT_FALSE(f.area->dropWasServed("s", "a.txt"));
    f.area->retireDrop("s", "a.txt");
    EXPECT_EQ(f.store->visibleName("s", "a.txt"), std::nullopt);
    ASSERT_TRUE(f.publish("t", "b.txt"));
    ASSERT_TRUE(f.publish("t", "c.txt"));
    // One call withdraws both b.txt and c.txt, where retireDrop above named a single item.
    f.area->retireDrops("t");
    EXPECT_TRUE(f.store->enumerate(f.store->root(), std::nullopt, 10).entries.empty());
}
