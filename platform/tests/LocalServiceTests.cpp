// The local service over real Unix sockets in scratch folders: one frame each way, the caller's
// kernel credentials, what a broken or hostile caller gets, the connection limit and deadline, and
// the client's checks of the service before it writes anything.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dispatch/LiveDispatch.h"
#include "platform/XPC/LocalServiceClient.h"
#include "platform/XPC/LocalServiceListener.h"
#include "platform/XPC/PeerCredentials.h"
#include "testsupport/LocalSocketProbe.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/ThrowawayUser.h"
#include "testsupport/Wait.h"

namespace ferrovel::platform {
namespace {

using namespace std::chrono_literals;
using ferrovel::testsupport::waitFor;
using testsupport::LocalSocketProbe;

std::vector<uint8_t> serviceBytes(const std::string& text) {
    return {text.begin(), text.end()};
}
std::string textOf(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A listener in a scratch folder that answers "re:" and the request, counting what it was asked.
struct EchoService {
    testsupport::TemporaryFolder folder{"local-service"};
    std::filesystem::path socket = folder.path() / "service.sock";
    LiveDispatchQueueFactory queues{10};
    std::unique_ptr<LocalServiceListener> listener;
    std::atomic<bool> accepting{true};
    std::atomic<int> accepted{0}, performed{0};
    std::mutex mutex;
    std::optional<PeerCredentials> lastPeer;

    explicit EchoService(LocalServiceListener::Limits limits = {},
                         std::function<bool(const PeerCredentials&)> admits = nullptr) {
        ::chmod(folder.path().c_str(), 0755);
        listener = LocalServiceListener::bind(socket, 0666);
        listener->start(queues, "test.local-service.",
                        {[this](const PeerCredentials& peer) {
                             ++accepted;
                             std::lock_guard guard(mutex);
                             lastPeer = peer;
                             return accepting.load();
                         },
                         [this](std::span<const uint8_t> request, const PeerCredentials&) {
                             ++performed;
                             // A long request is answered with its length.
                             if (request.size() > 64)
                                 return serviceBytes("re:" + std::to_string(request.size()));
                             std::vector<uint8_t> reply = serviceBytes("re:");
                             reply.insert(reply.end(), request.begin(), request.end());
                             return reply;
                         },
                         std::move(admits)},
                        limits);
    }
    ~EchoService() {
        if (listener)
            listener->stop();
        queues.shutDown();
    }
    LocalServiceClient client() const { return LocalServiceClient(socket, ::geteuid()); }
    std::vector<uint8_t> call(const std::string& request, std::chrono::milliseconds bound = 5s) const {
        return client().call(serviceBytes(request), std::chrono::steady_clock::now() + bound);
    }
};

TEST(LocalService, OneRequestGetsOneReplyAndTheServiceKnowsTheCallersCredentials) {
    EchoService service;
    struct stat info {};
    ASSERT_EQ(::stat(service.socket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    EXPECT_EQ(textOf(service.call("status")), "re:status");
    EXPECT_EQ(textOf(service.call("")), "re:");
    {
        std::lock_guard guard(service.mutex);
        ASSERT_TRUE(service.lastPeer);
        EXPECT_EQ(service.lastPeer->pid, ::getpid());
        EXPECT_EQ(service.lastPeer->uid, ::geteuid());
        EXPECT_EQ(service.lastPeer->gid, ::getegid());
    }
    // The largest request a caller may send is served whole.
    const std::string largest(1'048'576, 'a');
    EXPECT_EQ(textOf(service.call(largest)), "re:1048576");
    EXPECT_EQ(service.performed, 3);
    // The socket file goes with the listener.
    const auto path = service.socket;
    service.listener->stop();
    service.listener.reset();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST(LocalService, RefusedBrokenAndOversizedRequestsAreClosedUnansweredAndTheServiceGoesOn) {
    EchoService service;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool halfClose;  // the caller stops writing after the bytes
        bool refuse;
    };
    std::vector<uint8_t> torn = {0, 0, 0, 10, 'a', 'b', 'c'};
    std::vector<uint8_t> hugeLength = {0xFF, 0xFF, 0xFF, 0xFF, '{'};
    std::vector<uint8_t> justOver = {0x00, 0x10, 0x00, 0x01};
    const Case cases[] = {
        {"a caller the service refuses", LocalSocketProbe::frame("status"), false, true},
        {"a length prefix of 0xFFFFFFFF", hugeLength, false, false},
        {"one byte over the limit announced", justOver, false, false},
        {"2 MiB of garbage", std::vector<uint8_t>(2 * 1'048'576, 'x'), false, false},
        {"a torn frame", torn, true, false},
        {"a torn header", {0, 0}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service.accepting = !c.refuse;
        const int performedBefore = service.performed;
        LocalSocketProbe probe(service.socket);
        ASSERT_TRUE(probe.connected());
        (void)probe.send(c.bytes);  // the service may cut a long one short
        if (c.halfClose)
            probe.shutdownWrite();
        const auto ending = probe.readToEnd(5s);
        EXPECT_TRUE(ending.closed);
        EXPECT_TRUE(ending.bytes.empty());
        EXPECT_EQ(service.performed, performedBefore);
        service.accepting = true;
        EXPECT_EQ(textOf(service.call("next")), "re:next");
    }
}

TEST(LocalService, TheNinthConnectionIsClosedAtOnceAndSilentOnesAtTheirDeadline) {
    LocalServiceListener::Limits limits;
    limits.deadline = 3s;
    EchoService service(limits);
    std::vector<LocalSocketProbe> silent;
    const auto opened = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
        silent.emplace_back(service.socket);
        ASSERT_TRUE(silent.back().connected());
    }
    // All eight are being served: each has been asked about and now waits for its request.
    ASSERT_TRUE(waitFor([&] { return service.accepted == 8; }));
    EXPECT_EQ(service.listener->activeConnections(), 8u);
    LocalSocketProbe ninth(service.socket);
    ASSERT_TRUE(ninth.connected());
    const auto refused = ninth.readToEnd(10s);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(service.accepted, 8);
    for (auto& probe : silent) {
        const auto ending = probe.readToEnd(20s);
        EXPECT_TRUE(ending.closed);
        EXPECT_TRUE(ending.bytes.empty());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - opened, limits.deadline);
    EXPECT_EQ(service.performed, 0);
    // Room again once they went.
    ASSERT_TRUE(waitFor([&] { return service.listener->activeConnections() == 0; }));
    EXPECT_EQ(textOf(service.call("again")), "re:again");
}

// Another user's processes connecting and closing in a loop, as fast as they can: judged before they
// take a slot, they leave the user the service serves every one of its requests (before: 3 of 100).
TEST(LocalService, AnotherUsersFloodLeavesTheServedUserEveryRequest) {
    std::string whyNot;
    const auto other = testsupport::ThrowawayUser::make(whyNot);
    if (!other)
        GTEST_SKIP() << "needs a second user: " << whyNot;
    const uid_t served = ::geteuid();
    EchoService service({}, [served](const PeerCredentials& peer) { return peer.uid == served; });
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, service.socket.c_str(), sizeof address.sun_path - 1);
    int running[2];
    ASSERT_EQ(::pipe2(running, O_CLOEXEC), 0);
    std::vector<pid_t> flooders;
    for (int i = 0; i < 4; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Only calls that are safe after fork in a threaded process.
            ::close(running[1]);
            const gid_t group = other->gid();
            if (::setgroups(1, &group) != 0 || ::setgid(other->gid()) != 0 || ::setuid(other->uid()) != 0)
                ::_exit(2);
            // After the change of user, which clears it; a parent already gone ends the child too.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() == 1)
                ::_exit(3);
            for (;;) {
                for (int k = 0; k < 256; ++k) {
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    if (fd >= 0) {
                        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
                        ::close(fd);
                    }
                }
                pollfd parent{running[0], POLLIN, 0};
                if (::poll(&parent, 1, 0) != 0)
                    ::_exit(0);
            }
        }
        flooders.push_back(pid);
    }
    ::close(running[0]);
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        try {
            answered +=
                textOf(service.call("status " + std::to_string(i))) == "re:status " + std::to_string(i);
        } catch (const LocalServiceError&) {
            // Closed unanswered or timed out: not answered.
        }
    }
    ::close(running[1]);
    for (pid_t pid : flooders) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a flooder could not become the user";
    }
    EXPECT_EQ(answered, 100);
    EXPECT_EQ(service.accepted, 100) << "the other user's connections never reached the service";
}

// One user's connections hold at most their share of the slots; another user's still get one.
TEST(LocalService, OneUsersConnectionsStopAtItsShareOfTheSlots) {
    LocalServiceListener::Limits limits;
    limits.maxConnectionsPerUID = 2;
    EchoService service(limits);
    std::vector<LocalSocketProbe> silent;
    for (int i = 0; i < 2; ++i)
        silent.emplace_back(service.socket);
    ASSERT_TRUE(waitFor([&] { return service.accepted == 2; }));
    LocalSocketProbe third(service.socket);
    ASSERT_TRUE(third.connected());
    EXPECT_TRUE(third.readToEnd(10s).closed);
    EXPECT_EQ(service.accepted, 2);
    silent.clear();
    ASSERT_TRUE(waitFor([&] { return service.listener->activeConnections() == 0; }));
    EXPECT_EQ(textOf(service.call("again")), "re:again");
}

TEST(LocalService, StoppingCutsTheOpenConnectionsShortAndWaitsForTheirWork) {
    EchoService service;
    LocalSocketProbe first(service.socket), second(service.socket);
    ASSERT_TRUE(waitFor([&] { return service.listener->activeConnections() == 2; }));
    const auto began = std::chrono::steady_clock::now();
    service.listener->stop();
    service.listener->stop();
    // Well before the 10 s a silent caller would otherwise be given.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(service.listener->activeConnections(), 0u);
    EXPECT_TRUE(first.readToEnd(5s).closed);
    EXPECT_TRUE(second.readToEnd(5s).closed);

    // Queues whose pool has stopped never run a connection's work: it is closed, and stop returns.
    EchoService orphaned;
    orphaned.queues.shutDown();
    LocalSocketProbe late(orphaned.socket);
    ASSERT_TRUE(late.connected());
    EXPECT_TRUE(late.readToEnd(5s).closed);
    orphaned.listener->stop();
    EXPECT_EQ(orphaned.listener->activeConnections(), 0u);
    EXPECT_EQ(orphaned.accepted, 0);
}

// Callers not yet accepted wait in a queue as short as the service's own slots allow, whether the
// socket was bound here or handed over listening with the system's longest queue: a flood that fills
// it makes a caller wait behind a handful of refusals, not thousands.
TEST(LocalService, CallersWaitToBeAcceptedInAShortQueue) {
    testsupport::TemporaryFolder folder("local-service-queue");
    // A connection closed before it was accepted still waits in the queue, as a flood's do.
    const auto queued = [](const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        size_t waiting = 0;
        for (; waiting <= 4096; ++waiting) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            const int error = errno;
            ::close(fd);
            if (connected != 0) {
                EXPECT_EQ(error, EAGAIN) << std::strerror(error);
                break;
            }
        }
        return waiting;
    };
    const auto bound = folder.path() / "bound.sock";
    auto listener = LocalServiceListener::bind(bound, 0600);
    const size_t boundQueue = queued(bound);
    EXPECT_GE(boundQueue, 8u);
    EXPECT_LE(boundQueue, 32u);

    const auto handed = folder.path() / "handed.sock";
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, handed.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(socket, SOMAXCONN), 0);
    auto adopted = LocalServiceListener::adopt(socket);
    EXPECT_EQ(queued(handed), boundQueue);
}

TEST(LocalService, OnlyAListeningUnixStreamSocketIsTakenOverAndOnlyOneHandedToThisProcess) {
    const int datagram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_THROW(LocalServiceListener::adopt(datagram), std::system_error);
    ::close(datagram);
    const int unbound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_THROW(LocalServiceListener::adopt(unbound), std::system_error);
    ::close(unbound);
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    EXPECT_THROW(LocalServiceListener::adopt(pipeEnds[0]), std::system_error);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);

    struct Case {
        const char* what;
        std::optional<std::string> pid, fds;
    };
    const Case cases[] = {
        {"nothing handed over", std::nullopt, std::nullopt},
        {"another process's socket", std::to_string(::getpid() + 1), "1"},
        {"two sockets", std::to_string(::getpid()), "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ScopedEnv pid("LISTEN_PID", c.pid), fds("LISTEN_FDS", c.fds);
        std::string whyNot;
        EXPECT_EQ(LocalServiceListener::activationSocket(whyNot), std::nullopt);
        EXPECT_FALSE(whyNot.empty());
        EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    }
    // A file that is not a socket is never replaced by one.
    testsupport::TemporaryFolder folder("local-service-file");
    const auto path = folder.path() / "service.sock";
    { std::ofstream(path) << "keep"; }
    EXPECT_THROW(LocalServiceListener::bind(path, 0666), std::system_error);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(LocalServiceClient, WritesOnlyToTheExpectedServiceAndGivesUpAtTheDeadline) {
    constexpr uid_t otherUID = 65534;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(EchoService&)> arrange;
        uid_t expected;
        LocalServiceError::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {"the service and its folder are another user's than expected", false, [](EchoService&) {},
         ::geteuid() + 1, LocalServiceError::Kind::untrusted, ", not to uid"},
        {"others may write to its folder", false,
         [](EchoService& s) { ::chmod(s.folder.path().c_str(), 0777); }, ::geteuid(),
         LocalServiceError::Kind::untrusted, "is writable by others"},
        {"its folder belongs to another user", true,
         [](EchoService& s) { (void)!::chown(s.folder.path().c_str(), otherUID, otherUID); }, ::geteuid(),
         LocalServiceError::Kind::untrusted, "belongs to uid 65534"},
        {"nothing listens", false, [](EchoService& s) { s.listener.reset(); }, ::geteuid(),
         LocalServiceError::Kind::unreachable, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root)
            continue;
        EchoService service;
        c.arrange(service);
        try {
            (void)LocalServiceClient(service.socket, c.expected)
                .call(serviceBytes("status"), std::chrono::steady_clock::now() + 5s);
            ADD_FAILURE() << "the call went through";
        } catch (const LocalServiceError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
        }
        EXPECT_EQ(service.performed, 0);
    }

    // A socket whose listener the kernel records as another user, in a folder of this one's.
    if (root) {
        testsupport::TemporaryFolder folder("local-service-other");
        ::chmod(folder.path().c_str(), 0755);
        testsupport::ListenerOfAnotherUser other;
        ASSERT_TRUE(other.start(folder.path() / "service.sock", otherUID));
        try {
            (void)LocalServiceClient(folder.path() / "service.sock", 0)
                .call(serviceBytes("status"), std::chrono::steady_clock::now() + 5s);
            ADD_FAILURE() << "the call went through";
        } catch (const LocalServiceError& error) {
            EXPECT_EQ(error.kind(), LocalServiceError::Kind::untrusted);
            EXPECT_NE(std::string(error.what()).find("runs as uid 65534"), std::string::npos) << error.what();
        }
    }

    // A service that never answers: the call ends at its deadline, not before.
    testsupport::TemporaryFolder folder("local-service-silent");
    testsupport::SilentListeningSocket silent(folder.path() / "service.sock");
    const auto began = std::chrono::steady_clock::now();
    try {
        (void)LocalServiceClient(folder.path() / "service.sock", ::geteuid())
            .call(serviceBytes("status"), began + 1500ms);
        ADD_FAILURE() << "the call went through";
    } catch (const LocalServiceError& error) {
        EXPECT_EQ(error.kind(), LocalServiceError::Kind::timedOut) << error.what();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);
}

}  // namespace
}  // namespace ferrovel::platform
