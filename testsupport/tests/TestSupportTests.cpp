#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/Condition.h"
#include "testsupport/LossyUdpRelay.h"
#include "testsupport/TcpRelay.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel::testsupport;
using namespace std::chrono_literals;

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A bound loopback socket of the given type, closed at the end of the scope.
struct Socket {
    int fd;
    explicit Socket(int type) : fd(::socket(AF_INET, type, 0)) {
        sockaddr_in local = loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        timeval bound{5, 0};  // a receive that gets nothing fails instead of hanging the test
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    ~Socket() { ::close(fd); }
    uint16_t port() const { return portOf(fd); }
};

// Reads exactly n bytes (or fewer when the stream ends or fails).
std::string readExactly(int fd, size_t n) {
    std::string out;
    char buffer[4096];
    while (out.size() < n) {
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

// A client joined through the relay to an accepted server socket.
struct RelayedStream {
    Socket server{SOCK_STREAM};
    TcpRelay relay;
    Socket client{SOCK_STREAM};
    int accepted = -1;
    RelayedStream() : relay((::listen(server.fd, 4), server.port())) {
        const sockaddr_in to = loopback(relay.port());
        if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
            accepted = ::accept(server.fd, nullptr, nullptr);
    }
    ~RelayedStream() {
        if (accepted >= 0)
            ::close(accepted);
    }
};

}  // namespace

TEST(Wait, AnswersAsSoonAsTheConditionHoldsAndGivesUpAtItsBound) {
    std::atomic<int> calls{0};
    EXPECT_TRUE(waitFor([&] { return ++calls >= 3; }));
    EXPECT_EQ(calls.load(), 3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitFor([] { return false; }, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Wait, WhileProgressingOutlastsTheBoundOnlyAsLongAsTheWorkMoves) {
    const auto start = std::chrono::steady_clock::now();
    auto steps = [&] { return static_cast<uint64_t>((std::chrono::steady_clock::now() - start) / 5ms); };
    // A step every 5 ms: done after about 200 ms, far past the 30 ms bound.
    EXPECT_TRUE(waitWhileProgressing([&] { return steps() >= 40; }, steps, 30ms));
    // Steps until 20 ms, then none: it gives up one bound after the last.
    const auto stalledFrom = std::chrono::steady_clock::now();
    auto stalled = [&] {
        const std::chrono::steady_clock::duration moving = std::chrono::steady_clock::now() - stalledFrom;
        return static_cast<uint64_t>(std::min<std::chrono::steady_clock::duration>(moving, 20ms) / 5ms);
    };
    EXPECT_FALSE(waitWhileProgressing([] { return false; }, stalled, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - stalledFrom, 50ms);
}

TEST(Condition, AWaiterSeesAChangeMadeOnAnotherThread) {
    Condition condition;
    int value = 0;
    std::thread writer([&] { condition.change([&] { value = 7; }); });
    EXPECT_TRUE(condition.waitFor([&] { return value == 7; }));
    writer.join();
    EXPECT_FALSE(condition.waitFor([&] { return value == 8; }, 20ms));
}

TEST(TemporaryFolder, IsPrivateWhileInScopeAndGoneWithEverythingInItAfter) {
    std::filesystem::path kept;
    {
        TemporaryFolder folder("ferrovel-support");
        kept = folder.path();
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(kept.filename().string().rfind("ferrovel-support-", 0), 0u);
        std::filesystem::create_directories(kept / "a" / "b");
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(ScopedEnv, SetsOrUnsetsForItsScopeAndRestoresWhatWasThere) {
    ::setenv("FERROVEL_SUPPORT_PROBE", "before", 1);
    {
        ScopedEnv set("FERROVEL_SUPPORT_PROBE", "during");
        EXPECT_STREQ(std::getenv("FERROVEL_SUPPORT_PROBE"), "during");
        {
            ScopedEnv unset("FERROVEL_SUPPORT_PROBE", std::nullopt);
            EXPECT_EQ(std::getenv("FERROVEL_SUPPORT_PROBE"), nullptr);
        }
        EXPECT_STREQ(std::getenv("FERROVEL_SUPPORT_PROBE"), "during");
    }
    EXPECT_STREQ(std::getenv("FERROVEL_SUPPORT_PROBE"), "before");
    ::unsetenv("FERROVEL_SUPPORT_PROBE");
}

TEST(LossyUdpRelay, FollowsItsScheduleForEveryDatagram) {
    Socket receiver(SOCK_DGRAM);
    // 0 forward, 1 drop, 2 duplicate, 3 held to the end, 4 forward.
    const LossyUdpRelay::Action plan[] = {LossyUdpRelay::Action::forward, LossyUdpRelay::Action::drop,
                                          LossyUdpRelay::Action::duplicate, LossyUdpRelay::Action::holdToEnd,
                                          LossyUdpRelay::Action::forward};
    LossyUdpRelay relay(receiver.port(), [&](size_t i) { return i < 5 ? plan[i] : LossyUdpRelay::Action::forward; });
    Socket sender(SOCK_DGRAM);
    const sockaddr_in to = loopback(relay.port());
    for (char c = '0'; c <= '4'; ++c) {
        ::sendto(sender.fd, &c, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // One at a time, so the schedule's index is the send order.
        ASSERT_TRUE(waitFor([&] { return relay.handled() == static_cast<size_t>(c - '0' + 1); }));
    }
    relay.releaseHeld();
    ASSERT_TRUE(waitFor([&] { return relay.heldReleased(); }));
    std::string arrived;
    for (int i = 0; i < 5; ++i) {
        char c = 0;
        if (::recv(receiver.fd, &c, 1, 0) == 1)
            arrived.push_back(c);
    }
    EXPECT_EQ(arrived, "02243");
    EXPECT_EQ(relay.forwarded(), 5u);
}

TEST(TcpRelay, CarriesBothWaysAndStopsForwardingWhilePaused) {
    RelayedStream s;
    ASSERT_GE(s.accepted, 0);
    EXPECT_EQ(::send(s.client.fd, "ping", 4, 0), 4);
    EXPECT_EQ(readExactly(s.accepted, 4), "ping");
    EXPECT_EQ(::send(s.accepted, "pong!", 5, 0), 5);
    EXPECT_EQ(readExactly(s.client.fd, 5), "pong!");
    EXPECT_EQ(s.relay.acceptedCount(), 1u);
    ASSERT_TRUE(waitFor([&] { return s.relay.forwardedBytes() == 9; })) << "counted once written";

    s.relay.pause();
    const uint64_t before = s.relay.forwardedBytes();
    EXPECT_EQ(::send(s.client.fd, "held", 4, 0), 4);
    EXPECT_FALSE(waitFor([&] { return s.relay.forwardedBytes() > before; }, 100ms)) << "forwarded while paused";
    s.relay.resume();
    EXPECT_EQ(readExactly(s.accepted, 4), "held");
}

TEST(TcpRelay, SlowsToAPausePerChunk) {
    RelayedStream s;
    ASSERT_GE(s.accepted, 0);
    s.relay.setChunk(100, 5ms);
    const std::string payload(1000, 'x');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(::send(s.client.fd, payload.data(), payload.size(), 0), 1000);
    EXPECT_EQ(readExactly(s.accepted, 1000), payload);
    // Ten chunks, with a pause after each of the first nine at least.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
}

TEST(TcpRelay, AHoldPassesTheNextConnectionAndHoldsLaterOnesUntilReleased) {
    Socket server{SOCK_STREAM};
    ASSERT_EQ(::listen(server.fd, 4), 0);
    TcpRelay relay(server.port());
    relay.holdAfterNext();
    const sockaddr_in to = loopback(relay.port());
    Socket first{SOCK_STREAM}, second{SOCK_STREAM};
    ASSERT_EQ(::connect(first.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const int firstAccepted = ::accept(server.fd, nullptr, nullptr);
    ASSERT_GE(firstAccepted, 0);
    ASSERT_TRUE(waitFor([&] { return relay.acceptedCount() == 1; }));
    ASSERT_EQ(::connect(second.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const int secondAccepted = ::accept(server.fd, nullptr, nullptr);
    ASSERT_GE(secondAccepted, 0);

    EXPECT_EQ(::send(second.fd, "late", 4, 0), 4);
    EXPECT_EQ(::send(first.fd, "lead", 4, 0), 4);
    EXPECT_EQ(readExactly(firstAccepted, 4), "lead");
    EXPECT_FALSE(waitFor([&] { return relay.forwardedBytes() > 4; }, 100ms)) << "the held one forwarded";
    relay.releaseHeld();
    EXPECT_EQ(readExactly(secondAccepted, 4), "late");

    // Released: a connection accepted later forwards at once.
    Socket third{SOCK_STREAM};
    ASSERT_EQ(::connect(third.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const int thirdAccepted = ::accept(server.fd, nullptr, nullptr);
    ASSERT_GE(thirdAccepted, 0);
    EXPECT_EQ(::send(third.fd, "free", 4, 0), 4);
    EXPECT_EQ(readExactly(thirdAccepted, 4), "free");
    for (int fd : {firstAccepted, secondAccepted, thirdAccepted})
        ::close(fd);
}

TEST(TcpRelay, AnUpstreamHoldPassesTheFirstReadsAndRepliesThenHoldsTheDialerUntilReleased) {
    Socket server{SOCK_STREAM};
    ASSERT_EQ(::listen(server.fd, 4), 0);
    TcpRelay relay(server.port());
    relay.holdUpstreamOfNextAfter(1);
    const sockaddr_in to = loopback(relay.port());
    Socket first{SOCK_STREAM}, second{SOCK_STREAM};
    ASSERT_EQ(::connect(first.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const int firstAccepted = ::accept(server.fd, nullptr, nullptr);
    ASSERT_GE(firstAccepted, 0);
    EXPECT_EQ(::send(first.fd, "hello", 5, 0), 5);
    EXPECT_EQ(readExactly(firstAccepted, 5), "hello");
    EXPECT_EQ(::send(first.fd, "more", 4, 0), 4);
    EXPECT_EQ(::send(firstAccepted, "back", 4, 0), 4);
    EXPECT_EQ(readExactly(first.fd, 4), "back") << "the far end's replies still pass";
    EXPECT_FALSE(waitFor([&] { return relay.forwardedBytes() > 9; }, 100ms)) << "the dialer's bytes passed";

    // Only the next connection is held.
    ASSERT_EQ(::connect(second.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const int secondAccepted = ::accept(server.fd, nullptr, nullptr);
    ASSERT_GE(secondAccepted, 0);
    EXPECT_EQ(::send(second.fd, "one", 3, 0), 3);
    EXPECT_EQ(readExactly(secondAccepted, 3), "one");
    EXPECT_EQ(::send(second.fd, "two", 3, 0), 3);
    EXPECT_EQ(readExactly(secondAccepted, 3), "two");

    relay.releaseHeld();
    EXPECT_EQ(readExactly(firstAccepted, 4), "more");
    for (int fd : {firstAccepted, secondAccepted})
        ::close(fd);
}

TEST(TcpRelay, CuttingResetsBothEnds) {
    RelayedStream s;
    ASSERT_GE(s.accepted, 0);
    s.relay.cutAll();
    char byte = 0;
    EXPECT_LE(::recv(s.client.fd, &byte, 1, 0), 0) << "the client's stream ends";
    EXPECT_LE(::recv(s.accepted, &byte, 1, 0), 0) << "the server's stream ends";
}
