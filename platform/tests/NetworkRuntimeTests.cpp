#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "NetworkTestSupport.h"
#include "platform/Dispatch/SchedulerSlice.h"
#include "platform/Dispatch/ThreadReaper.h"
#include "platform/Foundation/Process.h"
#include "platform/Network/Network.h"
#include "platform/Network/NetworkIo.h"
#include "testsupport/ProcessResources.h"
#include "testsupport/Wait.h"

using namespace ferrovel::platform;
using nettest::Recorder;
using namespace std::chrono_literals;

namespace {

using ferrovel::testsupport::threadCount;
using ferrovel::testsupport::openDescriptorCount;

// Waits, bounded, until the process runs `expected` threads.
bool threadCountBecomes(size_t expected,
                        std::chrono::milliseconds bound = ferrovel::testsupport::defaultWaitBound) {
    return ferrovel::testsupport::waitFor([&] { return threadCount() == expected; }, bound);
}

std::shared_ptr<TlsOptions> acceptingAnyone(const TlsLocalIdentity& identity, std::shared_ptr<DispatchQueue> verifyQueue) {
    return TlsOptions::make(identity, [](const std::optional<KeyBytes>&) { return true; }, std::move(verifyQueue));
}

constexpr const char* probeVariable = "FERROVEL_NETWORK_EXIT_PROBE";

// Run by the test below in a child process: starts TLS handshakes and returns while they are in flight.
TEST(NetworkRuntimeExitProbe, ReturnsWhileHandshakesAreInFlight) {
    if (!std::getenv(probeVariable))
        GTEST_SKIP() << "runs only as the child of NetworkRuntime.AProgramReturningMidHandshakeExitsCleanly";
    LiveDispatchQueueFactory queues{2};
    auto network = LiveNetwork::make({std::make_shared<InProcessServiceDirectory>(), nullptr, 2});
    auto verifyQueue = queues.makeQueue("app.ferrovel.tls.verify");
    auto queue = queues.makeQueue("probe");
    auto server = nettest::makeIdentity("server"), client = nettest::makeIdentity("client");
    auto listener = network->makeListener(NetworkParameters::tcp(acceptingAnyone(server, verifyQueue)), 0);
    auto accepted = std::make_shared<Recorder<std::shared_ptr<Connection>>>();
    listener->setNewConnectionHandler([accepted, queue](std::shared_ptr<Connection> c) {
        c->start(queue);
        accepted->add(c);
    });
    listener->start(queue);
    std::vector<std::shared_ptr<Connection>> dialed;
    for (int i = 0; i < 6; ++i) {
        dialed.push_back(network->makeConnection(NetworkEndpoint::hostPort("127.0.0.1", *listener->port()),
                                                 NetworkParameters::tcp(acceptingAnyone(client, verifyQueue))));
        dialed.back()->start(queue);
    }
    // The first peer is in: the others are somewhere in their handshakes when this returns.
    EXPECT_TRUE(accepted->waitForCount(1));
}

TEST(NetworkRuntime, AProgramReturningMidHandshakeExitsCleanly) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ProcessOptions options;
    options.environment[probeVariable] = "1";
    options.timeout = 20s;
    std::atomic<int> next{0}, clean{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w)
        workers.emplace_back([&] {
            while (next.fetch_add(1) < 200) {
                auto result = runProcess({self, "--gtest_filter=NetworkRuntimeExitProbe.*"}, options);
                if (result.succeeded()) {
                    ++clean;
                    continue;
                }
                std::lock_guard lock(mutex);
                failures.push_back(result.signal ? "signal " + std::to_string(*result.signal)
                                                 : result.timedOut ? std::string("timed out")
                                                                   : result.error + result.standardError);
            }
        });
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(clean.load(), 200) << (failures.empty() ? "" : failures.front());
}

TEST(NetworkRuntime, ItsThreadsEndWhenTheNetworkAndEveryObjectItMadeAreGone) {
    LiveDispatchQueueFactory queues{1};
    auto queue = queues.makeQueue("runtime");
    size_t before = threadCount();
    auto network = LiveNetwork::make({std::make_shared<InProcessServiceDirectory>(), nullptr, 2});
    EXPECT_EQ(threadCount(), before + 2);
    auto listener = network->makeListener(NetworkParameters::tcp(nullptr), 0);
    auto connection = network->makeConnection(NetworkEndpoint::hostPort("127.0.0.1", *listener->port()),
                                              NetworkParameters::tcp(nullptr));
    auto states = std::make_shared<Recorder<ConnectionState>>();
    connection->setStateUpdateHandler([states](const ConnectionState& s) { states->add(s); });
    connection->start(queue);
    // A receive left outstanding: letting go of the connection must end it, not wait for it.
    connection->receive(1, 1, [](NetworkBytes, bool, std::error_code) {});
    ASSERT_TRUE(states->waitFor([](const std::vector<ConnectionState>& all) {
        return !all.empty() && all.back().kind == ConnectionState::Kind::ready;
    }));
    network.reset();
    listener.reset();
    // (Resolving may have started a helper thread of the context; it goes with the context.)
    EXPECT_GE(threadCount(), before + 2) << "the connection still holds the runtime";
    connection.reset();
    EXPECT_TRUE(threadCountBecomes(before));
}

// A dial that found nobody keeps trying on a timer of its own; cancelling it while it waits ends that
// timer and any socket of an attempt, so the runtime has nothing left to finish when the last holder
// lets go: its threads end at once, not after the grace it gives unfinished work.
TEST(NetworkRuntime, ADialCancelledWhileItWaitsLeavesNothingRunning) {
    LiveDispatchQueueFactory queues{1};
    auto queue = queues.makeQueue("runtime");
    nettest::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const size_t threadsBefore = threadCount();
    const size_t descriptorsBefore = openDescriptorCount();
    const size_t stoppedBefore = detail::NetworkRuntime::stoppedUnfinishedCount();
    auto network = LiveNetwork::make({std::make_shared<InProcessServiceDirectory>(), nullptr, 1});
    auto connection = network->makeConnection(NetworkEndpoint::hostPort("127.0.0.1", refusing.port()),
                                              NetworkParameters::tcp(nullptr));
    auto states = std::make_shared<Recorder<ConnectionState>>();
    connection->setStateUpdateHandler([states](const ConnectionState& s) { states->add(s); });
    connection->start(queue);
    ASSERT_TRUE(states->waitFor([](const std::vector<ConnectionState>& all) {
        return !all.empty() && all.back().kind == ConnectionState::Kind::waiting;
    }));
    connection->cancel();
    ASSERT_TRUE(states->waitFor([](const std::vector<ConnectionState>& all) {
        return !all.empty() && all.back().kind == ConnectionState::Kind::cancelled;
    }));
    network.reset();
    connection.reset();
    // A retry timer still armed would hold the runtime for the whole of its grace, and then be
    // stopped: counted, so a slow machine cannot pass for a fault, nor hide one.
    EXPECT_TRUE(threadCountBecomes(threadsBefore, 10s));
    EXPECT_EQ(detail::NetworkRuntime::stoppedUnfinishedCount(), stoppedBefore)
        << "the runtime had to stop work left running after the cancel";
    // Whoever let go last (the queue delivering the cancelled state, say) destroys the context just
    // after its thread is joined: its descriptors close a moment after the thread has gone.
    EXPECT_TRUE(ferrovel::testsupport::waitFor([&] { return openDescriptorCount() == descriptorsBefore; }, 1s))
        << "a socket or the context outlived the connection: " << openDescriptorCount() << " descriptors, "
        << descriptorsBefore << " before";
}

TEST(NetworkRuntime, ReleasedInsideOneOfItsOwnHandlersItsThreadIsJoinedByTheReaper) {
    const size_t joinedBefore = detail::ThreadReaper::process().joinedCount();
    auto owner =
        std::make_shared<std::shared_ptr<detail::NetworkRuntime>>(detail::NetworkRuntime::make(1, 0, 0));
    auto released = std::make_shared<std::atomic<bool>>(false);
    asio::post((*owner)->io(), [owner, released] {
        owner->reset();  // the runtime's last owner lets go on the runtime's own thread
        *released = true;
    });
    owner.reset();
    EXPECT_TRUE(ferrovel::testsupport::waitFor(
        [&] { return *released && detail::ThreadReaper::process().joinedCount() > joinedBefore; }));
    EXPECT_TRUE(released->load());
    EXPECT_GT(detail::ThreadReaper::process().joinedCount(), joinedBefore) << "nothing joined the runtime's thread";
}

TEST(NetworkRuntime, LettingGoOfAConnectionClosesIt) {
    LiveDispatchQueueFactory queues{1};
    auto queue = queues.makeQueue("runtime");
    auto network = LiveNetwork::make({std::make_shared<InProcessServiceDirectory>(), nullptr, 1});
    auto listener = network->makeListener(NetworkParameters::tcp(nullptr), 0);
    auto accepted = std::make_shared<Recorder<std::shared_ptr<Connection>>>();
    listener->setNewConnectionHandler([accepted, queue](std::shared_ptr<Connection> c) {
        c->start(queue);
        accepted->add(c);
    });
    listener->start(queue);
    auto dialed = network->makeConnection(NetworkEndpoint::hostPort("127.0.0.1", *listener->port()),
                                          NetworkParameters::tcp(nullptr));
    dialed->start(queue);
    ASSERT_TRUE(accepted->waitForCount(1));
    auto ends = std::make_shared<Recorder<bool>>();
    accepted->values()[0]->receive(1, 1, [ends](NetworkBytes, bool complete, std::error_code error) {
        ends->add(complete || error);
    });
    dialed.reset();
    ASSERT_TRUE(ends->waitForCount(1));
    EXPECT_TRUE(ends->values()[0]);
    listener->cancel();
    accepted->values()[0]->cancel();
}

// The IDs of this process's threads named `name`.
std::set<pid_t> threadsNamed(const std::string& name) {
    std::set<pid_t> found;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm = ferrovel::testsupport::fileTextOrEmpty((task.path() / "comm").string());
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (comm == name)
            found.insert(static_cast<pid_t>(std::stoi(task.path().filename().string())));
    }
    return found;
}

TEST(LiveNetwork, ItsThreadsTakeTheSchedulerTurnsTheyAreGiven) {
    std::optional<uint64_t> systems;
    std::error_code asked;
    // Read and asked on a thread of its own: the test's thread keeps the system's turns.
    std::thread([&] {
        systems = schedulerSliceOf(0);
        asked = requestSchedulerSlice(shortestSchedulerSliceNanos);
    }).join();
    if (!systems || asked)
        GTEST_SKIP() << "this kernel has no turn length a thread can ask for";
    ASSERT_NE(*systems, shortestSchedulerSliceNanos) << "the system's turns are already the shortest";
    struct Case {
        uint64_t asked;
        uint64_t expected;
    };
    // Left to the system, the default, one within the kernel's bounds, and two clamped to them.
    const Case cases[] = {
        {0, *systems},
        {LiveNetwork::Options{}.ioThreadSliceNanos, shortestSchedulerSliceNanos},
        {250'000, 250'000},
        {1, shortestSchedulerSliceNanos},
        {uint64_t{1} << 40, longestSchedulerSliceNanos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const auto before = threadsNamed("ferrovel.net");
        LiveNetwork::Options options{std::make_shared<InProcessServiceDirectory>(), nullptr, 2};
        options.ioThreadSliceNanos = c.asked;
        auto network = LiveNetwork::make(options);
        std::set<pid_t> made;
        // Each thread asks as it starts.
        const bool bothAsked = ferrovel::testsupport::waitFor([&] {
            made.clear();
            for (pid_t tid : threadsNamed("ferrovel.net"))
                if (!before.count(tid) && schedulerSliceOf(tid) == c.expected)
                    made.insert(tid);
            return made.size() == 2;
        });
        EXPECT_TRUE(bothAsked) << made.size() << " of the network's 2 threads have the turns asked";
        EXPECT_EQ(schedulerSliceOf(0), systems) << "the thread that made the network changed its own turns";
    }
}

TEST(LiveNetwork, DiscoversThroughAvahiUnlessGivenADirectory) {
    auto live = LiveNetwork::make();
    EXPECT_NE(dynamic_cast<AvahiServiceDirectory*>(live->directory().get()), nullptr);
    auto directory = std::make_shared<InProcessServiceDirectory>();
    EXPECT_EQ(LiveNetwork::make({directory, nullptr, 1})->directory(), directory);
}

}  // namespace
