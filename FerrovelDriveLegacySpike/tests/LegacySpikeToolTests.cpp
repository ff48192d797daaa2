// The developer drive command line's parts: the controllable store, the records and their files,
// process identity, the server check, control generations, parsing, and the serve and control runs
// in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "FerrovelDriveLegacySpike/Tool/ControlledDriveStore.h"
#include "FerrovelDriveLegacySpike/Tool/LegacySpikeCommand.h"
#include "FerrovelDriveLegacySpike/tests/LoopbackNFSServerTestSupport.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using namespace std::chrono_literals;
using ferrovel::testsupport::waitFor;

std::string toolFileText(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// function returns. Existing content is replaced.
void writeText(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p) << text;
}

// --- The controllable store ------------------------------------------------------------------------

std::shared_ptr<ControlledDriveStore> controlled(std::chrono::nanoseconds ceiling = 1h) {
    // The ceiling bounds how long a frozen store holds an operation before refusing it as offline.
    // One hour means a held operation ends by the thaw within a test; 0ns makes it refuse at once.
    return std::make_shared<ControlledDriveStore>(
        std::make_shared<InMemoryDriveStore>(DriveFixtureSeed::compatibility), ceiling, 0ns, 2ms);
}

TEST(ControlledDriveStoreThreads, AFrozenStoreHoldsOperationsUntilThawed) {
    auto store = controlled();
    // Looked up before the freeze, since a lookup on the frozen store would block this thread.
    const DriveNodeID design = store->lookup("Design", store->root()).id;
    EXPECT_EQ(store->stalledOperationCount(), 0);

    store->setFrozen(true);
    store->setFrozen(true);
    EXPECT_EQ(store->root(), DriveNodeID{1});  // answers while frozen
    auto lookup =
        std::async(std::launch::async, [&] { return store->lookup("hello.txt", design).attributes.size; });
    // Waiting for the count proves that the lookup has reached the gate. Without it, the timeout
    // checked next could merely mean that the other thread had not started yet.
    ASSERT_TRUE(waitFor([&] { return store->stalledOperationCount() == 1; }));
    EXPECT_EQ(lookup.wait_for(0s), std::future_status::timeout);
    store->setFrozen(false);  // once thaws it, however often it was frozen
    // 20 is the length of "hello from Ferrovel" with its newline.
    EXPECT_EQ(lookup.get(), 20u);
    // The count is a running total of operations that were held, not of those waiting now, so the
    // thaw does not lower it.
    EXPECT_EQ(store->stalledOperationCount(), 1);
    EXPECT_FALSE(store->isFrozen());
}

TEST(ControlledDriveStore, CeilingsAndTheOfflineSwitch) {
    auto store = controlled(0ns);
    store->setFrozen(true);
    // Two rounds show that each refused operation is counted: 1 after the first, 2 after the
    // second.
    for (int i = 1; i <= 2; ++i) {
        try {
            store->capacity();
            ADD_FAILURE() << "a frozen store with no ceiling answered";
        } catch (const DriveStoreError& e) {
            EXPECT_EQ(e.kind(), DriveStoreError::Kind::offline);
        }
        EXPECT_EQ(store->stalledOperationCount(), i);
    }
    store->setFrozen(false);
    store->setOnline(false);
    EXPECT_THROW(store->capacity(), DriveStoreError);
    EXPECT_EQ(store->stalledOperationCount(), 2);  // offline is the wrapped store's, not the gate's
    store->setOnline(true);
    // Answering again shows that going offline left nothing behind that must be reset.
    EXPECT_EQ(store->capacity().maximumReadBytes, 1'048'576);
}

// --- Records and files -----------------------------------------------------------------------------

const LegacySpikeState sampleState{1, 4711, "17.42", "boot-1", "00112233445566778899aabbccddeeff", 2049};

TEST(LegacySpikeRecordsCodec, RecordsAreSortedCompactJsonAndReadStrictly) {
    EXPECT_EQ(
        sampleState.json(),
        R"({"bootIdentifier":"boot-1","exportSecret":"00112233445566778899aabbccddeeff","nfsPort":2049,)"
        R"("pid":4711,"startTime":"17.42","version":1})");
    EXPECT_EQ(sampleState.exportPath(), "/ferrovel/00112233445566778899aabbccddeeff/Ferrovel Drive");
    EXPECT_EQ((LegacySpikeControl{7, false, true}.json()),
              R"({"frozen":true,"generation":7,"online":false})");

    // Returns the sample record's JSON with one field changed. An empty value removes the field;
    // any other value is parsed as JSON, so its type counts: "\"4711\"" puts in a string, and
    // 17.42 a number.
    auto withField = [](const std::string& key, const std::string& value) {
        nlohmann::json j = nlohmann::json::parse(sampleState.json());
        if (value.empty())
            j.erase(key);
        else
            j[key] = nlohmann::json::parse(value);
        return j.dump();
    };
    // The version must be an integer but is not compared with the known one, so 7 decodes. Unknown
    // fields are ignored, as the next check shows.
    EXPECT_EQ(LegacySpikeState::decode(withField("version", "7"))->version, 7);
    EXPECT_EQ(LegacySpikeState::decode(withField("extra", "[1]")), sampleState);
    // Each row breaks one field: nfsPort is missing, above 65535 or negative; pid is a string or
    // exceeds the 32-bit maximum of 2147483647; startTime is a number instead of a string; version
    // has a fraction.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{{"nfsPort", ""},
                                                                                     {"nfsPort", "70000"},
                                                                                     {"nfsPort", "-1"},
                                                                                     {"pid", "\"4711\""},
                                                                                     {"pid", "3000000000"},
                                                                                     {"startTime", "17.42"},
                                                                                     {"version", "1.5"}}) {
        SCOPED_TRACE(key + "=" + value);
        EXPECT_EQ(LegacySpikeState::decode(withField(key, value)), std::nullopt);
    }
    EXPECT_EQ(LegacySpikeState::decode("[]"), std::nullopt);
    EXPECT_EQ(LegacySpikeState::decode("{"), std::nullopt);
    // The number 1 is not accepted for true.
    EXPECT_EQ(LegacySpikeControl::decode(R"({"frozen":1,"generation":7,"online":false})"), std::nullopt);
    // The largest 64-bit generation must survive exactly; going through a double would round it.
    EXPECT_EQ(
        LegacySpikeControl::decode(R"({"frozen":true,"generation":18446744073709551615,"online":false})"),
        (LegacySpikeControl{UINT64_MAX, false, true}));
}

TEST(LegacySpikeFiles, WritesReplaceWholeAndOnlyThisUsersPlainFilesAreRead) {
    testsupport::TemporaryFolder folder;
    const auto state = folder.path() / "d.json";
    EXPECT_EQ(LegacySpikeFiles::controlURL(state).string(), state.string() + ".control");
    EXPECT_EQ(LegacySpikeFiles::acknowledgementURL(state).string(), state.string() + ".ack");

    // The old content is far longer than the record, so writing over it in place without
    // truncating would leave x characters at the end.
    writeText(state, std::string(10'000, 'x'));
    sampleState.write(state);
    EXPECT_EQ(toolFileText(state), sampleState.json());
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    // The record holds the export secret, so the group and others get no access. The mask drops
    // the file type bits, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The state file is the single entry expected; a temporary file left beside it would make the
    // distance 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);  // no temporary left
    EXPECT_EQ(LegacySpikeState::read(state), sampleState);

    // Expects the read to throw the unreadable kind with the path and the given reason in its
    // text.
    auto expectUnreadable = [](const std::filesystem::path& p, const std::string& reason) {
        try {
            LegacySpikeState::read(p);
            ADD_FAILURE() << p;
        } catch (const LegacySpikeRuntimeError& e) {
            EXPECT_EQ(e.kind(), LegacySpikeRuntimeError::Kind::stateFileUnreadable);
            EXPECT_EQ(e.description(), "cannot read " + p.string() + ": " + reason);
        }
    };
    expectUnreadable(folder.path() / "missing.json", "No such file or directory");
    // The link leads to a valid record that was read successfully just above, so the refusal is
    // about the link itself.
    std::filesystem::create_symlink(state, folder.path() / "link.json");
    expectUnreadable(folder.path() / "link.json", "Too many levels of symbolic links");
    // Where reading a state file throws, reading a control gives nullopt, so a caller that polls
    // can simply try again.
    EXPECT_EQ(LegacySpikeControl::read(folder.path() / "link.json"), std::nullopt);
    // Sound JSON that lacks the other fields gets a message of its own, apart from files that
    // could not be read at all.
    writeText(folder.path() / "bad.json", R"({"nfsPort":1})");
    try {
        LegacySpikeState::read(folder.path() / "bad.json");
        ADD_FAILURE();
    } catch (const LegacySpikeRuntimeError& e) {
        EXPECT_EQ(e.description(), (folder.path() / "bad.json").string() + " is not a spike state file");
    }

    // A file another user planted is not this server's, however well formed.
    if (::geteuid() == 0) {
        // Giving a file to another user takes root, so this part runs only then. The control is
        // read once before the change of owner, which leaves ownership as the sole reason for the
        // later nullopt.
        const auto control = LegacySpikeFiles::controlURL(state);
        LegacySpikeControl{3, false, true}.write(control);
        EXPECT_EQ(LegacySpikeControl::read(control), (LegacySpikeControl{3, false, true}));
        ASSERT_EQ(::chown(control.c_str(), 65534, 65534), 0);
        EXPECT_EQ(LegacySpikeControl::read(control), std::nullopt);
        ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
        expectUnreadable(state, "it belongs to another user");
    }

    try {
        sampleState.write(folder.path() / "no such folder" / "s.json");
        ADD_FAILURE();
    } catch (const LegacySpikeRuntimeError& e) {
        EXPECT_EQ(e.description(), "cannot read " + (folder.path() / "no such folder" / "s.json").string() +
                                       ": could not be created");
    }
    // A plain file cannot be renamed over a directory. Systems differ in the error for one that is
    // not empty, so either errno is accepted below.
    std::filesystem::create_directory(folder.path() / "occupied");
    std::filesystem::create_directory(folder.path() / "occupied" / "inside");
    try {
        sampleState.write(folder.path() / "occupied");
        ADD_FAILURE();
    } catch (const LegacySpikeRuntimeError& e) {
        EXPECT_TRUE(e.description().ends_with(": rename failed with errno " + std::to_string(EISDIR)) ||
                    e.description().ends_with(": rename failed with errno " + std::to_string(ENOTEMPTY)))
            << e.description();
    }
}

TEST(LegacySpikeFiles, PathsExpandTheHomeDirectory) {
    // Replaces HOME for this test, so the expected paths do not depend on who runs it.
    testsupport::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(LegacySpikeFiles::expandedPath("~/d.json"), "/home/someone/d.json");
    EXPECT_EQ(LegacySpikeFiles::expandedPath("~"), "/home/someone");
    // A name after the tilde means that user's home directory, so HOME plays no part here.
    EXPECT_EQ(LegacySpikeFiles::expandedPath("~root/x"), "/root/x");
    EXPECT_EQ(LegacySpikeFiles::expandedPath("/a/b"), "/a/b");
    // A relative path is completed with the current directory, and leading dashes get no special
    // treatment. The parser relies on this when an option's value looks like an option.
    EXPECT_EQ(LegacySpikeFiles::expandedPath("--mount-point"),
              std::filesystem::current_path() / "--mount-point");
}

// --- Process identity, the server check and control generations -----------------------------------

TEST(LegacySpikeProcess, TheServerCheckRefusesAnotherBootADeadProcessAndAReusedPid) {
    const std::string boot = LegacySpikeProcess::bootIdentifier();
    EXPECT_NE(boot, "unknown");
    EXPECT_EQ(LegacySpikeProcess::bootIdentifier(), boot);
    const int32_t self = static_cast<int32_t>(::getpid());
    const auto started = LegacySpikeProcess::startTime(self);
    ASSERT_TRUE(started);
    EXPECT_NE(started->find('.'), std::string::npos);
    // The start time has to read the same on every call, because the server check compares it with
    // the text stored in the state file.
    EXPECT_EQ(LegacySpikeProcess::startTime(self), started);

    // A child that has ended and been reaped leaves its pid unused (for now).
    const pid_t child = ::fork();
    // The child leaves through _exit so that it does not run the test program's own exit handlers
    // or flush its copied buffers.
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    // This holds only after the wait above: an ended child that has not been reaped still has its
    // pid.
    EXPECT_FALSE(LegacySpikeProcess::isRunning(child));
    EXPECT_EQ(LegacySpikeProcess::startTime(child), std::nullopt);
    EXPECT_TRUE(LegacySpikeProcess::isRunning(self));

    struct Case {
        std::string name;
        LegacySpikeState state;
        std::optional<std::string> error;
    };
    // The first row describes this very process and is accepted. Each of the others changes one
    // field of it: the boot identifier, the pid, or the start time. A live pid is therefore not
    // enough; the start time tells a reused one from the server's.
    const std::vector<Case> cases = {
        {"this process", {1, self, *started, boot, "", 1}, std::nullopt},
        {"another boot",
         {1, self, *started, "other-boot", "", 1},
         "the state file was written before the last reboot"},
        {"a killed server",
         {1, child, *started, boot, "", 1},
         "no process " + std::to_string(child) + " is running"},
        {"a reused pid",
         {1, self, "1.5", boot, "", 1},
         "process " + std::to_string(self) +
             " is not the one that wrote the state file (the pid was reused)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            LegacySpikeRuns::checkServer(c.state);
            // Reached when nothing was thrown, which is right only for the row without an error.
            EXPECT_FALSE(c.error);
        } catch (const LegacySpikeRuntimeError& e) {
            // The substitute text matches no message, so an unexpected refusal of the first row
            // fails and shows its reason.
            EXPECT_EQ(e.description(), c.error.value_or("(none)"));
        }
    }
}

TEST(LegacySpikeRuns, ControlGenerationsFollowThePreviousControl) {
    using V = LegacySpikeRuns::ControlVerb;
    struct Case {
        std::optional<LegacySpikeControl> previous;
        V verb;
        bool online;
        LegacySpikeControl next;
    };
    // Without a previous control the verbs start from generation 0, online and not frozen, so the
    // first result has generation 1. Each verb changes its own switch and keeps the other: from
    // {4, offline, frozen}, going online gives {5, online, frozen}. Freeze and thaw ignore the
    // online argument, as the rows passing false show. After UINT64_MAX the generation wraps to 0.
    const std::vector<Case> cases = {
        {std::nullopt, V::setOnline, false, {1, false, false}},
        {std::nullopt, V::freeze, false, {1, true, true}},
        {std::nullopt, V::thaw, false, {1, true, false}},
        {LegacySpikeControl{4, false, true}, V::setOnline, true, {5, true, true}},
        {LegacySpikeControl{4, false, false}, V::freeze, false, {5, false, true}},
        {LegacySpikeControl{4, false, true}, V::thaw, false, {5, false, false}},
        {LegacySpikeControl{UINT64_MAX, true, false}, V::freeze, false, {0, true, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LegacySpikeRuns::nextControl(c.previous, c.verb, c.online), c.next);
}

// --- Parsing ---------------------------------------------------------------------------------------

TEST(LegacySpikeCommand, ParsingAndItsUsageErrors) {
    // Pins the length of the usage text, so adding or removing a character there means updating
    // this number as well.
    EXPECT_EQ(LegacySpikeCommand::usage.size(), 380u);
    const auto here = std::filesystem::current_path();
    struct Accepted {
        std::vector<std::string> arguments;
        LegacySpikeInvocation invocation;
    };
    // Options may come in any order, and the true or false of set-online before or after them.
    // Whatever follows an option is taken as its value, so serve accepts --mount-point as a file
    // name; relative paths are resolved against the current directory.
    const std::vector<Accepted> accepted = {
        {{"serve", "--state", "/s"}, {LegacySpikeInvocation::Serve{"/s"}}},
        {{"serve", "--state", "--mount-point"}, {LegacySpikeInvocation::Serve{here / "--mount-point"}}},
        {{"mount", "--mount-point", "m", "--state", "/s"}, {LegacySpikeInvocation::Mount{"/s", here / "m"}}},
        {{"unmount", "--mount-point", "/m"}, {LegacySpikeInvocation::Unmount{"/m"}}},
        {{"set-online", "true", "--state", "/s"}, {LegacySpikeInvocation::SetOnline{"/s", true}}},
        {{"set-online", "--state", "/s", "false"}, {LegacySpikeInvocation::SetOnline{"/s", false}}},
        {{"freeze", "--state", "/s"}, {LegacySpikeInvocation::Freeze{"/s"}}},
        {{"thaw", "--state", "/s"}, {LegacySpikeInvocation::Thaw{"/s"}}},
    };
    for (const auto& a : accepted)
        EXPECT_EQ(LegacySpikeCommand::parse(a.arguments), a.invocation);

    // Some rows have more than one mistake and so fix which is reported. With two extra words the
    // first is named, and thaw given a stray true reports the missing --state, not the word.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{}, "no verb given"},
        {{"--help"}, "unknown verb '--help'"},
        {{"Serve", "--state", "s"}, "unknown verb 'Serve'"},
        {{"serve", "--state"}, "--state needs a value"},
        {{"serve", "--state", ""}, "--state was given an empty value"},
        {{"mount", "--state", "a", "--state", "b"}, "mount got --state more than once"},
        {{"unmount", "--state", "x", "--mount-point", "m"}, "unmount does not take --state"},
        {{"mount", "--mount-point", "m"}, "mount requires --state"},
        {{"mount", "--state", "s"}, "mount requires --mount-point"},
        {{"serve", "--state", "s", "extra", "more"}, "serve does not take 'extra'"},
        {{"serve", "-x", "--state", "s"}, "serve does not take '-x'"},
        {{"set-online", "--state", "s"}, "set-online requires true or false"},
        {{"set-online", "--state", "s", "true", "false"}, "set-online requires true or false"},
        {{"set-online", "--state", "s", "TRUE"}, "expected true or false, got 'TRUE'"},
        {{"thaw", "true"}, "thaw requires --state"},
    };
    for (const auto& [arguments, text] : refused) {
        SCOPED_TRACE(text);
        try {
            LegacySpikeCommand::parse(arguments);
            // Reached only if the parser returned, which is a failure for every row here.
            ADD_FAILURE() << "accepted";
        } catch (const LegacySpikeUsageError& e) {
            EXPECT_EQ(e.description(), text);
        }
    }
}

// --- The serve and control runs in this process ----------------------------------------------------

class LegacySpikeServeRun : public ::testing::Test {
protected:
    // Sets up a context that stays inside the test: output lines are collected, the short polls
    // keep waits brief, and signals are left alone because the test stops the run through the
    // latch. Serving and control runs need no mount driver, so asking for one throws.
    LegacySpikeServeRun() {
        context.queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
        context.sources = std::make_shared<platform::LiveDispatchSourceFactory>();
        context.nowMs = testing::wallClockMs;
        context.mountDriver = []() -> LegacyMountDriver& { throw std::logic_error("no mount driver here"); };
        context.out = [this](const std::string& line) {
            // The serving thread and the test thread both print through these callbacks, so the
            // lists are guarded.
            std::lock_guard lock(mutex);
            out.push_back(line);
        };
        context.err = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            err.push_back(line);
        };
        context.timings.controlPoll = 5ms;
        context.timings.acknowledgementPoll = 5ms;
        context.catchStopSignals = false;
    }
    ~LegacySpikeServeRun() override {
        // Raising the latch must come before the join, which would otherwise wait for a server
        // that was never told to stop. Joining here also ends the thread before the members it
        // uses are destroyed, even when a test stopped early at a failed assertion.
        context.latch->raise();
        if (serving.joinable())
            serving.join();
    }
    // Returns once the first line has been printed, so a test can then read the state file and
    // expect old control files to be gone.
    void startServing() {
        serving = std::thread([this] { LegacySpikeRuns::serve(state, context); });
        ASSERT_TRUE(waitFor([&] { return !lines().empty(); }));
    }
    // Hands out a copy taken under the lock, so the caller can go through it while the server
    // keeps printing.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return out;
    }
    bool printed(const std::string& line) {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    testsupport::TemporaryFolder folder;
    // This path and the two derived from it are built in declaration order, from folder and then
    // from state, so the order must be kept.
    const std::filesystem::path state = folder.path() / "d.json";
    const std::filesystem::path control = LegacySpikeFiles::controlURL(state);
    const std::filesystem::path acknowledgement = LegacySpikeFiles::acknowledgementURL(state);
    LegacySpikeContext context;
    std::mutex mutex;
    std::vector<std::string> out, err;
    std::thread serving;
};

TEST_F(LegacySpikeServeRun, AppliesEachNewControlOnceAndCleansUpOnStop) {
    LegacySpikeControl{9, false, true}.write(control);  // left by an earlier run: never applied
    writeText(acknowledgement, "stale");
    startServing();
    const LegacySpikeState written = LegacySpikeState::read(state);
    EXPECT_EQ(lines().front(),
              "serving on 127.0.0.1 port " + std::to_string(written.nfsPort) + "; state " + state.string());
    // The run is a thread of this process, so the recorded pid is the test's own. That also lets
    // the control verbs below pass the server check.
    EXPECT_EQ(written.pid, static_cast<int32_t>(::getpid()));
    EXPECT_EQ(written.exportSecret.size(), 32u);
    EXPECT_FALSE(std::filesystem::exists(control));
    EXPECT_FALSE(std::filesystem::exists(acknowledgement));

    // The starting state is no change; anything else is applied once, a lower generation too.
    LegacySpikeControl{0, true, false}.write(control);
    // This control belongs to a different state path, so the server must not pick it up; the count
    // of applied lines at the end would show it.
    LegacySpikeControl{5, false, false}.write(LegacySpikeFiles::controlURL(folder.path() / "probe"));
    LegacySpikeControl{3, false, false}.write(control);
    ASSERT_TRUE(waitFor([&] { return LegacySpikeControl::read(acknowledgement).has_value(); }));
    // The acknowledgement repeats the whole control, not just its generation.
    EXPECT_EQ(LegacySpikeControl::read(acknowledgement), (LegacySpikeControl{3, false, false}));
    LegacySpikeControl{2, true, false}.write(control);
    // The server acknowledges before it prints, so once this line is out the acknowledgement holds
    // generation 2. The freeze below makes generation 3 and would otherwise be satisfied by the
    // earlier acknowledgement of 3.
    ASSERT_TRUE(waitFor([&] { return printed("applied control generation 2 (online=true frozen=false)"); }));
    EXPECT_TRUE(printed("applied control generation 3 (online=false frozen=false)"));
    EXPECT_FALSE(printed("applied control generation 0 (online=true frozen=false)"));

    // The control verbs against it: each takes the control file's generation plus one.
    LegacySpikeRuns::freeze(state, context);
    // No wait is needed: the control run prints this line itself, on this thread, before it
    // returns.
    EXPECT_TRUE(printed("control generation 3 applied (online=true frozen=true)"));
    // Only the online switch changes; frozen stays true from the verb before, since each verb
    // builds on the control file.
    LegacySpikeRuns::setOnline(state, false, context);
    EXPECT_TRUE(printed("control generation 4 applied (online=false frozen=true)"));
    LegacySpikeRuns::thaw(state, context);
    EXPECT_TRUE(printed("control generation 5 applied (online=false frozen=false)"));
    // The serve run prints its line after the acknowledgement that let the control run go on.
    ASSERT_TRUE(waitFor([&] { return printed("applied control generation 5 (online=false frozen=false)"); }));
    const auto all = lines();
    const size_t appliedLines = std::count_if(all.begin(), all.end(), [](const std::string& l) {
        return l.starts_with("applied control generation");
    });
    // The five are generations 3 and 2, written directly, then 3, 4 and 5 from the verbs. A
    // control applied twice, or the one for the other path, would raise the count.
    EXPECT_EQ(appliedLines, 5u) << ::testing::PrintToString(all);

    context.latch->raise();
    // After this join the thread is no longer joinable, so the destructor skips its own. It also
    // makes sure that the clean-up has finished before the files are checked.
    serving.join();
    EXPECT_EQ(lines().back(), "stopping");
    for (const auto& p : {state, control, acknowledgement})
        EXPECT_FALSE(std::filesystem::exists(p)) << p;
}

TEST_F(LegacySpikeServeRun, AControlNobodyAcknowledgesTimesOutAndStays) {
    // No server runs in this test, so the wait is certain to run out; the short limit keeps that
    // quick.
    context.timings.acknowledgementTimeout = 50ms;
    LegacySpikeState self = sampleState;
    // The pid, start time and boot identifier are those of this process, so the server check
    // passes and the freeze gets as far as waiting for an answer. The sample's own values would be
    // refused before that.
    self.pid = static_cast<int32_t>(::getpid());
    self.startTime = *LegacySpikeProcess::startTime(self.pid);
    self.bootIdentifier = LegacySpikeProcess::bootIdentifier();
    self.write(state);
    try {
        LegacySpikeRuns::freeze(state, context);
        ADD_FAILURE();
    } catch (const LegacySpikeRuntimeError& e) {
        EXPECT_EQ(e.description(), "the server did not acknowledge control generation 1 in time");
    }
    // The control stays in place after the timeout, so the next verb counts on from it: the thaw
    // below makes generation 2.
    EXPECT_EQ(LegacySpikeControl::read(control), (LegacySpikeControl{1, true, true}));
    // An acknowledgement of a later generation is enough.
    LegacySpikeControl{8, true, true}.write(acknowledgement);
    // The acknowledgement says 8 and this verb waits for 2, so it succeeds at once. The printed
    // switches are those of its own control, not the acknowledged ones, which say frozen.
    LegacySpikeRuns::thaw(state, context);
    EXPECT_TRUE(printed("control generation 2 applied (online=true frozen=false)"));
}

}  // namespace
}  // namespace ferrovel
