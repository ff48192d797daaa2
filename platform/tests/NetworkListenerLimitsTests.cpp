// What a host on the network can make a live listener do before anyone paired with it: hold handshakes
// open, or run it out of descriptors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "NetworkTestSupport.h"
#include "platform/Log/Logger.h"
#include "platform/Network/Network.h"
#include "platform/Network/NetworkIo.h"
#include "testsupport/LineProcess.h"
#include "testsupport/ThrowawayUser.h"

using namespace ferrovel::platform;
using nettest::Recorder;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A plain socket from `source` (a loopback address) connected to 127.0.0.1:port; -1 on failure.
int connectFrom(const std::string& source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct ListenerLimits : ::testing::Test {
    std::shared_ptr<LiveNetwork> network =
        LiveNetwork::make({std::make_shared<InProcessServiceDirectory>(), nullptr, 1});
    LiveDispatchQueueFactory queues{2};
    std::shared_ptr<DispatchQueue> verifyQueue = queues.makeQueue("app.ferrovel.tls.verify");
    std::shared_ptr<DispatchQueue> listenQueue = queues.makeQueue("listener");
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Recorder<std::shared_ptr<Connection>>> accepted =
        std::make_shared<Recorder<std::shared_ptr<Connection>>>();
    std::shared_ptr<Recorder<ConnectionState>> serverStates = std::make_shared<Recorder<ConnectionState>>();
    std::vector<int> sockets;

    std::shared_ptr<TlsOptions> anyPeer(const TlsLocalIdentity& self) {
        return TlsOptions::make(
            self, [](const std::optional<KeyBytes>&) { return true; }, verifyQueue);
    }

    void listen(NetworkParameters parameters) {
        listener = network->makeListener(parameters, 0);
        listener->setNewConnectionHandler(
            [accepted = accepted, states = serverStates, queue = listenQueue](std::shared_ptr<Connection> c) {
                c->setStateUpdateHandler([states](const ConnectionState& s) { states->add(s); });
                c->start(queue);
                accepted->add(c);
            });
        listener->start(listenQueue);
    }

    void TearDown() override {
        for (int fd : sockets)
            ::close(fd);
        if (listener)
            listener->cancel();
        for (auto& connection : accepted->values())
            connection->cancel();
    }
};

TEST_F(ListenerLimits, SilentHostsAreCappedInAllAndPerAddressThenClosedAtTheDeadlineAndAcceptsGoOn) {
    auto server = nettest::makeIdentity("server");
    auto parameters = NetworkParameters::tcp(anyPeer(server));
    const auto deadline = 3000ms;
    parameters.acceptLimits.handshakeDeadlineMs = static_cast<uint32_t>(deadline.count());
    // Silent ones are closed at the handshake deadline here, not earlier.
    parameters.acceptLimits.silentDeadlineMs = parameters.acceptLimits.handshakeDeadlineMs;
    LogCapture log;
    listen(parameters);
    const uint16_t port = *listener->port();

    // 300 connections that never say a word: ten from each of 30 loopback addresses.
    auto started = Clock::now();
    std::vector<std::string> sourceOf;
    for (int host = 1; host <= 30; ++host) {
        std::string source = "127.0.1." + std::to_string(host);
        for (int i = 0; i < 10; ++i) {
            int fd = connectFrom(source, port);
            ASSERT_GE(fd, 0) << source;
            sockets.push_back(fd);
            sourceOf.push_back(source);
        }
    }

    // Every one is closed by the listener: those past their address's cap at once, the oldest of the
    // admitted ones as newer ones need their slots, the 64 newest at the deadline.
    std::vector<std::optional<Clock::duration>> closedAfter(sockets.size());
    auto bound = Clock::now() + deadline + 10s;
    while (Clock::now() < bound &&
           std::any_of(closedAfter.begin(), closedAfter.end(), [](const auto& t) { return !t; })) {
        std::vector<pollfd> open;
        std::vector<size_t> index;
        for (size_t i = 0; i < sockets.size(); ++i)
            if (!closedAfter[i]) {
                open.push_back({sockets[i], POLLIN, 0});
                index.push_back(i);
            }
        ASSERT_GE(::poll(open.data(), open.size(), 100), 0);
        for (size_t k = 0; k < open.size(); ++k) {
            if (open[k].revents == 0)
                continue;
            char byte;
            if (::recv(open[k].fd, &byte, 1, MSG_DONTWAIT) <= 0)
                closedAfter[index[k]] = Clock::now() - started;
        }
    }
    size_t early = 0;
    for (size_t i = 0; i < sockets.size(); ++i) {
        ASSERT_TRUE(closedAfter[i]) << "socket " << i << " from " << sourceOf[i] << " was never closed";
        if (*closedAfter[i] < deadline)
            ++early;
    }
    EXPECT_EQ(early, 300u - 64u);

    // Both kinds of refusal leave a line on the listening side, a line per ten seconds at most.
    const auto windows = static_cast<size_t>((Clock::now() - started) / 10s) + 1;
    for (const char* kind : {"before its handshake: 8 handshakes from that address are unfinished",
                             "to make room: 64 unfinished in all"}) {
        SCOPED_TRACE(kind);
        const auto lines = log.lines();
        const auto count = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(kind) != std::string::npos;
        });
        EXPECT_GE(count, 1);
        EXPECT_LE(static_cast<size_t>(count), windows);
    }

    // The owner saw the 8 admitted from each address, and 64 of them lasted to fail at the deadline.
    auto handed = accepted->values();
    EXPECT_EQ(handed.size(), 30u * 8u);
    std::map<std::string, size_t> perSource;
    for (const auto& c : handed)
        if (auto remote = c->remoteEndpoint())
            ++perSource[remote->host];
    for (const auto& [source, count] : perSource)
        EXPECT_LE(count, 8u) << source;
    ASSERT_TRUE(serverStates->waitFor([](const std::vector<ConnectionState>& all) {
        return std::count_if(all.begin(), all.end(), [](const ConnectionState& s) {
                   return s.kind == ConnectionState::Kind::failed && s.error == std::errc::timed_out;
               }) == 64;
    }));

    // Once they are gone a real peer still gets through.
    auto client = network->makeConnection(NetworkEndpoint::hostPort("127.0.0.1", port),
                                          NetworkParameters::tcp(anyPeer(nettest::makeIdentity("client"))));
    auto clientStates = std::make_shared<Recorder<ConnectionState>>();
    client->setStateUpdateHandler([clientStates](const ConnectionState& s) { clientStates->add(s); });
    client->start(queues.makeQueue("client"));
    EXPECT_TRUE(clientStates->waitFor([](const std::vector<ConnectionState>& all) {
        return std::any_of(all.begin(), all.end(),
                           [](const ConnectionState& s) { return s.kind == ConnectionState::Kind::ready; });
    }));
    client->cancel();
}

TEST_F(ListenerLimits, OutOfDescriptorsTheListenerWaitsInsteadOfSpinningAndAcceptsAgainAfter) {
    listen(NetworkParameters::tcp(nullptr));
    const uint16_t port = *listener->port();
    // The client sockets exist before the limit drops; only the listener's accepts then run out.
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};

    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : sockets)
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);

    // Over five seconds of failing accepts the process stays close to idle.
    double before = processCpuSeconds();
    std::this_thread::sleep_for(5s);
    double used = processCpuSeconds() - before;
    EXPECT_LT(used, 1.0) << "CPU seconds over a 5 s window with no descriptors left";
    // Another thread of this process may free a descriptor meanwhile and let one accept through; the
    // others still failed throughout the window.
    EXPECT_LT(accepted->size(), sockets.size());

    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(accepted->waitForCount(sockets.size()));
}

// A dialer whose connection the listener closes at its per-address cap, before the TLS handshake
// started, says so in its log: one line for many such dials (at most one every ten seconds), the
// connection failed rather than ready.
TEST_F(ListenerLimits, ADialerClosedAtTheListenersCapSaysSoOnce) {
    auto server = nettest::makeIdentity("server");
    auto client = nettest::makeIdentity("client");
    auto parameters = NetworkParameters::tcp(anyPeer(server));
    parameters.localHost = "127.0.0.1";
    parameters.acceptLimits.maxUnfinishedPerAddress = 1;
    parameters.acceptLimits.handshakeDeadlineMs = 60'000;
    parameters.acceptLimits.silentDeadlineMs = 60'000;
    listen(parameters);
    const uint16_t port = *listener->port();
    // A silent connection from 127.0.0.1 holds that address's one slot.
    const int silent = connectFrom("127.0.0.1", port);
    ASSERT_GE(silent, 0);
    sockets.push_back(silent);
    ASSERT_TRUE(accepted->waitForCount(1));

    LogCapture log;
    auto dialQueue = queues.makeQueue("dialer");
    const int dials = 5;
    for (int i = 0; i < dials; ++i) {
        SCOPED_TRACE("dial " + std::to_string(i));
        auto states = std::make_shared<Recorder<ConnectionState>>();
        auto connection = network->makeConnection(NetworkEndpoint::hostPort("127.0.0.1", port),
                                                  NetworkParameters::tcp(anyPeer(client)));
        connection->setStateUpdateHandler([states](const ConnectionState& s) { states->add(s); });
        connection->start(dialQueue);
        EXPECT_TRUE(states->waitFor([](const std::vector<ConnectionState>& seen) {
            return !seen.empty() && (seen.back().kind == ConnectionState::Kind::failed ||
                                     seen.back().kind == ConnectionState::Kind::ready);
        }));
        EXPECT_EQ(states->values().back().kind, ConnectionState::Kind::failed);
        connection->cancel();
    }
    const auto lines = log.lines();
    const auto dialerLines = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("[app.ferrovel.network:dialer]") != std::string::npos &&
               line.find(
                   "closed the connection before answering its TLS handshake: a listener does so when too "
                   "many handshakes from this address or its network are unfinished (0 more since the last "
                   "line)") != std::string::npos;
    });
    EXPECT_EQ(dialerLines, 1) << ::testing::PrintToString(lines);
    EXPECT_TRUE(log.contains("before its handshake: 1 handshakes from that address are unfinished"));
    EXPECT_EQ(accepted->size(), 1u) << "no refused dial reached the owner";
}

// Another local user holds 8 silent connections from each of 10 source prefixes (127.0.1.0/24 ..
// 127.0.10.0/24 stand in for a LAN host's addresses) and opens a new one for each the listener closes.
// A paired Mac redialling meanwhile still gets its handshake through, every time.
TEST_F(ListenerLimits, SilentConnectionsFromManyPrefixesDoNotKeepAPeerFromItsHandshake) {
    std::string whyNot;
    const auto other = ferrovel::testsupport::ThrowawayUser::make(whyNot);
    if (!other) {
        std::printf("skipped: %s\n", whyNot.c_str());
        GTEST_SKIP() << whyNot;
    }
    auto server = nettest::makeIdentity("server");
    listen(NetworkParameters::tcp(anyPeer(server)));
    const uint16_t port = *listener->port();

    const std::string flood =
        "import select,socket,sys\n"
        "port=int(sys.argv[1])\n"
        "held={}\n"
        "def hold(src):\n"
        "    s=socket.socket()\n"
        "    try:\n"
        "        s.bind((src,0)); s.connect(('127.0.0.1',port)); s.setblocking(False); held[s]=src\n"
        "    except OSError:\n"
        "        s.close()\n"
        "sources=['127.0.%d.1'%p for p in range(1,11)]\n"
        "for src in sources:\n"
        "    for i in range(8): hold(src)\n"
        "print('holding %d'%len(held),flush=True)\n"
        "reopened=0\n"
        "while True:\n"
        "    ready,_,_=select.select(list(held)+[sys.stdin],[],[])\n"
        "    if sys.stdin in ready: break\n"
        "    for s in ready:\n"
        "        try: d=s.recv(1)\n"
        "        except OSError: d=b''\n"
        "        if not d:\n"
        "            src=held.pop(s); s.close(); hold(src); reopened+=1\n"
        "print('reopened %d'%reopened,flush=True)\n";
    auto attacker = ferrovel::testsupport::LineProcess::start(
        "/usr/bin/setpriv",
        {"setpriv", "--reuid=" + std::to_string(other->uid()), "--regid=" + std::to_string(other->gid()),
         "--clear-groups", "/usr/bin/python3", "-c", flood, std::to_string(port)},
        {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(attacker);
    ASSERT_TRUE(attacker->waitForLine([](const std::string& l) { return l == "holding 80"; }, 0))
        << attacker->tail();
    // Every slot is taken before the peer dials.
    ASSERT_TRUE(accepted->waitForCount(64));

    auto clientOptions = anyPeer(nettest::makeIdentity("client"));
    auto clientQueue = queues.makeQueue("client");
    Clock::duration slowest{};
    int failed = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto client = network->makeConnection(NetworkEndpoint::hostPort("127.0.0.1", port),
                                              NetworkParameters::tcp(clientOptions));
        auto states = std::make_shared<Recorder<ConnectionState>>();
        client->setStateUpdateHandler([states](const ConnectionState& s) { states->add(s); });
        const auto began = Clock::now();
        client->start(clientQueue);
        const bool settled = states->waitFor([](const std::vector<ConnectionState>& all) {
            return std::any_of(all.begin(), all.end(), [](const ConnectionState& s) {
                return s.kind == ConnectionState::Kind::ready || s.kind == ConnectionState::Kind::failed;
            });
        });
        const auto took = Clock::now() - began;
        const bool ready =
            settled && states->waitFor(
                           [](const std::vector<ConnectionState>& all) {
                               return std::any_of(all.begin(), all.end(), [](const ConnectionState& s) {
                                   return s.kind == ConnectionState::Kind::ready;
                               });
                           },
                           0ms);
        if (ready)
            slowest = std::max(slowest, took);
        else
            ++failed;
        client->cancel();
    }
    attacker->closeInput();
    const auto reopened =
        attacker->waitForLine([](const std::string& l) { return l.rfind("reopened", 0) == 0; }, 0);
    std::printf(
        "handshakes refused: %d of 20; slowest that got through: %lld ms; %s\n", failed,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
        reopened ? attacker->lines()[*reopened].c_str() : "no count from the flood");
    EXPECT_EQ(failed, 0);
}

TEST(ListenerSourceGroups, AnAddressIsCountedUnderItsSlash24OrSlash64) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.77", "192.0.2.0/24"},
        {"192.0.2.0", "192.0.2.0/24"},
        {"::ffff:198.51.100.9", "198.51.100.0/24"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"fe80::1", "fe80::/64"},
    };
    for (const auto& [address, group] : cases)
        EXPECT_EQ(ferrovel::platform::detail::sourceAddressGroup(asio::ip::make_address(address)), group)
            << address;
}

}  // namespace
