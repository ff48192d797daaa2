// Clipboard text and a file batch between two managers over pinned TLS 1.3 on loopback: what the
// peer's owner hears, and the received files byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "FerrovelCore/Clipboard/ClipboardUTI.h"
#include "FerrovelCore/Wire/RichClipboardRouting.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Bulk/BulkReceiver.h"
#include "FerrovelNet/tests/BulkTestSupport.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "testsupport/TcpRelay.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

// Links two managers over loopback, sends clipboard text, offers, bundles and files from one to
// the other, and compares what the receiver's callbacks recorded with what was sent. Each test
// installs its callbacks before linkUp, then uses this check to wait until the sessions on both
// sides hold a bulk channel; a missing session counts as not ready, and the channel is read under
// the session's lock. Callbacks write the test's local variables under its mutex, and the waiting
// predicates take the same mutex. File contents are compared by SHA-256 against the source.
bool hasBulkChannel(const std::shared_ptr<PeerSession>& session) {
    return session && session->withLock([](PeerSession::Core& core) { return core.bulk.channel != nullptr; });
}

TEST(ManagerTransfersLive, ClipboardTextAndThreeFilesReachThePeerWhole) {
    auto folder = bulktest::makeFastTemporaryFolder();
    const auto out = folder->path() / "out";
    const auto root = folder->path() / "received";
    std::filesystem::create_directories(out);
    const std::map<std::string, uint64_t> sizes{{"a.txt", 10}, {"b.bin", 1000}, {"large.bin", 8u << 20}};
    std::vector<std::filesystem::path> sources;
    for (const auto& [name, size] : sizes) {
        sources.push_back(out / name);
        bulktest::writeLargeFile(sources.back(), size, static_cast<uint32_t>(size));
    }

    managertest::ManagerHarness h(true);
    auto& a = h.a();
    auto& b = h.b();
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<std::filesystem::path> received;
    // Peer, type and bytes are joined into one string, so a single comparison covers all three. A
    // concealed update would carry a suffix and fail that comparison.
    b.manager->callbacks().onClipboardUpdate.set(
        [&](const std::string& peer, const std::string& uti, const Bytes& data, bool concealed) {
            std::lock_guard lock(mutex);
            texts.push_back(peer + " " + uti + " " + std::string(data.begin(), data.end()) +
                            (concealed ? " concealed" : ""));
        });
    b.manager->callbacks().receiveBulkRoot.set([root] { return root; });
    b.manager->callbacks().onBulkReceived.set([&](const std::string&, const std::filesystem::path& url,
                                                  const std::string&, BulkOrigin, uint64_t, uint32_t,
                                                  uint64_t, uint32_t, uint32_t) {
        std::lock_guard lock(mutex);
        received.push_back(url);
    });
    ASSERT_TRUE(h.linkUp(a, b));
    ASSERT_TRUE(testsupport::waitFor([&] {
        return hasBulkChannel(a.manager->session(b.machineID)) &&
               hasBulkChannel(b.manager->session(a.machineID));
    }));

    a.manager->broadcastClipboard(ClipboardUTI::plainText, Bytes{'h', 'i'}, false,
                                  ClipboardDirection::twoWay);
    // Vector equality asks for exactly one entry: if the text were delivered twice before the
    // predicate looked, the wait could no longer succeed.
    EXPECT_TRUE(testsupport::waitFor([&] {
        std::lock_guard lock(mutex);
        return texts == std::vector<std::string>{"machine-a public.utf8-plain-text hi"};
    }));

    auto handle = a.manager->sendFiles(sources, BulkOrigin::drag, b.machineID);
    // The handle is dereferenced next, so a null one has to end the test here.
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->fileCount, 3);
    // The sum is 10 + 1000 + 8388608 = 8389618 bytes, which is the payload alone without any
    // framing.
    EXPECT_EQ(handle->bytesTotal, 10u + 1000u + (8u << 20));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            std::lock_guard lock(mutex);
            return received.size() == 3;
        },
        std::chrono::milliseconds(30'000)));
    // Held to the end of the test, so a late callback cannot append to the vector while the loop
    // walks it.
    std::lock_guard lock(mutex);
    for (const auto& url : received) {
        auto name = url.filename().string();
        // Files are matched by name, because they may arrive in another order than they were sent.
        // A name that changed on the way stops here, before a source that does not exist would be
        // hashed.
        ASSERT_TRUE(sizes.count(name)) << url;
        EXPECT_EQ(bulktest::sha256sum(url), bulktest::sha256sum(out / name)) << name;
        struct stat info {};
        ASSERT_EQ(::stat(url.c_str(), &info), 0);
        // The mask drops the file type bits and keeps the permissions: a regular file with mode
        // 0100600 yields 0600, readable and writable by its owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test; a path under the out folder gives npos and fails.
        EXPECT_EQ(url.string().rfind(root.string(), 0), 0u) << url << " is not under the receive root";
    }
}

// Mac B pulls one file Mac A offered, asking twice, while two threads on Mac A broadcast clipboard
// text and offers at once: the file arrives whole after one request, and every broadcast arrives.
TEST(ManagerTransfersLive, APullAskedTwiceIsServedOnceWhileBroadcastsRaceOnTwoThreads) {
    auto folder = bulktest::makeFastTemporaryFolder();
    const auto source = folder->path() / "offered.bin";
    bulktest::writeLargeFile(source, 3u << 20, 9);

    managertest::ManagerHarness h(true);
    auto& a = h.a();
    auto& b = h.b();
    std::mutex mutex;
    int requests = 0;
    int texts = 0;
    int offers = 0;
    std::optional<std::filesystem::path> pulled;
    // The callback is stored in Mac A's own manager. A shared pointer captured there would make
    // the manager own itself and never be destroyed.
    std::weak_ptr<PeerSessionManager> weakA = a.manager;
    a.manager->callbacks().onClipboardRequest.set(
        [&, weakA, source](const std::string& peer, uint64_t offerID, uint32_t fileIndex, uint64_t offset) {
            {
                // The lock ends with this inner block, before the manager is called. The mutex is
                // not recursive and Mac B's callbacks take it too, so holding it across the send
                // could block them.
                std::lock_guard lock(mutex);
                ++requests;
            }
            if (auto manager = weakA.lock())
                manager->sendOfferedFile(source, offerID, fileIndex, offset, peer);
        });
    b.manager->callbacks().onClipboardUpdate.set(
        [&](const std::string&, const std::string&, const Bytes&, bool) {
            std::lock_guard lock(mutex);
            ++texts;
        });
    b.manager->callbacks().onClipboardOffer.set(
        [&](const std::string&, uint64_t, const std::vector<WireClipboardFileMeta>&) {
            std::lock_guard lock(mutex);
            ++offers;
        });
    const auto pulls = folder->path() / "pulls";
    // Both roots name the same folder, so the test does not depend on which one a pulled file is
    // stored under; it takes the final path from the receive callback.
    b.manager->callbacks().clipboardPullRoot.set([pulls] { return pulls; });
    b.manager->callbacks().receiveBulkRoot.set([pulls] { return pulls; });
    b.manager->callbacks().onBulkReceived.set([&](const std::string&, const std::filesystem::path& url,
                                                  const std::string&, BulkOrigin, uint64_t offerID, uint32_t,
                                                  uint64_t, uint32_t, uint32_t) {
        std::lock_guard lock(mutex);
        // The pull uses offer 77, while the racing broadcasts use IDs 100 to 139, so the two
        // cannot be confused.
        if (offerID == 77)
            pulled = url;
    });
    ASSERT_TRUE(h.linkUp(a, b));
    ASSERT_TRUE(testsupport::waitFor([&] {
        return hasBulkChannel(a.manager->session(b.machineID)) &&
               hasBulkChannel(b.manager->session(a.machineID));
    }));

    constexpr int rounds = 40;
    const std::vector<WireClipboardFileMeta> offer{{"offered.bin", "public.data", 3u << 20}};
    std::thread textThread([&] {
        for (int i = 0; i < rounds; ++i)
            a.manager->broadcastClipboard(ClipboardUTI::plainText, Bytes{'t'}, false,
                                          ClipboardDirection::twoWay);
    });
    std::thread offerThread([&] {
        for (int i = 0; i < rounds; ++i)
            a.manager->broadcastClipboardOffer(100 + i, offer, ClipboardDirection::twoWay);
    });
    // These two checks do not end the test on failure, and they must not: returning while either
    // thread is still joinable would destroy it and terminate the process.
    EXPECT_TRUE(b.manager->requestOfferedFile(77, 0, 0, a.machineID));
    // The second ask also reports success, although the count checked at the end shows that only
    // one request reached Mac A.
    EXPECT_TRUE(b.manager->requestOfferedFile(77, 0, 0, a.machineID));
    textThread.join();
    offerThread.join();

    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            std::lock_guard lock(mutex);
            // Exact counts mean that all 40 texts and all 40 offers arrived; one lost or one extra
            // keeps the predicate false until the time runs out.
            return pulled.has_value() && texts == rounds && offers == rounds;
        },
        std::chrono::milliseconds(30'000)));
    std::lock_guard lock(mutex);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(bulktest::sha256sum(*pulled), bulktest::sha256sum(source));
}

// Mac B pulls a file Mac A offered. Each of B's connections after its control connection runs through
// a relay of its own; the one carrying the file (the busiest) is cut mid-file, so only the bulk channel
// fails. B's bulk channel comes back, B asks again from the bytes it kept, and the file that lands is
// the source byte for byte, while two threads on Mac A broadcast clipboard text and offers.
TEST(ManagerTransfersLive, APullCutMidFileResumesFromItsPartial) {
    auto folder = bulktest::makeFastTemporaryFolder();
    const auto source = folder->path() / "offered.bin";
    constexpr uint64_t size = 24u << 20;
    bulktest::writeLargeFile(source, size, 11);

    // The relays outlive the harness, so nothing is cut while it shuts down.
    std::mutex relaysMutex;
    std::vector<std::unique_ptr<testsupport::TcpRelay>> relays;
    // Atomic because the route lambda reads it when a connection is dialled, while the test body
    // clears it.
    std::atomic<bool> slow{true};
    managertest::ManagerHarness h(true);
    auto& a = h.a();
    auto& b = h.b();
    // Index 0, the control connection, is left on its direct route. Each later connection gets its
    // own relay, so cutting one relay leaves the others up.
    b.network->routeTcp([&, port = a.port()](const platform::NetworkEndpoint&,
                                             size_t index) -> std::optional<platform::NetworkEndpoint> {
        if (index == 0)
            return std::nullopt;
        auto relay = std::make_unique<testsupport::TcpRelay>(port);
        // Slows the transfer so that it can be caught midway: 24 MiB makes 1536 chunks of 16 KiB.
        if (slow)
            relay->setChunk(16 * 1024, std::chrono::milliseconds(1));
        // The port must be read before the relay is moved into the vector, since the local pointer
        // is null afterwards.
        auto endpoint = platform::NetworkEndpoint::hostPort("127.0.0.1", relay->port());
        // A reconnect can run this lambda while the test body searches the vector, so both sides
        // take this lock.
        std::lock_guard lock(relaysMutex);
        relays.push_back(std::move(relay));
        return endpoint;
    });
    std::mutex mutex;
    // The start offset of each request Mac A hears, in order; this is what tells a resumed pull
    // from one that started over.
    std::vector<uint64_t> offsets;
    std::optional<std::filesystem::path> pulled;
    std::weak_ptr<PeerSessionManager> weakA = a.manager;
    a.manager->callbacks().onClipboardRequest.set(
        [&, weakA, source](const std::string& peer, uint64_t offerID, uint32_t fileIndex, uint64_t offset) {
            {
                std::lock_guard lock(mutex);
                offsets.push_back(offset);
            }
            if (auto manager = weakA.lock())
                manager->sendOfferedFile(source, offerID, fileIndex, offset, peer);
        });
    const auto pulls = folder->path() / "pulls";
    b.manager->callbacks().clipboardPullRoot.set([pulls] { return pulls; });
    b.manager->callbacks().receiveBulkRoot.set([pulls] { return pulls; });
    b.manager->callbacks().onBulkReceived.set([&](const std::string&, const std::filesystem::path& url,
                                                  const std::string&, BulkOrigin, uint64_t offerID, uint32_t,
                                                  uint64_t, uint32_t, uint32_t) {
        std::lock_guard lock(mutex);
        if (offerID == 77)
            pulled = url;
    });
    // Counts texts and offers together, so the two threads of 40 rounds should bring it to 80.
    int heard = 0;
    b.manager->callbacks().onClipboardUpdate.set(
        [&](const std::string&, const std::string&, const Bytes&, bool) {
            std::lock_guard lock(mutex);
            ++heard;
        });
    b.manager->callbacks().onClipboardOffer.set(
        [&](const std::string&, uint64_t, const std::vector<WireClipboardFileMeta>&) {
            std::lock_guard lock(mutex);
            ++heard;
        });
    // Mac B dials here, unlike in the other tests, because the relays are installed on its
    // network.
    ASSERT_TRUE(h.linkUp(b, a));
    ASSERT_TRUE(testsupport::waitFor([&] {
        return hasBulkChannel(a.manager->session(b.machineID)) &&
               hasBulkChannel(b.manager->session(a.machineID));
    }));
    // Bytes Mac B holds of file 0 of offer 77, the pair requested below. It reads as 0 while there
    // is no session or no receiver, so it can be polled at any time.
    auto partial = [&] {
        auto session = b.manager->session(a.machineID);
        auto receiver = session ? session->bulkReceiver() : nullptr;
        return receiver ? receiver->partialByteCount(77, 0) : 0;
    };

    const auto sessionBefore = b.manager->session(a.machineID);
    ASSERT_TRUE(b.manager->requestOfferedFile(77, 0, 0, a.machineID));
    // Waits for at least 2 MiB of the 24, so the cut leaves a real partial and the file is still
    // incomplete.
    ASSERT_TRUE(
        testsupport::waitFor([&] { return partial() >= (2u << 20); }, std::chrono::milliseconds(20'000)));
    // Read before the cut. More bytes may land in between, so this is a lower bound for the resume
    // offset, not its exact value.
    const uint64_t kept = partial();
    // Cleared before the cut, so that relays made for the reconnect run without the chunk limit.
    // Relays that already exist keep theirs.
    slow = false;
    {
        std::lock_guard lock(relaysMutex);
        // The pulled file has already sent at least 2 MiB through its relay, so the largest
        // forwarded count picks out the bulk connection.
        auto busiest = std::max_element(relays.begin(), relays.end(), [](const auto& x, const auto& y) {
            return x->forwardedBytes() < y->forwardedBytes();
        });
        // The search returns the end only for an empty vector, and that must not be dereferenced.
        ASSERT_NE(busiest, relays.end());
        (*busiest)->cutAll();
    }
    // Mac A broadcasts from two threads while the pull comes back.
    constexpr int rounds = 40;
    auto broadcast = [&](bool offers) {
        for (int i = 0; i < rounds; ++i)
            if (offers)
                a.manager->broadcastClipboardOffer(100 + i, {{"f", "public.data", 1}},
                                                   ClipboardDirection::twoWay);
            else
                a.manager->broadcastClipboard(ClipboardUTI::plainText, Bytes{'t'}, false,
                                              ClipboardDirection::twoWay);
    };
    std::thread texts(broadcast, false);
    std::thread offers(broadcast, true);
    // Both threads are joined before the next assertion that can leave the test.
    texts.join();
    offers.join();

    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            std::lock_guard lock(mutex);
            return pulled.has_value() && heard == 2 * rounds;
        },
        std::chrono::milliseconds(30'000)));
    std::lock_guard lock(mutex);
    // The same session object as before the cut shows that the link was not rebuilt; a new session
    // would also have brought a new bulk channel and hidden the difference.
    EXPECT_EQ(b.manager->session(a.machineID), sessionBefore) << "more than the bulk channel was lost";
    // The test itself asks only once, so the second request has to come from Mac B's manager after
    // its bulk channel returned.
    ASSERT_GE(offsets.size(), 2u);
    EXPECT_EQ(offsets.front(), 0u);
    // With 2100000 bytes kept, for example, an offset of 2100000 or a little more passes, while a
    // restart at 0 fails.
    EXPECT_GE(offsets.back(), kept) << "the pull started over instead of resuming";
    EXPECT_LT(offsets.back(), size);
    // The hash covers the whole file, so a gap or an overlap where the kept part meets the resumed
    // part would show.
    EXPECT_EQ(bulktest::sha256sum(*pulled), bulktest::sha256sum(source));
}

// A bundle that fits one frame goes inline; a larger one goes as an offer whose ID names the bulk
// batch that carries its representations.
TEST(ManagerTransfersLive, ABundleTravelsInlineOrAsAnOfferWithItsBulkBatchByItsRoute) {
    auto folder = bulktest::makeFastTemporaryFolder();
    managertest::ManagerHarness h(true);
    auto& a = h.a();
    auto& b = h.b();
    std::mutex mutex;
    std::vector<uint64_t> inlineSequences;
    // Stays empty until the offer arrives, which lets the wait below tell a missing offer from a
    // bundle ID of 0.
    std::optional<uint64_t> offeredBundle;
    std::vector<uint64_t> bulkBatches;
    b.manager->callbacks().onClipboardBundle.set(
        [&](const std::string&, uint64_t sequence, const std::vector<WireClipboardTextRep>&) {
            std::lock_guard lock(mutex);
            inlineSequences.push_back(sequence);
        });
    b.manager->callbacks().onClipboardBundleOffer.set(
        [&](const std::string&, uint64_t, uint64_t bundleID, const std::vector<WireClipboardBundleMeta>&) {
            std::lock_guard lock(mutex);
            offeredBundle = bundleID;
        });
    const auto root = folder->path() / "received";
    b.manager->callbacks().receiveBulkRoot.set([root] { return root; });
    b.manager->callbacks().onBulkReceived.set([&](const std::string&, const std::filesystem::path&,
                                                  const std::string&, BulkOrigin, uint64_t, uint32_t,
                                                  uint64_t batchID, uint32_t, uint32_t) {
        std::lock_guard lock(mutex);
        bulkBatches.push_back(batchID);
    });
    ASSERT_TRUE(h.linkUp(a, b));
    ASSERT_TRUE(testsupport::waitFor([&] {
        return hasBulkChannel(a.manager->session(b.machineID)) &&
               hasBulkChannel(b.manager->session(a.machineID));
    }));

    // Two representations per bundle, so a bundle sent over bulk arrives as two received files. A
    // size of 100 carries 200 bytes of content, 20000 carries 40000.
    auto bundleOf = [](size_t bytes) {
        return ClipboardRepresentationBundle(
            {ClipboardRepresentation{ClipboardTextUTI::plainText, Bytes(bytes, 'p')},
             ClipboardRepresentation{ClipboardTextUTI::html, Bytes(bytes, 'h')}});
    };
    auto small = bundleOf(100);
    auto large = bundleOf(20'000);
    auto smallRoute = ClipboardBundleClassifier::routeDecision(small, RichClipboardRouting::maxTLSFrame);
    auto largeRoute = ClipboardBundleClassifier::routeDecision(large, RichClipboardRouting::maxTLSFrame);
    // Checks the premise first: if the two sizes no longer fell on either side of the frame limit,
    // the broadcasts would not exercise both routes.
    ASSERT_EQ(smallRoute.kind, ClipboardBundleRoute::Kind::inlineMessage);
    ASSERT_EQ(largeRoute.kind, ClipboardBundleRoute::Kind::needsBulk);

    a.manager->broadcastClipboardBundle(1, small, smallRoute, ClipboardDirection::twoWay, std::nullopt);
    a.manager->broadcastClipboardBundle(2, large, largeRoute, ClipboardDirection::twoWay, std::nullopt);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            std::lock_guard lock(mutex);
            return offeredBundle && bulkBatches.size() == 2;
        },
        std::chrono::milliseconds(15'000)));
    std::lock_guard lock(mutex);
    // Only sequence 1 may appear; a 2 would mean the large bundle was also sent inline.
    EXPECT_EQ(inlineSequences, std::vector<uint64_t>{1});
    // Both files must carry the ID announced in the offer, which is how the receiver can tie them
    // to that bundle. As the two expected values are equal, arrival order does not matter.
    EXPECT_EQ(bulkBatches, (std::vector<uint64_t>{*offeredBundle, *offeredBundle}));
}

}  // namespace
}  // namespace ferrovel
