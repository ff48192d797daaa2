/*
 * Follows a dragged value from its source to the pasteboard. A loader looks in the cache, asks the
 * registry for the value if it is missing, and waits in virtual time until the answer is in;
 * providers then hand the bytes to the pasteboard under one type name. ValueRig ties cache,
 * registry, waiter and manual clock together, so a test sets the answer before it reads and can
 * check exactly how much time a read used. The remaining tests cover the receiver that checks
 * announced bytes in memory, and the retention that keeps providers alive until the pasteboard is
 * done.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/RemoteDragProxy/DeferredDragValueLoader.h"
#include "FerrovelApp/RemoteDragProxy/DragValueProviders.h"
#include "FerrovelApp/RemoteDragProxy/InMemoryDragValueReceiver.h"
#include "FerrovelApp/tests/DragRepresentationRigs.h"
#include "FerrovelApp/tests/DragStackDoubles.h"
#include "FerrovelApp/tests/TraceCapture.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;
using namespace ferrovel::representation_rigs;
using ferrovel::drag_doubles::CountingDragIDs;

namespace {

using ferrovel::nanoseconds::second;
// Representation 1 is the one that ValueRig's manifest describes. The loader, the cache and the
// providers have to use this same key to meet on one value.
const DragRepresentationKey valueKey{session, itemID, DragRepresentationID{1}};

// The marker keeps a missing value apart from an empty one, which would otherwise both print as an
// empty string.
std::string textOf(const std::optional<HeldBytes>& bytes) {
    return bytes ? std::string(bytes->view.begin(), bytes->view.end()) : "<none>";
}

// One drag's registry (no deadlines, so a late answer still lands) with a recorded request handler,
// and loaders whose waits sleep in virtual time: each 10 ms slice moves the manual clock and runs
// what falls due, such as a scheduled answer from the source.
struct ValueRig {
    // Declared first because the clock comes from it. Advancing this factory moves that clock and
    // runs queued work together.
    platform::ManualDispatchQueueFactory dispatch;
    std::shared_ptr<platform::ManualClock> clock = dispatch.manualClock();
    std::shared_ptr<DragRepresentationCache> cache = DragRepresentationCache::make();
    std::shared_ptr<DragRepresentationProviderRegistry> registry = DragRepresentationProviderRegistry::make(
        {manifestOf({descriptor(1, DragStorageClass::boundedValue)}), cache,
         std::make_shared<CountingDragIDs>(), nullptr, std::nullopt, nullptr,
         std::make_shared<platform::PosixFileCalls>()});
    // The last function is the sleep: it advances the factory by the time asked for, so an answer
    // can fall due in the middle of a wait. It captures the rig's address, so the rig must stay
    // where it is while a loader waits.
    std::shared_ptr<DragDeferredValueWaiting> waiter = std::make_shared<RunLoopDragDeferredValueWaiter>(
        RunLoopDragDeferredValueWaiter::Parts{clock, [] { return false; }, [](uint64_t) { return true; },
                                              [this](uint64_t nanos) { dispatch.advance(nanos); }});
    std::vector<DragRepresentationRequest> requests;
    // What the source answers, and when after the request; none: it never answers.
    std::optional<std::pair<uint64_t, Bytes>> answer;

    // Loaders made by one rig share its cache, registry and request list. Passing another
    // generation than the registry's gets the request refused.
    std::shared_ptr<DeferredDragValueLoader> loader(uint64_t forGeneration = generation) {
        return DeferredDragValueLoader::make(
            {cache, registry, valueKey, forGeneration,
             [this](const DragRepresentationRequest& request) {
                 // Recorded before an answer is scheduled, so requests also counts those that stay
                 // unanswered.
                 requests.push_back(request);
                 // Even a delay of 0 goes through the main queue, so the answer never arrives
                 // inside the request call. The id and the bytes are copied into the closure,
                 // because the request is only a reference and answer may be changed before the
                 // closure runs.
                 if (answer)
                     dispatch.mainQueue()->asyncAfter(answer->first,
                                                      [this, id = request.requestID, bytes = answer->second] {
                                                          registry->completeInline(id, bytes);
                                                      });
             },
             waiter, clock});
    }
};

}  // namespace

TEST(DeferredDragValueLoader, TwoReadsMakeOneRequest) {
    ValueRig rig;
    rig.answer = {{2 * second, bytesOf("hello")}};
    auto loader = rig.loader();
    EXPECT_EQ(textOf(loader->value()), "hello");
    EXPECT_GE(rig.clock->uptimeNanos(), 2 * second);
    // The wait notices the answer at the end of a slice, so up to two slices of 10 ms are allowed
    // beyond the 2 seconds.
    EXPECT_LT(rig.clock->uptimeNanos(), 2 * second + 20'000'000);
    const uint64_t afterFirst = rig.clock->uptimeNanos();
    EXPECT_EQ(textOf(loader->value()), "hello");
    EXPECT_EQ(rig.requests.size(), 1u);
    // An unmoved clock shows that the second read did not wait at all. Together with the single
    // request, this means it was served from what the first one left.
    EXPECT_EQ(rig.clock->uptimeNanos(), afterFirst);
    EXPECT_EQ(textOf(rig.cache->value(valueKey)), "hello");
}

TEST(DeferredDragValueLoader, ARefusedRequestAnswersNothingAtOnce) {
    ValueRig rig;
    // One generation ahead of the registry, so the request is turned down before the handler sees
    // it, and the loader counts as finished without a value.
    auto loader = rig.loader(generation + 1);
    EXPECT_EQ(loader->value(), std::nullopt);
    EXPECT_TRUE(loader->isFinished());
    EXPECT_TRUE(rig.requests.empty());
    EXPECT_EQ(rig.clock->uptimeNanos(), 0u);  // no wait at all
}

TEST(DeferredDragValueLoader, AValueLaterThanTheWaitIsCachedForTheNextRead) {
    ValueRig rig;
    // One second beyond the loader's wait of 8 seconds, so the first read gives up while the
    // answer is still scheduled.
    rig.answer = {{9 * second, bytesOf("late")}};
    auto loader = rig.loader();
    EXPECT_EQ(loader->value(), std::nullopt);
    EXPECT_GE(rig.clock->uptimeNanos(), 8 * second);
    EXPECT_LT(rig.clock->uptimeNanos(), 8 * second + 20'000'000);

    // Moves to 9 seconds, counted from the start, when the scheduled answer runs. The registry has
    // no deadline and takes it although nobody is waiting any more.
    rig.dispatch.advance(9 * second - rig.clock->uptimeNanos());
    EXPECT_EQ(textOf(rig.cache->value(valueKey)), "late");
    const uint64_t before = rig.clock->uptimeNanos();
    // Giving up must not stick: the loader finds the late value in the cache, without a second
    // request and without waiting.
    EXPECT_EQ(textOf(loader->value()), "late");
    EXPECT_EQ(rig.clock->uptimeNanos(), before);
    EXPECT_EQ(rig.requests.size(), 1u);
}

TEST(DeferredDragValueLoader, ServesAnEmptyInlineValueAsEmpty) {
    ValueRig rig;
    // An answer of zero bytes is still an answer. It must not be confused with having none,
    // neither in the result nor in the trace ("0 B" against "NOTHING TO GIVE").
    rig.answer = {{0, Bytes{}}};
    auto retention = DragValueProviderRetention::make();
    auto provider = DeferredDragValueProvider::make(rig.loader(), "public.utf8-plain-text", retention);
    TraceCapture trace;
    // Another type than the provider's own gets nothing, although the loader could fetch a value.
    EXPECT_EQ(provider->provideData("public.html"), std::nullopt);
    const auto served = provider->provideData("public.utf8-plain-text");
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(served->empty());
    EXPECT_EQ(trace.messages("drag-proxy"),
              (std::vector<std::string>{"pasteboard asked for deferred public.html \u2014 NOTHING TO GIVE",
                                        "pasteboard served deferred public.utf8-plain-text (0 B)"}));
}

TEST(DeferredDragValueLoader, TakesTheBytesTheReceiverCheckedFromAFileOfThisMac) {
    ValueRig rig;
    testsupport::TemporaryFolder folder{"ferrovel-value-loader"};
    const auto path = folder.path() / "value.txt";
    std::ofstream(path, std::ios::binary) << "from a file";
    auto loader = rig.loader();
    // Starts the request without waiting, since the test needs its id to deliver the file. No
    // answer is set, so the bytes can only come from that file.
    loader->requestIfNeeded();
    ASSERT_EQ(rig.requests.size(), 1u);
    ASSERT_TRUE(rig.registry->deliverFile(rig.requests[0].requestID, path, digestOf(bytesOf("from a file"))));
    EXPECT_EQ(textOf(loader->value()), "from a file");
    // The file was delivered before the read, so the read finds the value and virtual time stands
    // still.
    EXPECT_EQ(rig.clock->uptimeNanos(), 0u);
}

TEST(DeferredDragValueLoader, ACachedValueIsNeverRequested) {
    ValueRig rig;
    // Stored before the loader is used. The loader then has to report itself finished without a
    // request having been made.
    rig.cache->store(HeldBytes::own(bytesOf("cached")), valueKey);
    auto loader = rig.loader();
    EXPECT_EQ(textOf(loader->value()), "cached");
    EXPECT_TRUE(rig.requests.empty());
    EXPECT_TRUE(loader->isFinished());
}

TEST(InMemoryDragValueReceiver, PromotesOnlyTheAnnouncedBytes) {
    const Bytes ten = bytesOf("0123456789");
    struct Case {
        const char* what;
        // expected is the length announced to begin(), and digest is what finish() is given. Each
        // failing case breaks one of the two.
        uint64_t expected;
        Bytes sent;
        Bytes digest;
        std::optional<DragAtomicFileWriteError> error;
    };
    const Case cases[] = {
        {"the announced bytes", 10, ten, digestOf(ten), std::nullopt},
        {"one byte short", 10, bytesOf("012345678"), digestOf(ten),
         DragAtomicFileWriteError::lengthMismatch(10, 9)},
        {"one byte over", 10, bytesOf("0123456789A"), digestOf(ten),
         DragAtomicFileWriteError::lengthMismatch(10, 11)},
        {"the right length, another digest", 10, ten, digestOf(bytesOf("x")),
         DragAtomicFileWriteError(DragAtomicFileWriteError::Kind::digestMismatch)},
        {"nothing announced and nothing sent", 0, {}, digestOf({}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto receiver = InMemoryDragValueReceiver::make();
        receiver->begin(c.expected);
        // Two parts, so that length and digest must add up across calls: 9 bytes arrive as 4 and
        // 5, 11 as 5 and 6. With nothing to send, both parts are empty.
        const size_t half = c.sent.size() / 2;
        EXPECT_EQ(receiver->receive(ByteView(c.sent).first(half)), half);
        receiver->receive(ByteView(c.sent).subspan(half));
        std::optional<DragAtomicFileWriteError> thrown;
        // Only finish() is guarded. One byte too many is accepted by receive() and reported here
        // as 11 against 10, so a throw from receive() would fail the test.
        try {
            receiver->finish(c.digest);
        } catch (const DragAtomicFileWriteError& error) {
            thrown = error;
        }
        EXPECT_EQ(thrown, c.error);
        EXPECT_EQ(receiver->isComplete(), !c.error);
        // After a failed check no bytes may be left to read, not even those that did arrive.
        EXPECT_EQ(receiver->bytes(), c.error ? Bytes{} : c.sent);
    }
    auto receiver = InMemoryDragValueReceiver::make();
    receiver->begin(10);
    receiver->receive(ten);
    receiver->finish(digestOf(ten));
    // An abort after a successful finish still drops the value and the completed state.
    receiver->abort();
    EXPECT_FALSE(receiver->isComplete());
    EXPECT_TRUE(receiver->bytes().empty());

    // A value past the cache's cap is refused with the cache's error, announced or sent, and nothing
    // of it is kept; the cap itself is a value.
    constexpr int64_t cap = DragRepresentationCache::maximumValueBytes;
    const Bytes whole(static_cast<size_t>(cap), 0x61);
    // The same receiver is used again after the abort, so begin() has to start from a clean state.
    receiver->begin(cap);
    EXPECT_EQ(receiver->receive(whole), whole.size());
    EXPECT_NO_THROW(receiver->finish(digestOf(whole)));
    EXPECT_TRUE(receiver->isComplete());
    EXPECT_THROW(receiver->begin(cap + 1), DragRepresentationCacheError);
    // Also shows that the receiver can be used after begin() has refused a length.
    receiver->begin(10);  // announced small, sent large
    receiver->receive(ten);
    try {
        receiver->receive(whole);
        ADD_FAILURE() << "took more than the cap";
    } catch (const DragRepresentationCacheError& error) {
        // The reported size includes the 10 bytes already held, hence cap + 10. Going past the cap
        // is refused at once by receive(), unlike a plain excess over the announced length, which
        // waits for finish().
        EXPECT_EQ(error, DragRepresentationCacheError::representationTooLarge(cap + 10, cap));
    }
    EXPECT_TRUE(receiver->bytes().empty());
}

TEST(CachedDragValueProvider, ServesOnlyItsOwnTypeFromTheCache) {
    auto cache = DragRepresentationCache::make();
    auto retention = DragValueProviderRetention::make();
    auto provider = CachedDragValueProvider::make(cache, valueKey, "public.utf8-plain-text", retention);
    TraceCapture trace;
    // Asked before the value is stored. The same provider serves it later, so the cache is looked
    // up at each request and not when the provider is made.
    EXPECT_EQ(provider->provideData("public.utf8-plain-text"), std::nullopt);
    cache->store(HeldBytes::own(bytesOf("abc")), valueKey);
    // The value is in the cache by now, so it is the type name alone that makes this request come
    // back empty.
    EXPECT_EQ(provider->provideData("public.png"), std::nullopt);
    EXPECT_EQ(textOf(provider->provideData("public.utf8-plain-text")), "abc");
    EXPECT_EQ(trace.messages("drag-proxy"),
              (std::vector<std::string>{"pasteboard asked for public.utf8-plain-text \u2014 NOTHING TO GIVE",
                                        "pasteboard asked for public.png \u2014 NOTHING TO GIVE",
                                        "pasteboard served public.utf8-plain-text (3 B) from cache"}));
    EXPECT_THROW(CachedDragValueProvider::make(cache, valueKey, "", retention), std::invalid_argument);
    EXPECT_THROW(CachedDragValueProvider::make(nullptr, valueKey, "public.png", retention),
                 std::invalid_argument);
}

TEST(DragValueProviderRetention, HoldsProvidersUntilThePasteboardIsDoneWithThem) {
    auto cache = DragRepresentationCache::make();
    auto retention = DragValueProviderRetention::make();
    auto first = CachedDragValueProvider::make(cache, valueKey, "public.utf8-plain-text", retention);
    auto second = CachedDragValueProvider::make(cache, valueKey, "public.url", retention);
    std::weak_ptr<CachedDragValueProvider> weakFirst = first;
    std::weak_ptr<CachedDragValueProvider> weakSecond = second;
    retention->keep(first);
    retention->keep(second);
    // A later retirement or finish must therefore deal with one entry for this provider, not two.
    retention->keep(first);  // the same identity replaces its entry
    retention->retireAll();
    EXPECT_TRUE(retention->isRetired(first.get()));
    EXPECT_FALSE(retention->isLive(first.get()));

    // Kept as a plain address to look up with after the test's own reference is gone. It is
    // compared and never dereferenced.
    auto* firstIdentity = first.get();
    // From here on the retention holds the only strong references, so the weak pointers show when
    // it lets go.
    first.reset();
    second.reset();
    ASSERT_FALSE(weakFirst.expired());  // the retired map keeps them alive
    // The temporary from lock() keeps the provider alive during its own call, in which the
    // retention drops it. It ends with this statement, so the provider is gone by the checks
    // below.
    weakFirst.lock()->pasteboardFinished();
    EXPECT_FALSE(retention->isRetired(firstIdentity));
    EXPECT_TRUE(weakFirst.expired());
    // Finishing one provider leaves the other retired one alone. That one goes when reset() clears
    // what is left.
    EXPECT_FALSE(weakSecond.expired());

    retention->reset();
    EXPECT_TRUE(weakSecond.expired());
}
