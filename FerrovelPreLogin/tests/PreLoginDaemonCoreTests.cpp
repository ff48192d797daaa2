/*
 * Hands requests straight to the daemon core and checks three things after each: the answer, the
 * files left below a scratch root, and the log text. Most request and install tests build a
 * DaemonFixture, whose members feed the core's callbacks; a test sets them, calls handle, then
 * reads back what the callbacks recorded. Disk errors and races are staged through the scratch
 * root's file calls, which can fail a chosen call or run code just before it. Helper copying,
 * drop-in order, orphan detection and program identity are tested without that fixture, through
 * functions called directly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <atomic>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "FerrovelPreLogin/Daemon/PreLoginAgentJob.h"
#include "FerrovelPreLogin/Daemon/PreLoginBinaryIdentity.h"
#include "FerrovelPreLogin/Daemon/PreLoginDaemonCore.h"
#include "FerrovelPreLogin/KeyVault/PreLoginKeyVault.h"
#include "PreLoginTestSupport.h"
#include "platform/Foundation/Process.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace preloginTest;
using Response = PreLoginResponse;
using RunResult = PreLoginAuthRestart::RunResult;

// One recorded run of the unlock tool. An input of nullopt means the core passed none, which is
// distinct from passing an empty string.
struct ToolCall {
    std::vector<std::string> arguments;
    std::optional<std::string> input;
};

// A daemon core over a scratch root, with a probe, a verifier and an unlock tool the test sets.
struct DaemonFixture {
    // Comes first because the program path and the core are built from it. Members are destroyed
    // in reverse order, so the scratch root outlives the core that works in it.
    ScratchRoot root;
    testsupport::TemporaryFolder logFolder{"ferrovel-prelogin-log"};
    // Logs to a folder of its own, outside the scratch root. Uninstall deletes the log directory
    // below the root, and the tests still have to read what was logged while it did so.
    std::shared_ptr<const PreLoginLogger> logger = std::make_shared<PreLoginLogger>(
        PreLoginLogger::Role::daemon, logFolder.path(), PreLoginLogger::standardMaxBytes, true,
        std::make_shared<platform::ManualClock>());
    fs::path program = root.folder.path() / "app" / "ferrovel-prelogin";
    // What the disk encryption probe reports: on, off, or nullopt for unknown. The probe reads it
    // through the captured fixture on each call, so a test can change it after the core exists.
    std::optional<bool> fileVault;
    bool verifierAnswer = true;
    // Paths handed to the verifier, in call order. They show whether the source or the temporary
    // copy was checked, and how often.
    std::vector<fs::path> verified;
    // Scripted tool results, used up from the front: the first run gets the first entry, and so
    // on.
    std::vector<RunResult> toolAnswers;
    std::vector<ToolCall> toolCalls;
    // Held by the verifier and tool callbacks while they touch the recorded calls and scripted
    // answers, in case requests run on several threads. Test bodies read the same members without
    // it, so they must wait until handle has returned.
    std::mutex mutex;
    // Must stay the last member: its callbacks capture this and use the members above, which
    // therefore have to be built before the core and destroyed after it.
    PreLoginDaemonCore core{root.store,
                            program,
                            logger,
                            [this] { return fileVault; },
                            [this](const fs::path& path) {
                                std::lock_guard lock(mutex);
                                verified.push_back(path);
                                return verifierAnswer;
                            },
                            4242,
                            [this](const std::vector<std::string>& arguments, const std::optional<std::string>& input) {
                                std::lock_guard lock(mutex);
                                toolCalls.push_back({arguments, input});
                                // With no scripted answer left, the tool reports a failure.
                                // Calling front on an empty vector would be undefined behaviour,
                                // and an unexpected extra call now shows up as a failed run.
                                if (toolAnswers.empty())
                                    return RunResult{-1, "no answer"};
                                // Copied before the erase, because a reference to the front
                                // element would be invalid afterwards.
                                RunResult next = toolAnswers.front();
                                toolAnswers.erase(toolAnswers.begin());
                                return next;
                            },
                            std::make_shared<platform::ManualClock>(0, 1'700'000'000'000ull)};

    // The body runs after the members are initialised, so the core is built before this content is
    // written. An install request reads the file later.
    DaemonFixture() { plant(program, "#!/bin/sh\necho the helper program\n", 0755); }

    std::string log() const { return readText(logger->currentFile()); }
    // Asks through handle, as a client's request would. A wrong kind of answer is recorded as a
    // test failure and a default status returned, since gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    PreLoginStatus status() {
        const auto response = core.handle({PreLoginRequest::Status{}});
        const auto* value = std::get_if<Response::Status>(&response.value);
        EXPECT_NE(value, nullptr);
        return value ? value->status : PreLoginStatus{};
    }
};

// For an answer that is no failure it returns a marker naming the kind. A failed comparison then
// prints what came instead, and callers can search the result without checking the kind first.
std::string coreFailureText(const Response& response) {
    const auto* failure = std::get_if<Response::Failure>(&response.value);
    return failure ? failure->message : "<not a failure: " + std::string(response.kind()) + ">";
}

bool isOk(const Response& response) {
    return std::holds_alternative<Response::Ok>(response.value);
}

// Two results differ just in the names and the creation time, so those decide a comparison. A name
// such as "Mac A" gives a peer with the id "id-Mac A" and 32 bytes of value 7, and the peers keep
// the order given.
PreLoginEnrollment enrollmentOf(std::vector<std::string> names, double created) {
    PreLoginEnrollment value;
    value.machineID = "this-mac";
    value.deviceName = "This Mac";
    value.identityLabel = "dev.torvek.ferrovel.identity.login-window";
    for (const auto& name : names)
        value.peers.push_back({"id-" + name, name, Bytes(32, 7)});
    value.created = created;
    return value;
}

// Lists leftovers of an install beside the installed helper. A missing folder gives an empty list,
// as the error code stops the loop instead of throwing. The prefix has to match the one the core
// uses; the install test checks it against the path the verifier saw, so a changed prefix cannot
// make this search pass unnoticed.
std::vector<fs::path> temporaryCopies(const PreLoginPaths& paths) {
    std::vector<fs::path> out;
    std::error_code error;
    for (fs::directory_iterator it(paths.installedHelper().parent_path(), error), end; !error && it != end;
         it.increment(error))
        if (it->path().filename().string().starts_with(".dev.torvek.ferrovel.prelogin-agent."))
            out.push_back(it->path());
    return out;
}

TEST(PreLoginDaemonStatus, ReportsEachFieldFromItsSourceAndNothingForAMacNeverInstalled) {
    DaemonFixture fixture;
    const PreLoginStatus empty = fixture.status();
    EXPECT_EQ(empty.daemonPID, 4242);
    EXPECT_FALSE(empty.fileVaultOn.has_value());
    EXPECT_FALSE(empty.agentInstalled);
    EXPECT_FALSE(empty.agentProgramPath || empty.agentSourcePath || empty.lastAgentStart || empty.enrolledAt ||
                 empty.loginKeyFingerprint);
    EXPECT_TRUE(empty.enrolledPeers.empty());
    EXPECT_EQ(empty.daemonRunsCurrentBuild, std::optional<bool>(true));
    // The Status request fills this field in, while the plain status record leaves it unset. The
    // two are therefore not interchangeable.
    EXPECT_FALSE(fixture.core.statusRecord().daemonRunsCurrentBuild.has_value());

    // Every source present.
    fixture.fileVault = true;
    ASSERT_TRUE(isOk(fixture.core.handle({PreLoginRequest::InstallAgent{}})));
    ASSERT_TRUE(isOk(
        fixture.core.handle({PreLoginRequest::Enroll{enrollmentOf({"Mac B", "Mac A"}, 1'650'000'000.5)}})));
    // The fractions .25 and .5 in these times are exact in binary floating point, so the checks
    // below can compare doubles for equality.
    plant(fixture.root.paths.agentStateFile(), R"({"lastStart":1700000123.25})", 0644);
    const PreLoginStatus full = fixture.status();
    EXPECT_EQ(full.fileVaultOn, std::optional<bool>(true));
    EXPECT_TRUE(full.agentInstalled);
    EXPECT_EQ(full.agentProgramPath, fixture.root.paths.installedHelper().string());
    // The program lies below the root: recorded as the root sees it, beside what was installed.
    EXPECT_EQ(full.agentSourcePath, "/app/ferrovel-prelogin");
    EXPECT_EQ(full.agentSourceDigest, PreLoginBinaryIdentity::contentDigestOf(fixture.program));
    EXPECT_EQ(full.lastAgentStart, std::optional<double>(1700000123.25));
    // Enrolled as B, then A, and reported in that order: the names are not sorted.
    EXPECT_EQ(full.enrolledPeers, (std::vector<std::string>{"Mac B", "Mac A"}));
    EXPECT_EQ(full.enrolledAt, std::optional<double>(1'650'000'000.5));
    const auto key = PreLoginKeyVault::load(fixture.root.store);
    ASSERT_TRUE(key);
    EXPECT_EQ(full.loginKeyFingerprint, key->fingerprint().bytes);

    // The hook is what says which program the agent is; without its comment nothing is installed.
    const struct {
        // Each text replaces just the hook; the drop-in and the helper copy from the install stay,
        // so the hook decides the result. The third case has a path in its comment, but on the
        // first line, where a script has its interpreter line, and it still counts as not
        // installed.
        const char* name;
        std::string hook;
    } hooks[] = {
        {"no comment", "#!/bin/sh\nexit 0\n"},
        {"empty program", "#!/bin/sh\n# ferrovel-agent-program: \nexit 0\n"},
        {"comment on the first line", "# ferrovel-agent-program: /x\n"},
        {"empty file", ""},
    };
    for (const auto& hook : hooks) {
        SCOPED_TRACE(hook.name);
        plant(fixture.root.paths.agentHookFile(), hook.hook, 0755);
        const auto status = fixture.status();
        EXPECT_FALSE(status.agentInstalled);
        EXPECT_FALSE(status.agentProgramPath.has_value());
    }
    // A hook left without the greeter's drop-in is not installed either.
    plant(fixture.root.paths.agentHookFile(), PreLoginAgentJob::make("/x/agent", fixture.root.paths).hookFile, 0755);
    // The hook names /x/agent, which was not created below the root, and the agent still counts as
    // installed. The answer rests on the hook and the drop-in, not on finding that program.
    EXPECT_TRUE(fixture.status().agentInstalled);
    fs::remove(fixture.root.paths.agentJobFile());
    EXPECT_FALSE(fixture.status().agentInstalled);
    // An agent record that does not decode leaves its field absent.
    plant(fixture.root.paths.agentStateFile(), R"({"lastStart":"now"})", 0644);
    EXPECT_FALSE(fixture.status().lastAgentStart.has_value());
}

TEST(PreLoginDaemonRequests, DiagnosticsAreRefusedAndUninstallRemovesEverything) {
    DaemonFixture fixture;
    const auto refused = fixture.core.handle({PreLoginRequest::SetDiagnostics{{true}}});
    EXPECT_EQ(coreFailureText(refused), "Developer switches need a developer build.");
    // The refusal has to come before anything is written, so no diagnostics file may exist.
    EXPECT_FALSE(fs::exists(fixture.root.paths.diagnosticsFile()));

    ASSERT_TRUE(isOk(fixture.core.handle({PreLoginRequest::InstallAgent{}})));
    ASSERT_TRUE(isOk(fixture.core.handle({PreLoginRequest::Enroll{enrollmentOf({"Mac A"}, 1)}})));
    // Gives the uninstall a log file and an older helper to remove, besides what the two requests
    // above created.
    plant(fixture.root.paths.logDirectory() / "agent.log", "line\n", 0644);
    plant(fixture.root.paths.legacyInstalledHelpers()[1], "old", 0755);
    EXPECT_TRUE(isOk(fixture.core.handle({PreLoginRequest::Uninstall{}})));
    // symlink_status looks at the entry itself. A plain exists follows links, so a dangling link
    // left behind would wrongly pass as removed.
    for (const auto& path : {fixture.root.paths.agentJobFile(), fixture.root.paths.agentHookFile(),
                             fixture.root.paths.installedHelper(), fixture.root.paths.supportDirectory(),
                             fixture.root.paths.logDirectory(), fixture.root.paths.legacyInstalledHelpers()[1]})
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_NE(fixture.log().find("removing agent plist, helper copy, store and logs"), std::string::npos);
    EXPECT_FALSE(fixture.status().agentInstalled);
    // Nothing there: nothing happens and nothing is reported.
    EXPECT_TRUE(isOk(fixture.core.handle({PreLoginRequest::Uninstall{}})));
}

TEST(PreLoginDaemonRequests, ArmsAnAuthenticatedRestartOnlyWhenTheToolSaysItCan) {
    // Contains the XML special characters < and & and a two-byte UTF-8 letter. The checks at the
    // end search the log and the answer for exactly these bytes.
    const std::string password = "pa<ss&w\xc3\xb6rd";
    const std::string bullet = "\xe2\x80\xa2";
    const std::string cannot(PreLoginDaemonCore::cannotUnlockForRestart);
    const std::string refused = "The encrypted disk was not set to unlock at the next restart: ";
    const struct Case {
        const char* name;
        std::optional<bool> fileVault;
        // The first answer is for the support query, which passes when the status is 0 and the
        // trimmed output is exactly lowercase "true": " true \n" goes on, while "TRUE\n", "yes"
        // and "true" with status 1 stop there. The second is for arming, where status 0 succeeds
        // whatever the output. After a refusal the output is trimmed and the password replaced by
        // a bullet; blank output, as in {3, " \n"}, gives "status 3" instead.
        std::vector<RunResult> answers;
        // Expected tool runs: 0 when the disk is known to be unencrypted, 1 when the support query
        // ends the matter, 2 when arming was tried.
        size_t calls;
        std::optional<std::string> failure;  // none: ok
        // Searched for as a part of the log, so an entry may stop before the end of its line.
        std::string logged;
    } cases[] = {
        {"encryption off: nothing to arm", false, {}, 0, std::nullopt,
         "the root disk is not encrypted: an ordinary restart"},
        {"unknown asks the tool", std::nullopt, {{0, "true\n"}, {0, ""}}, 2, std::nullopt,
         "authrestart armed for alice: the next restart unlocks the encrypted disk once"},
        {"on and armed", true, {{0, " true \n"}, {0, "ignored"}}, 2, std::nullopt, "authrestart armed for alice"},
        {"no unlock tool, as on a Debian system", true, {{-1, "/usr/bin/fdesetup: No such file or directory"}},
         1, cannot, "no unlock tool arms a restart here (/usr/bin/fdesetup: No such file"},
        {"capitals are not true", true, {{0, "TRUE\n"}}, 1, cannot,
         "no unlock tool arms a restart here (TRUE\n)"},
        {"yes is not true", true, {{0, "yes"}}, 1, cannot, "no unlock tool arms a restart here (yes)"},
        {"true with a failure status", true, {{1, "true"}}, 1, cannot,
         "no unlock tool arms a restart here (true)"},
        {"a refusal echoing the password", true, {{0, "true"}, {12, "\nwrong password " + password + "\n"}}, 2,
         refused + "wrong password " + bullet,
         "authrestart refused for alice: status 12 wrong password " + bullet},
        {"a refusal without output", true, {{0, "true"}, {3, " \n"}}, 2, refused + "status 3",
         "authrestart refused for alice: status 3 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonFixture fixture;
        fixture.fileVault = c.fileVault;
        fixture.toolAnswers = c.answers;
        const auto response = fixture.core.handle({PreLoginRequest::ArmAuthRestart{"alice", password}});
        if (c.failure)
            EXPECT_EQ(coreFailureText(response), *c.failure);
        else
            EXPECT_TRUE(isOk(response)) << coreFailureText(response);
        // Stops the test on a mismatch, because the checks below index into the recorded calls.
        ASSERT_EQ(fixture.toolCalls.size(), c.calls);
        if (c.calls >= 1) {
            EXPECT_EQ(fixture.toolCalls[0].arguments, std::vector<std::string>{"supportsauthrestart"});
            // The support query gets no input, so the password is not handed over before the tool
            // has said it can arm a restart.
            EXPECT_FALSE(fixture.toolCalls[0].input.has_value());
        }
        if (c.calls == 2) {
            EXPECT_EQ(fixture.toolCalls[1].arguments,
                      (std::vector<std::string>{"authrestart", "-delayminutes", "-1", "-inputplist"}));
            // The password travels in the input and not in the arguments, which other processes on
            // the machine may be able to list.
            EXPECT_EQ(fixture.toolCalls[1].input, PreLoginAuthRestart::inputPlist("alice", password));
        }
        const std::string log = fixture.log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // Checked for each case, successes included. The case whose tool output repeats the
        // password is the one that exercises the replacement.
        EXPECT_EQ(log.find(password), std::string::npos);
        EXPECT_EQ(coreFailureText(response).find(password), std::string::npos);
    }
}

TEST(PreLoginDaemonRequests, RefusalTextIsCutToWholeCharacters) {
    DaemonFixture fixture;
    fixture.fileVault = true;
    // 159 letters and then a letter with a combining accent: the cut keeps the pair whole.
    const std::string output = std::string(159, 'x') + "e\xcc\x81" + "tail";
    fixture.toolAnswers = {{0, "true"}, {5, output}};
    const auto text =
        coreFailureText(fixture.core.handle({PreLoginRequest::ArmAuthRestart{"alice", "secret"}}));
    // The kept part is 159 letters plus the accented e: 160 characters as a reader counts them,
    // but 161 code points and 162 bytes. Cutting at 160 code points would lose the accent, and
    // cutting at 161 bytes would split it.
    EXPECT_EQ(text, "The encrypted disk was not set to unlock at the next restart: " + std::string(159, 'x') +
                        "e\xcc\x81");
}

TEST(PreLoginDaemonRequests, EnrolCreatesTheKeyFirstAndReplacesAnEarlierEnrolmentWhole) {
    DaemonFixture fixture;
    // Makes sure the key found after the request was created by it.
    ASSERT_FALSE(fs::exists(fixture.root.paths.loginKeyFile()));
    ASSERT_TRUE(isOk(fixture.core.handle({PreLoginRequest::Enroll{enrollmentOf({"Mac A", "Mac B"}, 10)}})));
    const auto key = PreLoginKeyVault::load(fixture.root.store);
    ASSERT_TRUE(key);
    const std::string log = fixture.log();
    const auto keyLine = log.find("login-window key kind=file fp=" +
                                  PreLoginDaemonCore::shortFingerprint(key->fingerprint().bytes));
    const auto storedLine = log.find(R"(stored machineID=this-mac peers=["Mac A", "Mac B"])");
    ASSERT_NE(keyLine, std::string::npos) << log;
    ASSERT_NE(storedLine, std::string::npos) << log;
    // Positions in the log stand for the order of events: the key is logged before the enrolment
    // is reported as stored.
    EXPECT_LT(keyLine, storedLine);
    // The short form is the first four bytes in hex, with 0x01 padded to "01", followed by an
    // ellipsis. The fifth byte, 0x99, is dropped.
    EXPECT_EQ(PreLoginDaemonCore::shortFingerprint(Bytes{0xab, 0x01, 0xff, 0x10, 0x99}), "ab01ff10\xe2\x80\xa6");

    const auto second = enrollmentOf({"Mac C"}, 20);
    ASSERT_TRUE(isOk(fixture.core.handle({PreLoginRequest::Enroll{second}})));
    // Equality with the second enrolment shows that nothing is merged: Mac A and Mac B are gone.
    EXPECT_EQ(PreLoginEnrollment::load(fixture.root.store, false), second);
    EXPECT_EQ(PreLoginKeyVault::load(fixture.root.store), key) << "the key is kept";
    EXPECT_NE(fixture.log().find(R"(peers=["Mac C"])"), std::string::npos);

    // A store that cannot be written answers with the error and keeps the earlier enrolment.
    fixture.root.files->failCall(platform::FileCalls::Call::renameAt, EIO, 0, 100);
    // Renaming is the step that gives newly written data its final name. With renames failing, Mac
    // D does not reach the enrolment file, and loading it still returns Mac C.
    const auto failed = fixture.core.handle({PreLoginRequest::Enroll{enrollmentOf({"Mac D"}, 30)}});
    EXPECT_TRUE(coreFailureText(failed).starts_with("enroll failed: ")) << coreFailureText(failed);
    EXPECT_NE(fixture.log().find("enroll failed: "), std::string::npos);
    EXPECT_EQ(PreLoginEnrollment::load(fixture.root.store, false), second);
}

TEST(PreLoginDaemonRequests, AnEnrolmentIsNeverReplacedByTheRewriteOfAnOlderOne) {
    DaemonFixture fixture;
    ASSERT_TRUE(isOk(fixture.core.handle({PreLoginRequest::Enroll{enrollmentOf({"Mac A"}, 1)}})));
    // An enrolment of the older form, which the status request rewrites without its key.
    nlohmann::json legacy = enrollmentOf({"Mac Old"}, 1).toJSON();
    legacy["privateKey"] = "BASE64-OF-AN-OLD-KEY";
    plant(fixture.root.paths.enrollmentFile(), legacy.dump(), 0600);

    // Just before the rewrite lands, a newer enrolment arrives on another connection.
    const auto newer = enrollmentOf({"Mac New"}, 2);
    // Set on the connection thread and polled by the one serving the status request, hence atomic.
    std::atomic<bool> enrolled = false;
    // Lives outside the callback so that it can be joined after the status request returns.
    // Joining inside the callback would deadlock: the new enrolment waits for the rewrite, and the
    // rewrite would wait for the thread.
    std::thread connection;
    // Runs on the thread serving the status request, when the old enrolment has been read and its
    // replacement is about to be renamed into place. The test relies on it firing once, since
    // assigning to a thread that is still joinable ends the program.
    fixture.root.files->beforeCall(platform::FileCalls::Call::renameAt, [&] {
        connection = std::thread([&] {
            fixture.core.handle({PreLoginRequest::Enroll{newer}});
            enrolled = true;
        });
        // It waits for the rewrite instead of landing under it.
        EXPECT_FALSE(testsupport::waitFor([&] { return enrolled.load(); }, std::chrono::milliseconds(300)));
    });
    const auto status = fixture.status();
    // The status answer comes from the enrolment read before the newer one could land.
    EXPECT_EQ(status.enrolledPeers, std::vector<std::string>{"Mac Old"});
    // If the status request had not rewritten the file, the callback would not have run and there
    // would be no thread to join.
    ASSERT_TRUE(connection.joinable());
    connection.join();
    // Had the newer enrolment landed between the old one's read and its rename, that rename would
    // have put Mac Old back over it.
    EXPECT_EQ(PreLoginEnrollment::load(fixture.root.store, false), newer);
}

TEST(PreLoginDaemonInstall, InstallsACheckedCopyWithTheGreeterHookAndItsDropIn) {
    DaemonFixture fixture;
    const auto& paths = fixture.root.paths;
    // A link where the helper goes is replaced by the regular copy, the legacy copies go.
    fs::create_directories(paths.installedHelper().parent_path());
    // Writing through this link would hit /bin/sh instead of the scratch root. The check for a
    // regular file below shows that the link itself was replaced.
    fs::create_symlink("/bin/sh", paths.installedHelper());
    plant(paths.legacyInstalledHelpers()[0], "legacy", 0755);
    ASSERT_TRUE(isOk(fixture.core.handle({PreLoginRequest::InstallAgent{}})));

    EXPECT_TRUE(fixture.root.store.isFileType(PreLoginFileType::regular, paths.installedHelper()));
    EXPECT_EQ(readText(paths.installedHelper()), readText(fixture.program));
    EXPECT_FALSE(fs::exists(paths.legacyInstalledHelpers()[0]));
    EXPECT_TRUE(temporaryCopies(paths).empty());
    ASSERT_EQ(fixture.verified.size(), 1u);
    // The verifier was given the temporary copy, not the source. The bytes checked are thus the
    // ones renamed into place, even if the source changes in the meantime.
    EXPECT_TRUE(fixture.verified[0].filename().string().starts_with(".dev.torvek.ferrovel.prelogin-agent."));
    EXPECT_EQ(modeOf(paths.installedHelper()), 0755u);
    EXPECT_EQ(modeOf(paths.agentHookFile()), 0755u);
    EXPECT_EQ(modeOf(paths.agentJobFile()), 0644u);
    // Files belong to the user who creates them, so ownership by root can be expected just when
    // the tests run as root.
    if (::geteuid() == 0) {
        for (const auto& path : {paths.installedHelper(), paths.agentHookFile(), paths.agentJobFile()}) {
            struct stat info {};
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 0u) << path;
        }
    }
    const std::string hook = readText(paths.agentHookFile());
    // Parses the written hook back into the command it runs, the installed helper with the
    // argument "agent".
    EXPECT_EQ(PreLoginAgentJob::programArguments(hook),
              (std::vector<std::string>{paths.installedHelper().string(), "agent"}));
    EXPECT_EQ(readText(paths.agentJobFile()),
              PreLoginAgentJob::make(paths.installedHelper(), paths).jobFile);
    // The setting has to follow directly after its section header, so that it applies to the
    // seats.
    EXPECT_NE(readText(paths.agentJobFile()).find("[Seat:*]\ngreeter-setup-script=" + paths.agentHookFile().string() + "\n"),
              std::string::npos);
    // With -n the shell reads the script for syntax errors and runs none of it.
    EXPECT_TRUE(platform::runProcess({"sh", "-n", paths.agentHookFile().string()}).succeeded());
    EXPECT_EQ(fixture.core.statusRecord().agentSourcePath, "/app/ferrovel-prelogin");
    // The orphan check reads the record below the same root: the program is there.
    EXPECT_FALSE(PreLoginDaemonCore::installationOrphaned(fixture.root.store, [](const fs::path&) { return false; }));
    // The log gives the program's full path on disk, unlike the record, which holds it as seen
    // from the root.
    EXPECT_NE(fixture.log().find("helper copied to " + paths.installedHelper().string() + " from " +
                                 fixture.program.string() + "; agent plist written"),
              std::string::npos);

    // Installing again replaces the copy, and the record says what it now holds.
    const auto firstDigest = fixture.core.statusRecord().agentSourceDigest;
    plant(fixture.program, "#!/bin/sh\necho a newer helper\n", 0755);
    ASSERT_TRUE(isOk(fixture.core.handle({PreLoginRequest::InstallAgent{}})));
    EXPECT_EQ(readText(paths.installedHelper()), readText(fixture.program));
    const auto digest = fixture.core.statusRecord().agentSourceDigest;
    // The source digest also describes the installed copy, as both hold the same bytes. That it
    // differs from the first one shows the record was rewritten too.
    EXPECT_EQ(digest, PreLoginBinaryIdentity::contentDigestOf(paths.installedHelper()));
    EXPECT_NE(digest, firstDigest);
}

TEST(PreLoginDaemonInstall, ARefusedOrFailedInstallLeavesTheEarlierHelperWhole) {
    const std::string earlier = "#!/bin/sh\necho the earlier helper\n";
    const struct Case {
        const char* name;
        // Changes one thing after the fixture and the earlier helper are in place, so the failure
        // has a single cause.
        std::function<void(DaemonFixture&)> arrange;
        // Built per fixture, because the messages contain paths below its scratch folder.
        std::function<std::string(const DaemonFixture&)> failure;
    } cases[] = {
        {"a program that is a symbolic link",
         [](DaemonFixture& f) {
             const fs::path real = f.program.parent_path() / "real";
             fs::rename(f.program, real);
             // The target is a regular file with the right content, yet the install refuses: the
             // path itself must not be a link.
             fs::create_symlink(real, f.program);
         },
         [](const DaemonFixture& f) {
             return "install failed: " + f.program.string() + " is not a regular file; refusing to run it as root";
         }},
        {"a program that is a FIFO",
         [](DaemonFixture& f) {
             fs::remove(f.program);
             // Opening a FIFO for reading normally waits for a writer, so checking the file type
             // after such an open would hang here instead of answering.
             ASSERT_EQ(::mkfifo(f.program.c_str(), 0600), 0);
         },
         [](const DaemonFixture& f) {
             return "install failed: " + f.program.string() + " is not a regular file; refusing to run it as root";
         }},
        {"the verifier says no", [](DaemonFixture& f) { f.verifierAnswer = false; },
         [](const DaemonFixture& f) {
             return "install failed: " + f.program.string() +
                    " is not signed by this developer team; refusing to run it as root";
         }},
        {"the rename fails", [](DaemonFixture& f) { f.root.files->failCall(platform::FileCalls::Call::renameAt, EIO); },
         [](const DaemonFixture& f) {
             // File errors name the path, the step and the system's text. A failed rename names
             // the destination; a failed read names the source.
             return "install failed: " + f.root.paths.installedHelper().string() + " (rename): " + std::strerror(EIO);
         }},
        {"the copy cannot be read", [](DaemonFixture& f) { f.root.files->failCall(platform::FileCalls::Call::read, EIO); },
         [](const DaemonFixture& f) {
             return "install failed: " + f.program.string() + " (read): " + std::strerror(EIO);
         }},
        {"a later configuration sets its own hook",
         [](DaemonFixture& f) {
             // This drop-in would override the agent's hook, so the install refuses rather than
             // set up a hook that would not be run.
             plant(f.root.paths.agentJobFile().parent_path() / "90-site.conf",
                   "[Seat:*]\ngreeter-setup-script=/usr/local/bin/site-hook\n", 0644);
         },
         [](const DaemonFixture& f) {
             return "install failed: another greeter-setup-script is configured in " +
                    (f.root.paths.agentJobFile().parent_path() / "90-site.conf").string();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonFixture fixture;
        plant(fixture.root.paths.installedHelper(), earlier, 0755);
        c.arrange(fixture);
        const auto response = fixture.core.handle({PreLoginRequest::InstallAgent{}});
        EXPECT_EQ(coreFailureText(response), c.failure(fixture));
        EXPECT_NE(fixture.log().find("install failed: "), std::string::npos);
        EXPECT_EQ(readText(fixture.root.paths.installedHelper()), earlier);
        // Matters most for the cases that fail once the temporary copy exists, such as the
        // verifier's refusal and the failed rename.
        EXPECT_TRUE(temporaryCopies(fixture.root.paths).empty());
        // A drop-in left behind would point the greeter at an install that did not happen, and a
        // record would describe one.
        EXPECT_FALSE(fs::exists(fixture.root.paths.agentJobFile()));
        EXPECT_FALSE(fs::exists(fixture.root.paths.installRecordFile()));
    }
}

TEST(PreLoginDaemonInstall, CopiesLargeFilesWholeIntoANewPrivateFile) {
    testsupport::TemporaryFolder folder{"ferrovel-prelogin-copy"};
    std::string big;
    // A repeating alphabet makes pieces written in the wrong order visible, which a single filler
    // letter would hide.
    for (int i = 0; i < 200'000; ++i)
        big += static_cast<char>('a' + i % 26);
    plant(folder.path() / "source", big, 0755);
    platform::FaultyFileCalls files;
    PreLoginDaemonCore::copyHelper(files, folder.path() / "source", folder.path() / "copy");
    EXPECT_EQ(readText(folder.path() / "copy"), big);
    // The source has mode 0755, but the copy gives group and others no rights. The install test
    // finds 0755 on the finished helper, so the mode is widened later.
    EXPECT_EQ(modeOf(folder.path() / "copy") & 0077, 0u);
    // Four or more writes for 200,000 bytes means at most 50,000 bytes each on average, so the
    // copy really goes through several rounds.
    EXPECT_GE(files.count(platform::FileCalls::Call::write), 4);
    // An existing destination is never written through.
    EXPECT_THROW(PreLoginDaemonCore::copyHelper(files, folder.path() / "source", folder.path() / "copy"),
                 platform::FileError);
    // The link points to a name that does not exist. Creating a file through it would make
    // "elsewhere" appear, which the last check rules out.
    fs::create_symlink(folder.path() / "elsewhere", folder.path() / "link");
    EXPECT_THROW(PreLoginDaemonCore::copyHelper(files, folder.path() / "source", folder.path() / "link"),
                 platform::FileError);
    EXPECT_FALSE(fs::exists(folder.path() / "elsewhere"));
}

TEST(PreLoginDaemonInstall, TheGreeterDropInOverridesEarlierHooksAndIsOverriddenByLaterOnes) {
    ScratchRoot root;
    const fs::path dropIns = root.paths.agentJobFile().parent_path();
    const std::string hookSetting = "[Seat:*]\ngreeter-setup-script=/bin/true\n";
    EXPECT_TRUE(PreLoginAgentJob::setsSetupScript(hookSetting));
    // The older section name, the indentation and the spaces around the equals sign are all
    // accepted.
    EXPECT_TRUE(PreLoginAgentJob::setsSetupScript("[SeatDefaults]\n  greeter-setup-script = /x\n"));
    EXPECT_FALSE(PreLoginAgentJob::setsSetupScript("[Seat:*]\n#greeter-setup-script=/x\n;greeter-setup-script=/y\n"));
    // The whole key has to match: display-setup-script merely ends in the same words.
    EXPECT_FALSE(PreLoginAgentJob::setsSetupScript("[Seat:*]\ngreeter-session=x\ndisplay-setup-script=/z\n"));

    plant(root.folder.path() / "usr/share/lightdm/lightdm.conf.d/50-vendor.conf", hookSetting);
    plant(dropIns / "10-site.conf", hookSetting);
    plant(dropIns / "70-other.conf", "[Seat:*]\nautologin-user=\n");
    plant(dropIns / "80-site.conf.disabled", hookSetting);
    // Two earlier hooks are found, the vendor file and 10-site.conf. 70-other.conf sets no hook,
    // and 80-site.conf.disabled does not end in .conf.
    auto others = PreLoginAgentJob::otherSetupScripts(root.paths);
    EXPECT_EQ(others.earlier.size(), 2u);
    EXPECT_FALSE(others.later.has_value());

    // The main configuration file counts as later than the agent's drop-in, so a hook set there
    // would win.
    plant(root.folder.path() / "etc/lightdm/lightdm.conf", hookSetting);
    others = PreLoginAgentJob::otherSetupScripts(root.paths);
    EXPECT_EQ(others.later, root.folder.path() / "etc/lightdm/lightdm.conf");
    plant(dropIns / "90-late.conf", hookSetting);
    // One path is reported: with hooks in both the main file and 90-late.conf, it is the drop-in.
    EXPECT_EQ(PreLoginAgentJob::otherSetupScripts(root.paths).later, dropIns / "90-late.conf");
}

TEST(PreLoginDaemonOrphan, TheInstallationIsOrphanedOnlyWhenItsProgramIsGoneForGood) {
    const struct Case {
        // A missing program means an orphan unless it may just be on a volume that is not mounted.
        // For /media/ext/ferrovel/ferrovel-prelogin the answer is false with nothing mounted and
        // true once media/ext is mounted without the file. The volume may also sit one level
        // deeper, as in /media/alice/ext. The path /media names no volume below it, and /srv is
        // not a place for volumes, so both are orphaned when the file is gone. A missing or
        // undecodable record gives false.
        const char* name;
        std::optional<std::string> record;  // the install record's text; none: no record
        std::vector<std::string> files;     // below the root
        std::set<std::string> mounted;      // folders below the root
        bool orphaned;
    } cases[] = {
        {"no record", std::nullopt, {}, {}, false},
        {"a record that does not decode", R"({"source":"/x"})", {}, {}, false},
        {"the source is there", R"({"sourcePath":"/opt/ferrovel/ferrovel-prelogin"})",
         {"opt/ferrovel/ferrovel-prelogin"}, {}, false},
        {"the source is gone", R"({"sourcePath":"/opt/ferrovel/ferrovel-prelogin"})", {}, {}, true},
        {"on a volume that is not mounted", R"({"sourcePath":"/media/ext/ferrovel/ferrovel-prelogin"})", {}, {},
         false},
        {"on a mounted volume without it", R"({"sourcePath":"/media/ext/ferrovel/ferrovel-prelogin"})", {},
         {"media/ext"}, true},
        {"on a user's mounted volume", R"({"sourcePath":"/media/alice/ext/ferrovel-prelogin"})", {},
         {"media/alice/ext"}, true},
        {"under /mnt, mounted", R"({"sourcePath":"/mnt/apps/ferrovel-prelogin"})", {}, {"mnt/apps"}, true},
        {"on a mounted volume with it", R"({"sourcePath":"/media/ext/ferrovel-prelogin"})",
         {"media/ext/ferrovel-prelogin"}, {"media/ext"}, false},
        {"/media alone", R"({"sourcePath":"/media"})", {}, {}, true},
        {"a mount outside /media does not count", R"({"sourcePath":"/srv/apps/ferrovel-prelogin"})", {},
         {"srv/apps"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchRoot root;
        // Written through the store so that the record is accepted as trusted, unlike the one
        // planted after the loop.
        if (c.record)
            root.store.write(bytesOf(*c.record), root.paths.installRecordFile());
        for (const auto& file : c.files)
            plant(root.folder.path() / file, "x", 0755);
        // The mount callback is asked about paths below the scratch root, so the table's relative
        // folders are joined to it.
        std::set<fs::path> mounted;
        for (const auto& folder : c.mounted)
            mounted.insert(root.folder.path() / folder);
        EXPECT_EQ(PreLoginDaemonCore::installationOrphaned(
                      root.store, [&](const fs::path& folder) { return mounted.contains(folder); }),
                  c.orphaned);
    }
    // An untrusted record counts as none.
    ScratchRoot root;
    plant(root.paths.installRecordFile(), R"({"sourcePath":"/opt/gone"})", 0644);
    // /opt/gone does not exist and is not on a removable volume, so an accepted record would give
    // true here.
    EXPECT_FALSE(PreLoginDaemonCore::installationOrphaned(root.store, [](const fs::path&) { return false; }));

    // The live mount check.
    EXPECT_TRUE(PreLoginDaemonCore::isMountPoint("/"));
    // Linux mounts /proc separately, while macOS has no such folder, hence the guard.
    if (fs::exists("/proc/self")) {
        EXPECT_TRUE(PreLoginDaemonCore::isMountPoint("/proc"));
    }
    EXPECT_FALSE(PreLoginDaemonCore::isMountPoint(root.folder.path()));
    // A path that does not exist gives false, not an error.
    EXPECT_FALSE(PreLoginDaemonCore::isMountPoint(root.folder.path() / "missing"));
}

TEST(PreLoginBinaryIdentity, NoticesAProgramReplacedOnDisk) {
    testsupport::TemporaryFolder folder{"ferrovel-prelogin-identity"};
    const fs::path program = folder.path() / "ferrovel-prelogin";
    plant(program, "version-1", 0755);
    // Takes a stamp of the file now; replacedOnDisk compares the file then on disk with it.
    const PreLoginBinaryIdentity identity(program);
    ASSERT_TRUE(identity.stamp().has_value());
    EXPECT_FALSE(identity.replacedOnDisk());

    // Same length, new modification time.
    plant(program, "version-2", 0755);
    // The first entry leaves the access time alone, and the second sets the modification time to
    // 1,000,000 seconds and 5 nanoseconds. Both texts are nine bytes long, so size gives nothing
    // away, and a fixed time far in the past does not depend on how finely the file system keeps
    // time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
    EXPECT_TRUE(identity.replacedOnDisk());

    const PreLoginBinaryIdentity second(program);
    fs::remove(program);
    // A program that has been removed counts as replaced.
    EXPECT_TRUE(second.replacedOnDisk());
    // Again nine bytes, but with a current modification time against the 1,000,000 seconds stamped
    // above. The files differ in time even where the file system hands out the freed inode number
    // again.
    plant(program, "version-3", 0755);
    EXPECT_TRUE(second.replacedOnDisk()) << "a new file is another inode";

    const PreLoginBinaryIdentity never(folder.path() / "missing");
    EXPECT_FALSE(never.stamp().has_value());
    plant(folder.path() / "missing", "now here", 0755);
    // Without a stamp from the start there is nothing to compare with, so a file that appears
    // later is not taken for a replacement.
    EXPECT_FALSE(never.replacedOnDisk());

    // What a file holds, whatever its path: printf 'version-3' | sha256sum
    EXPECT_EQ(PreLoginBinaryIdentity::contentDigestOf(program),
              "f16fb750ae98412628f0ba5bca16606e2d8553d753fb7c249288a158fabde64e");
    // An absent file gives no digest, rather than the digest of empty content.
    EXPECT_EQ(PreLoginBinaryIdentity::contentDigestOf(folder.path() / "absent"), std::nullopt);
}

}  // namespace
}  // namespace ferrovel
