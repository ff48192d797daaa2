// The daemon's service: whom it serves, how one request is answered (an undecodable one, an update
// that replaced the program, an authenticated restart for another account), and the application's
// client against services of the test's own on real sockets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelPreLogin/Daemon/PreLoginBinaryIdentity.h"
#include "FerrovelPreLogin/Daemon/PreLoginDaemonCore.h"
#include "FerrovelPreLogin/Service/PreLoginDaemonClient.h"
#include "FerrovelPreLogin/Service/PreLoginDaemonListenerDelegate.h"
#include "PreLoginTestSupport.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/XPC/LocalServiceListener.h"
#include "testsupport/LocalSocketProbe.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace preloginTest;

// The delegate over a scratch root's core (the disk is not encrypted there, so a restart needs no
// unlock), a console user and an account table the test sets, and a log the test reads.
struct ServiceFixture {
    // Members are built in this order and destroyed in reverse: the logger needs the log folder,
    // the program path needs the root, and the delegate, whose callbacks point back into this
    // object, goes first at the end.
    ScratchRoot root;
    testsupport::TemporaryFolder logFolder{"ferrovel-prelogin-service-log"};
    std::shared_ptr<const PreLoginLogger> logger = std::make_shared<PreLoginLogger>(
        PreLoginLogger::Role::daemon, logFolder.path(), PreLoginLogger::standardMaxBytes, true,
        std::make_shared<platform::ManualClock>());
    fs::path program = root.folder.path() / "bin" / "ferrovel-prelogin";
    std::shared_ptr<const PreLoginDaemonCore> core;
    std::optional<uid_t> console = 1000;
    std::map<uid_t, std::string> accounts{{1000, "alice"}};
    // Counts the delegate's requests to end the process. Nothing really exits here, so the
    // delegate goes on answering and a test can see whether it asks again.
    std::atomic<int> exits{0};
    std::optional<PreLoginDaemonListenerDelegate> delegate;

    explicit ServiceFixture(bool withIdentity = true) {
        // The file has to exist before the identity below is taken from it.
        plant(program, "#!/bin/sh\necho the first build\n", 0755);
        core = std::make_shared<const PreLoginDaemonCore>(
            root.store, program, logger, [] { return std::optional<bool>(false); },
            [](const fs::path&) { return true; }, 4242,
            [](const std::vector<std::string>&, const std::optional<std::string>&) {
                return PreLoginAuthRestart::RunResult{-1, "not here"};
            },
            std::make_shared<platform::ManualClock>(0, 1'700'000'000'000ull));
        std::optional<PreLoginBinaryIdentity> binary;
        if (withIdentity)
            binary.emplace(program);
        delegate.emplace(
            core, logger, binary, [this] { return console; },
            [this](uid_t uid) -> std::optional<std::string> {
                const auto found = accounts.find(uid);
                return found == accounts.end() ? std::nullopt : std::optional(found->second);
            },
            [this] { ++exits; });
    }
    std::string log() const { return readText(logger->currentFile()); }
    PreLoginResponse perform(const std::string& json, uid_t uid = 1000) {
        const Bytes bytes = perform(bytesOf(json), uid);
        return PreLoginWire::decode<PreLoginResponse>(bytes);
    }
    // Calls the delegate directly, without a socket and without shouldAccept. A test may therefore
    // perform as uid 1002 while uid 1000 is at the screen.
    Bytes perform(const Bytes& bytes, uid_t uid) { return delegate->perform(bytes, {77, uid, uid}); }
};

std::string serviceFailureText(const PreLoginResponse& response) {
    const auto* failure = std::get_if<PreLoginResponse::Failure>(&response.value);
    return failure ? failure->message : "<" + std::string(response.kind()) + ">";
}

// The rule these cases pin down is equality with the console uid: root gets no exception, and with
// nobody at the screen even uid 1000 is turned away.
TEST(PreLoginDaemonService, OnlyTheUserAtTheScreenIsServed) {
    ServiceFixture fixture;
    struct Case {
        const char* what;
        std::optional<uid_t> console;
        uid_t peer;
        bool served;
    };
    // The log grows across the cases, and each one searches all of it. The served uid 1000 must
    // come before the case that refuses uid 1000, or its check for a missing refusal line would
    // find that one.
    const Case cases[] = {
        {"the user at the screen", 1000, 1000, true},
        {"another local account", 1000, 1001, false},
        {"root while someone else is at the screen", 1000, 0, false},
        {"nobody (or only the login window) at the screen", std::nullopt, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture.console = c.console;
        EXPECT_EQ(fixture.delegate->shouldAccept({4321, c.peer, c.peer}), c.served);
        const std::string log = fixture.log();
        EXPECT_NE(log.find("accept pid=4321 uid=" + std::to_string(c.peer)), std::string::npos);
        EXPECT_EQ(log.find("refused: uid " + std::to_string(c.peer) + " is not the user at the screen") !=
                      std::string::npos,
                  !c.served)
            << log;
    }
}

TEST(PreLoginDaemonService, AnUndecodableRequestIsAFailureAndItsBytesStayOutOfTheLog) {
    ServiceFixture fixture;
    // The text ends two closing braces early, so it fails to decode with a password already in it.
    // Its 58 bytes should show up in the log as "(58 bytes)", and the password not at all.
    const std::string torn = R"({"armAuthRestart":{"username":"alice","password":"hunter2")";
    EXPECT_EQ(fixture.perform(torn), (PreLoginResponse{PreLoginResponse::Failure{"undecodable request"}}));
    EXPECT_EQ(serviceFailureText(fixture.perform(R"({"reboot":{}})")), "undecodable request");
    EXPECT_EQ(serviceFailureText(fixture.perform("")), "undecodable request");
    const std::string log = fixture.log();
    EXPECT_NE(log.find("undecodable request (" + std::to_string(torn.size()) + " bytes): "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("undecodable request (0 bytes): "), std::string::npos) << log;
    // JSON parser errors can quote what they last read, so the logged reason is a place where the
    // password could slip out.
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    // A good one is logged by its short name and answered by the core.
    const auto status = fixture.perform(R"({"status":{}})");
    ASSERT_TRUE(std::holds_alternative<PreLoginResponse::Status>(status.value)) << serviceFailureText(status);
    EXPECT_NE(fixture.log().find("request status"), std::string::npos);
}

TEST(PreLoginDaemonService, ARestartIsArmedOnlyForTheCallersOwnAccount) {
    ServiceFixture fixture;
    // The table holds the accented letter as the single code point U+00E9. The request below
    // spells it as e followed by U+0301, and the two must count as the same name.
    fixture.accounts[1002] = "jos\u00e9";
    const std::string ownOnly = "The encrypted disk can only be unlocked for your own account.";
    struct Case {
        const char* what;
        uid_t caller;
        std::string username;
        bool armed;
    };
    // Canonically equivalent spellings match, but letter case counts: "Alice" is refused for
    // alice. Uid 1003 has no entry in the account table, so no name can be its own and even an
    // existing one is refused.
    const Case cases[] = {
        {"the caller's own account", 1000, "alice", true},
        {"another account", 1000, "bob", false},
        {"the same name in other letter case", 1000, "Alice", false},
        {"the same name decomposed", 1002, "jose\u0301", true},
        {"a caller without an account name", 1003, "alice", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const nlohmann::json request = {
            {"armAuthRestart", {{"username", c.username}, {"password", "pw-secret"}}}};
        const auto response = fixture.perform(request.dump(), c.caller);
        if (c.armed)
            EXPECT_TRUE(std::holds_alternative<PreLoginResponse::Ok>(response.value))
                << serviceFailureText(response);
        else
            EXPECT_EQ(serviceFailureText(response), ownOnly);
    }
    const std::string log = fixture.log();
    EXPECT_NE(log.find("is not the caller's own account"), std::string::npos) << log;
    // Checked after all the cases: armed and refused requests alike carried the password, and
    // neither kind may leave it in the log.
    EXPECT_EQ(log.find("pw-secret"), std::string::npos) << log;
}

TEST(PreLoginDaemonService, AReplacedProgramAnswersRestartingAndAsksForOneExit) {
    ServiceFixture fixture;
    EXPECT_TRUE(std::holds_alternative<PreLoginResponse::Status>(fixture.perform(R"({"status":{}})").value));
    // An update writes the new build beside the old one and renames it over it.
    const fs::path next = fixture.program.parent_path() / ".next";
    // The new build is written under another name in the same folder, so the rename stays within
    // one file system and swaps the file in one step. The path then leads to a different file from
    // the one stamped at construction.
    plant(next, "#!/bin/sh\necho the second build\n", 0755);
    fs::rename(next, fixture.program);
    // The check for a replacement comes before decoding: text that is not JSON is answered with
    // restarting too, not with the undecodable failure, and an uninstall gets the same answer.
    for (const char* request : {R"({"status":{}})", "not even JSON", R"({"uninstall":{}})"}) {
        SCOPED_TRACE(request);
        EXPECT_TRUE(fixture.perform(request).isDaemonRestarting());
    }
    // Three requests met the replaced program, yet the exit was asked for once.
    EXPECT_EQ(fixture.exits, 1);
    EXPECT_NE(fixture.log().find(fixture.program.string() + " was replaced (update)"), std::string::npos);

    // Without a stamp taken at the start, the daemon never takes itself for replaced.
    ServiceFixture unstamped(false);
    // Even a deleted program leaves this delegate answering normally, since it has nothing to
    // compare with.
    fs::remove(unstamped.program);
    EXPECT_TRUE(
        std::holds_alternative<PreLoginResponse::Status>(unstamped.perform(R"({"status":{}})").value));
    EXPECT_EQ(unstamped.exits, 0);
}

TEST(PreLoginDaemonService, TheAccountNameComesFromTheUserDatabase) {
    EXPECT_EQ(PreLoginDaemonListenerDelegate::systemAccountName(0), "root");
    // The number fits an unsigned 32-bit uid but is far above what accounts are ordinarily given,
    // so the lookup should find nobody and yield nullopt.
    EXPECT_EQ(PreLoginDaemonListenerDelegate::systemAccountName(4'000'000'000u), std::nullopt);
}

// A service of the test's own on a real socket whose answers the test scripts, for the client.
struct ScriptedDaemon {
    testsupport::TemporaryFolder folder{"ferrovel-prelogin-client"};
    fs::path socket = folder.path() / "prelogin.sock";
    platform::LiveDispatchQueueFactory queues{4};
    std::unique_ptr<platform::LocalServiceListener> listener;
    // Guards the script, the count and the pauses: the handler runs on the listener's queues,
    // while the pause callback runs in the client's call.
    std::mutex mutex;
    std::vector<Bytes> answers;  // one per call, the last one repeated
    int calls = 0;
    std::vector<std::chrono::nanoseconds> pauses;

    // The script needs at least one answer. The folder is opened to 0755 so that other users can
    // pass through it to the socket, which is bound with mode 0666.
    explicit ScriptedDaemon(std::vector<Bytes> scripted) : answers(std::move(scripted)) {
        ::chmod(folder.path().c_str(), 0755);
        listener = platform::LocalServiceListener::bind(socket, 0666);
        listener->start(queues, "test.prelogin.",
                        {[](const platform::PeerCredentials&) { return true; },
                         [this](std::span<const uint8_t>, const platform::PeerCredentials&) {
                             std::lock_guard guard(mutex);
                             // Walks the script and then stays on its last answer: with two
                             // answers the calls give index 0, 1, 1 and so on. An empty script
                             // would make size() - 1 wrap around to a huge index.
                             const size_t index = std::min<size_t>(calls++, answers.size() - 1);
                             return answers[index];
                         }},
                        {});
    }
    ~ScriptedDaemon() {
        // The listener stops first, then the queues it was started with, because the handler uses
        // this object's mutex, answers and count, which are destroyed soon after this body ends.
        listener->stop();
        queues.shutDown();
    }
    // The server is this very process, so its own effective uid is what the client should expect.
    // The pause callback refers to this object, so the client must not outlive it.
    PreLoginDaemonClient client() {
        return PreLoginDaemonClient(socket, ::geteuid(), [this](std::chrono::nanoseconds pause) {
            {
                // The lock ends before the sleep, or the handler could be held up for the whole
                // pause.
                std::lock_guard guard(mutex);
                pauses.push_back(pause);
            }
            std::this_thread::sleep_for(pause);
        });
    }
};

Bytes encodedResponse(const PreLoginResponse& response) {
    return PreLoginWire::encode(response);
}

TEST(PreLoginDaemonClient, RetriesOnceAfterARestartWithinOneDeadline) {
    const Bytes status = encodedResponse({PreLoginResponse::Status{PreLoginStatus{}}});
    const Bytes restarting = encodedResponse(PreLoginResponse::daemonRestarting());
    {
        // The first call is told to restart, the client pauses, and the second call gets the
        // status; the 10 seconds cover both calls and the pause.
        ScriptedDaemon daemon({restarting, status});
        const auto began = std::chrono::steady_clock::now();
        const auto response = daemon.client().send({PreLoginRequest::Status{}}, 10);
        EXPECT_TRUE(std::holds_alternative<PreLoginResponse::Status>(response.value));
        EXPECT_GE(std::chrono::steady_clock::now() - began, PreLoginDaemonClient::retryPause);
        EXPECT_EQ(daemon.calls, 2);
        EXPECT_EQ(daemon.pauses, (std::vector<std::chrono::nanoseconds>{PreLoginDaemonClient::retryPause}));
    }
    {
        // A daemon that keeps restarting gets no third call; its second answer is the caller's.
        ScriptedDaemon daemon({restarting});
        EXPECT_TRUE(daemon.client().send({PreLoginRequest::Status{}}, 10).isDaemonRestarting());
        EXPECT_EQ(daemon.calls, 2);
        EXPECT_EQ(daemon.pauses.size(), 1u);
    }
    {
        // The retry's pause ends at the deadline, and the retry is then given up.
        ScriptedDaemon daemon({restarting});
        // With 0.3 seconds for everything, the client sends once, is told to restart, and runs out
        // of time during the pause, so the count stays at 1.
        const auto began = std::chrono::steady_clock::now();
        try {
            (void)daemon.client().send({PreLoginRequest::Status{}}, 0.3);
            ADD_FAILURE() << "the call went through";
        } catch (const PreLoginDaemonClient::ClientError& error) {
            // The message gives whole seconds: 0.3 becomes 0.
            EXPECT_STREQ(error.what(), "Could not reach the background daemon: timed out after 0s");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, 700ms);
        EXPECT_EQ(daemon.calls, 1);
    }
}

TEST(PreLoginDaemonClient, RefusesAStrangeServerAndReportsSilenceAndUnreadableReplies) {
    // Two kinds of ClientError are expected here: connection, whose text starts with this prefix
    // and goes on with a reason, and badReply, whose text is fixed.
    const std::string connection = "Could not reach the background daemon: ";
    const std::string badReply = "The background daemon sent a reply this app cannot read.";
    struct Case {
        const char* what;
        std::vector<Bytes> answers;
        double timeout;
        std::string expected;
    };
    // {Bytes{}} is a script of one empty answer, not an empty script. The second case is valid
    // JSON but names two responses at once. All three are replies that arrived, so they count as
    // badReply and not as a connection failure.
    const Case cases[] = {
        {"an empty reply", {Bytes{}}, 5, badReply},
        {"a reply that is not a response", {bytesOf(R"({"ok":{},"status":{}})")}, 5, badReply},
        {"a reply that is not JSON", {bytesOf("<html>")}, 5, badReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDaemon daemon(c.answers);
        try {
            (void)daemon.client().send({PreLoginRequest::Status{}}, c.timeout);
            ADD_FAILURE() << "the call went through";
        } catch (const PreLoginDaemonClient::ClientError& error) {
            EXPECT_EQ(error.what(), c.expected);
            EXPECT_EQ(error.which(), PreLoginDaemonClient::ClientError::Case::badReply);
        }
    }

    // A daemon that never answers: the deadline's whole seconds name it.
    {
        testsupport::TemporaryFolder folder("ferrovel-prelogin-silent");
        testsupport::SilentListeningSocket silent(folder.path() / "prelogin.sock");
        // A timeout is not a reason to try again, so the pause callback fails the test if it is
        // called.
        const PreLoginDaemonClient client(
            folder.path() / "prelogin.sock", ::geteuid(),
            [](std::chrono::nanoseconds) { ADD_FAILURE() << "no retry expected"; });
        const auto began = std::chrono::steady_clock::now();
        try {
            (void)client.send({PreLoginRequest::Status{}}, 2.5);
            ADD_FAILURE() << "the call went through";
        } catch (const PreLoginDaemonClient::ClientError& error) {
            // 2.5 seconds are reported as 2, though the wait itself lasts the full 2.5, as the
            // check after the catch confirms.
            EXPECT_STREQ(error.what(), "Could not reach the background daemon: timed out after 2s");
            EXPECT_EQ(error.which(), PreLoginDaemonClient::ClientError::Case::connection);
        }
        EXPECT_GE(std::chrono::steady_clock::now() - began, 2500ms);
    }
    // Nothing listens.
    {
        testsupport::TemporaryFolder folder("ferrovel-prelogin-none");
        const PreLoginDaemonClient client(folder.path() / "prelogin.sock", ::geteuid(),
                                          [](std::chrono::nanoseconds) {});
        try {
            (void)client.send({PreLoginRequest::Status{}}, 5);
            ADD_FAILURE() << "the call went through";
        } catch (const PreLoginDaemonClient::ClientError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(connection, 0), 0u) << error.what();
        }
    }
    // A server that runs as another user than root stands in for nothing.
    if (::geteuid() == 0) {
        // Only root can take on another uid, so this part runs just when the tests run as root.
        // Mode 0755 lets uid 65534 reach the socket inside root's folder.
        testsupport::TemporaryFolder folder("ferrovel-prelogin-other");
        ::chmod(folder.path().c_str(), 0755);
        testsupport::ListenerOfAnotherUser other;
        ASSERT_TRUE(other.start(folder.path() / "prelogin.sock", 65534));
        const PreLoginDaemonClient client(folder.path() / "prelogin.sock", 0,
                                          [](std::chrono::nanoseconds) {});
        try {
            (void)client.send({PreLoginRequest::Status{}}, 5);
            ADD_FAILURE() << "the call went through";
        } catch (const PreLoginDaemonClient::ClientError& error) {
            EXPECT_EQ(std::string(error.what()), connection + "the service runs as uid 65534, not as uid 0");
        }
    }
    // An encoding error is the caller's before anything is sent.
    {
        // The daemon is ready to answer Ok, so a call count of 0 shows that the request was never
        // sent.
        ScriptedDaemon daemon({encodedResponse({PreLoginResponse::Ok{}})});
        // The bytes FF FE are not valid UTF-8, so the password cannot be written as a JSON string
        // and encoding throws.
        const PreLoginRequest bad{PreLoginRequest::ArmAuthRestart{"alice", std::string("\xff\xfe", 2)}};
        EXPECT_ANY_THROW((void)daemon.client().send(bad, 5));
        EXPECT_EQ(daemon.calls, 0);
    }
}

}  // namespace
}  // namespace ferrovel
