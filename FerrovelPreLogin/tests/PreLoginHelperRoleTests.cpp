// The helper's role from its arguments, and the probe's bounded run of a child and the meaning of its
// exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "FerrovelPreLogin/Roles/PreLoginAccessibility.h"
#include "FerrovelPreLogin/Roles/PreLoginHelperRole.h"
#include "FerrovelPreLogin/Service/PreLoginDaemonMain.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

using namespace std::chrono_literals;
using HelperRole = PreLoginHelperRole;

// Words are compared exactly, case included, and by position: "agent" counts only as the first
// word, and "accessibility" needs "request" or "check" right after it. Further words are ignored,
// and the other word lists here choose the daemon.
TEST(PreLoginHelperRole, OnlyTheExactWordsChooseTheAgentOrTheProbe) {
    struct Case {
        std::vector<std::string> arguments;
        HelperRole expected;
    };
    const Case cases[] = {
        {{}, {HelperRole::Daemon{}}},
        {{"agent"}, {HelperRole::Agent{}}},
        {{"agent", "--verbose", "x"}, {HelperRole::Agent{}}},
        {{"Agent"}, {HelperRole::Daemon{}}},
        {{"accessibility"}, {HelperRole::Daemon{}}},
        {{"accessibility", "request"}, {HelperRole::Accessibility{true}}},
        {{"accessibility", "check"}, {HelperRole::Accessibility{false}}},
        {{"accessibility", "check", "more"}, {HelperRole::Accessibility{false}}},
        {{"accessibility", "Check"}, {HelperRole::Daemon{}}},
        {{"accessibility", "prompt"}, {HelperRole::Daemon{}}},
        {{"--socket", "/run/x.sock"}, {HelperRole::Daemon{}}},
        {{"", "agent"}, {HelperRole::Daemon{}}},
    };
    for (const Case& c : cases) {
        // The brackets make an empty word visible in the trace: {"", "agent"} reads [][agent].
        std::string words;
        for (const auto& word : c.arguments)
            words += "[" + word + "]";
        SCOPED_TRACE(words);
        EXPECT_EQ(HelperRole::fromArguments(c.arguments), c.expected);
    }
    // The table relies on equality looking at the flag inside Accessibility; without that, request
    // and check would pass for each other.
    EXPECT_NE((HelperRole{HelperRole::Accessibility{true}}), (HelperRole{HelperRole::Accessibility{false}}));
    EXPECT_EQ((HelperRole{HelperRole::Agent{}}).kind(), "agent");
}

TEST(PreLoginHelperRole, TheDaemonTakesItsTestSocketAndRootAndIgnoresOtherWords) {
    using Options = PreLoginDaemonMain::Options;
    struct Case {
        std::vector<std::string> arguments;
        Options expected;
    };
    // A --socket with no value after it leaves the defaults, nullopt for the socket and "/" for
    // the root. Words that are not options are passed over, and an option's value may contain a
    // space.
    const Case cases[] = {
        {{}, {std::nullopt, "/"}},
        {{"--socket", "/tmp/s.sock", "--root", "/tmp/root"}, {"/tmp/s.sock", "/tmp/root"}},
        {{"accessibility", "--root", "/scratch"}, {std::nullopt, "/scratch"}},
        {{"--socket"}, {std::nullopt, "/"}},
        {{"Agent", "--socket", "a b.sock"}, {"a b.sock", "/"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PreLoginDaemonMain::options(c.arguments), c.expected);
}

TEST(PreLoginAccessibility, TheExitStatusCarriesTheAnswerAndAnythingElseIsUnknown) {
    EXPECT_EQ(PreLoginAccessibility::exitStatus(true), 0);
    EXPECT_EQ(PreLoginAccessibility::exitStatus(false), 1);
    struct Case {
        std::optional<int32_t> status;
        std::optional<bool> granted;
    };
    // Only 0 and 1 are answers. Another status, or no status at all, gives nullopt, so a child
    // that died is not taken for a refusal.
    for (const Case& c : {Case{0, true}, Case{1, false}, Case{2, std::nullopt}, Case{-1, std::nullopt},
                          Case{std::nullopt, std::nullopt}}) {
        EXPECT_EQ(PreLoginAccessibility::granted(c.status), c.granted);
    }
    // Without a display there is nothing to post to.
    EXPECT_EQ(PreLoginAccessibility::run(false, ""), 1);
}

TEST(PreLoginAccessibility, AChildIsAskedWithItsArgumentsInOrderAndNeverOutlivesItsDeadline) {
    testsupport::TemporaryFolder folder("prelogin-probe");
    const std::filesystem::path sh = "/bin/sh";
    struct Case {
        const char* what;
        std::filesystem::path program;
        std::vector<std::string> arguments;
        std::optional<int32_t> status;
    };
    const std::string seen = (folder.path() / "seen").string();
    // In sh -c, the word after the script becomes $0, so "sh" fills that place and "accessibility"
    // is $1. "check me" arriving as one $2, with $# equal to 2, shows that arguments are neither
    // split at spaces nor joined. A death by a signal gives no status rather than a number.
    const Case cases[] = {
        {"exit 0", sh, {"-c", "exit 0"}, 0},
        {"exit 1", sh, {"-c", "exit 1"}, 1},
        {"exit 2", sh, {"-c", "exit 2"}, 2},
        {"a death by a signal", sh, {"-c", "kill -TERM $$"}, std::nullopt},
        {"the arguments after the program path, unchanged",
         sh,
         {"-c", "[ \"$1\" = accessibility ] && [ \"$2\" = 'check me' ] && [ $# = 2 ]", "sh", "accessibility",
          "check me"},
         0},
        {"a missing program", folder.path() / "missing", {"accessibility", "check"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PreLoginAccessibility::runDisclaimed(c.program, c.arguments, 10s), c.status);
    }
    // A hang is killed at its deadline and answers within about one poll of it.
    const auto began = std::chrono::steady_clock::now();
    // exec puts sleep in the shell's own process, so the kill at the deadline reaches the sleeping
    // process itself and leaves no child of the shell running for 60 seconds.
    EXPECT_EQ(PreLoginAccessibility::runDisclaimed(sh, {"-c", "exec sleep 60"}, 500ms), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - began;
    // The lower bound shows that nullopt came from the deadline and not from a child that failed
    // to start.
    EXPECT_GE(took, 500ms);
    // One poll in an idle machine; a loaded one may take longer to be scheduled, never the 60 s.
    EXPECT_LT(took, 500ms + 50 * PreLoginAccessibility::pollInterval);
    // A query maps the child's answer; a missing helper is unknown without waiting.
    EXPECT_EQ(PreLoginAccessibility::query(false, folder.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace ferrovel
