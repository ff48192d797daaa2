/*
 * Checks how the systemd registry turns systemctl's exit codes and texts into statuses and errors,
 * without starting a process. Each test queues answers on a scripted runner, gives the runner to a
 * registry, calls the registry and then reads back the recorded argument vectors. Answers are
 * handed out in call order, so a script must follow the order in which the registry asks:
 * `is-enabled` before `is-active`, and `enable` before the reading that follows a refusal. A
 * second kind of runner calls back into the registry from inside `run`, to catch the status while
 * an enable is under way.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/ProcessRunner.h"
#include "platform/ServiceManagement/InMemoryBackgroundServiceRegistry.h"
#include "platform/ServiceManagement/SystemdServiceRegistry.h"

using namespace ferrovel::platform;

namespace {

// Stands for a systemctl that started and exited by itself. `timedOut` is not touched, so a case
// that needs a hang sets it on the returned result.
ProcessResult systemctlAnswer(int exitCode, std::string out, std::string err = {}) {
    ProcessResult result;
    result.started = true;
    result.exitCode = exitCode;
    result.standardOutput = std::move(out);
    result.standardError = std::move(err);
    return result;
}

}  // namespace

TEST(SystemdServiceRegistry, MapsWhatIsEnabledSays) {
    struct Case {
        const char* what;
        ProcessResult answer;
        BackgroundServiceStatus expected;
    };
    // `started` is left at its default, unlike in systemctlAnswer, so this is a program that could
    // not be launched at all.
    ProcessResult notStarted;
    notStarted.error = "no such program";
    // Carries exit code 0 and the text "enabled" on purpose: the time-out has to outweigh both,
    // and the case expects notFound.
    ProcessResult timedOut = systemctlAnswer(0, "enabled\n");
    timedOut.timedOut = true;
    const Case cases[] = {
        {"enabled", systemctlAnswer(0, "enabled\n"), BackgroundServiceStatus::enabled},
        {"enabled for this boot", systemctlAnswer(0, "enabled-runtime\n"), BackgroundServiceStatus::enabled},
        {"disabled", systemctlAnswer(1, "disabled\n"), BackgroundServiceStatus::notRegistered},
        {"masked", systemctlAnswer(1, "masked\n"), BackgroundServiceStatus::notRegistered},
        {"static", systemctlAnswer(0, "static\n"), BackgroundServiceStatus::notRegistered},
        {"not found", systemctlAnswer(4, "not-found\n"), BackgroundServiceStatus::notFound},
        {"no unit file at all",
         systemctlAnswer(1, "", "Failed to get unit file state for x.socket: No such file or directory\n"),
         BackgroundServiceStatus::notFound},
        {"systemctl missing", notStarted, BackgroundServiceStatus::notFound},
        {"systemctl hung", timedOut, BackgroundServiceStatus::notFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new runner for each case, so calls 0 and 1 below belong to this case alone.
        auto runner = std::make_shared<ScriptedProcessRunner>();
        runner->script(c.answer);
        SystemdServiceRegistry registry(runner, SystemdServiceRegistry::standardUnit);
        EXPECT_EQ(registry.status(), c.expected);
        // An enabled unit is asked next whether it is up (unscripted here: the answer cannot tell).
        const bool enabled = c.expected == BackgroundServiceStatus::enabled;
        // ASSERT, because the lines below index into the calls. Any answer other than enabled
        // settles the status with one question: "masked" stops after `is-enabled`, while
        // "enabled-runtime" goes on to `is-active`.
        ASSERT_EQ(runner->calls().size(), enabled ? 2u : 1u);
        EXPECT_EQ(runner->calls()[0].argv,
                  (std::vector<std::string>{"systemctl", "is-enabled", "ferrovel-prelogin.socket"}));
        if (enabled) {
            EXPECT_EQ(runner->calls()[1].argv,
                      (std::vector<std::string>{"systemctl", "is-active", "ferrovel-prelogin.socket"}));
        }
    }
}

// Enabled is not enough: a unit systemd does not hold open serves nobody, and shows as not registered.
TEST(SystemdServiceRegistry, AnEnabledUnitCountsOnlyWhileItIsUp) {
    ProcessResult notStarted;
    notStarted.error = "no such program";
    struct Case {
        const char* what;
        ProcessResult isActive;
        BackgroundServiceStatus expected;
    };
    // An exit with a failure code is an answer, even with empty output, and counts as not up. A
    // systemctl that never started is no answer, so the earlier "enabled" stands. The same failure
    // on `is-enabled` reads as notFound instead.
    const Case cases[] = {
        {"listening", systemctlAnswer(0, "active\n"), BackgroundServiceStatus::enabled},
        {"reloading", systemctlAnswer(0, "reloading\n"), BackgroundServiceStatus::enabled},
        {"stopped", systemctlAnswer(3, "inactive\n"), BackgroundServiceStatus::notRegistered},
        {"failed", systemctlAnswer(3, "failed\n"), BackgroundServiceStatus::notRegistered},
        {"no systemd running",
         systemctlAnswer(1, "",
                         "System has not been booted with systemd as init system (PID 1). Can't operate.\n"),
         BackgroundServiceStatus::notRegistered},
        {"cannot tell", notStarted, BackgroundServiceStatus::enabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto runner = std::make_shared<ScriptedProcessRunner>();
        // Answers the first question the same way in each case, so that the second one is asked
        // and decides the result.
        runner->script(systemctlAnswer(0, "enabled\n"));
        runner->script(c.isActive);
        SystemdServiceRegistry registry(runner, SystemdServiceRegistry::standardUnit);
        EXPECT_EQ(registry.status(), c.expected);
    }
}

TEST(SystemdServiceRegistry, EnablesAndDisablesTheUnitWithArgumentVectors) {
    auto runner = std::make_shared<ScriptedProcessRunner>();
    runner->script(systemctlAnswer(0, ""));
    runner->script(systemctlAnswer(0, ""));
    // The text ends in a newline and the expected message does not: the registry trims what
    // systemctl printed before it throws.
    runner->script(systemctlAnswer(1, "", "Failed to disable unit: Access denied\n"));
    SystemdServiceRegistry registry(runner, "ferrovel-prelogin.socket");
    registry.registerService();
    registry.unregisterService();
    try {
        registry.unregisterService();
        ADD_FAILURE() << "a refused disable must throw";
    } catch (const BackgroundServiceError& error) {
        EXPECT_STREQ(error.what(), "Failed to disable unit: Access denied");
    }
    // Three calls for three requests: a refused disable is reported straight away, with no
    // follow-up `is-enabled` such as a refused enable gets.
    const auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"systemctl", "enable", "--now", "ferrovel-prelogin.socket"}));
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"systemctl", "disable", "--now", "ferrovel-prelogin.socket"}));
}

TEST(SystemdServiceRegistry, ReportsFailuresThatSayNothing) {
    auto runner = std::make_shared<ScriptedProcessRunner>();
    // Only the enable is scripted. The follow-up `is-enabled` reading finds no answer and cannot
    // tell, and with no text from systemctl either, the message is built from the verb and the
    // exit status.
    runner->script(systemctlAnswer(3, ""));
    SystemdServiceRegistry registry(runner, "ferrovel-prelogin.socket");
    try {
        registry.registerService();
        ADD_FAILURE() << "a failed enable must throw";
    } catch (const BackgroundServiceError& error) {
        EXPECT_STREQ(error.what(), "systemctl enable failed with status 3");
    }
    // Nothing scripted: the scripted runner reports systemctl as not started.
    EXPECT_THROW(registry.registerService(), BackgroundServiceError);
}

// A refused enable: a unit that was never installed says how to install it; any other refusal keeps
// systemctl's own text, and so does a refusal whose follow-up reading could not tell.
TEST(SystemdServiceRegistry, ARefusedEnableOfAUnitNeverInstalledSaysHowToInstallIt) {
    ProcessResult notStarted;
    notStarted.error = "no such program";
    // Exit code 0 with no text, but timed out: the reading must count as unable to tell, not as a
    // unit that exists or is missing.
    ProcessResult hung = systemctlAnswer(0, "");
    hung.timedOut = true;
    // This text already says that the unit does not exist, yet the registry does not decide by it.
    // Only the `is-enabled` reading does: when that reading cannot start or hangs, the same
    // refusal keeps this text instead of the install hint.
    const ProcessResult missing =
        systemctlAnswer(1, "", "Failed to enable unit, unit ferrovel-prelogin.socket does not exist.\n");
    const ProcessResult noBus = systemctlAnswer(
        1, "", "System has not been booted with systemd as init system (PID 1). Can't operate.\n");
    struct Case {
        const char* what;
        ProcessResult enable;
        ProcessResult isEnabled;
        // Passed as the registry's third argument. When it is empty, the registry falls back to a
        // sentence of its own that names the unit.
        std::string notInstalledText;
        std::string expected;
    };
    const Case cases[] = {
        {"no unit file", missing,
         systemctlAnswer(1, "", "Failed to get unit file state for ferrovel-prelogin.socket: No such file\n"),
         "install it first", "install it first"},
        {"systemd says not-found", missing, systemctlAnswer(4, "not-found\n"), "install it first",
         "install it first"},
        {"no text given", missing, systemctlAnswer(4, "not-found\n"), "",
         "systemd has no unit ferrovel-prelogin.socket: it is not installed"},
        {"installed, but no systemd runs", noBus, systemctlAnswer(0, "enabled\n"), "install it first",
         "System has not been booted with systemd as init system (PID 1). Can't operate."},
        {"installed, but refused", systemctlAnswer(1, "", "Failed to enable unit: Access denied\n"),
         systemctlAnswer(1, "disabled\n"), "install it first", "Failed to enable unit: Access denied"},
        {"the reading could not start", missing, notStarted, "install it first",
         "Failed to enable unit, unit ferrovel-prelogin.socket does not exist."},
        {"the reading hung", missing, hung, "install it first",
         "Failed to enable unit, unit ferrovel-prelogin.socket does not exist."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto runner = std::make_shared<ScriptedProcessRunner>();
        runner->script(c.enable);
        runner->script(c.isEnabled);
        SystemdServiceRegistry registry(runner, SystemdServiceRegistry::standardUnit, c.notInstalledText);
        try {
            registry.registerService();
            ADD_FAILURE() << "a refused enable must throw";
        } catch (const BackgroundServiceError& error) {
            EXPECT_EQ(std::string(error.what()), c.expected);
        }
        const auto calls = runner->calls();
        // The enable and one reading, nothing more. Even where the reading says "enabled", no
        // `is-active` follows, because the reading serves only to choose the error text.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].argv,
                  (std::vector<std::string>{"systemctl", "enable", "--now", "ferrovel-prelogin.socket"}));
        EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"systemctl", "is-enabled", "ferrovel-prelogin.socket"}));
        // The enable is over: nothing waits on an authorisation any more.
        runner->script(c.isEnabled);
        // The cases lead to different statuses here, so only the one they must all avoid is
        // checked. It would show if the mark set for the duration of an enable outlived the
        // exception.
        EXPECT_NE(registry.status(), BackgroundServiceStatus::requiresApproval);
    }
}

TEST(InMemoryBackgroundServiceRegistry, PlaysItsScript) {
    InMemoryBackgroundServiceRegistry registry;
    EXPECT_EQ(registry.status(), BackgroundServiceStatus::notRegistered);
    // One script entry sets both effects of the next register call: the status it leaves behind
    // and, since a text is given, the error it throws.
    registry.scriptRegister(BackgroundServiceStatus::requiresApproval, "needs approval");
    EXPECT_THROW(registry.registerService(), BackgroundServiceError);
    EXPECT_EQ(registry.status(), BackgroundServiceStatus::requiresApproval);
    // No text means the call succeeds, and the status returns to notRegistered.
    registry.scriptUnregister(std::nullopt);
    registry.unregisterService();
    EXPECT_EQ(registry.status(), BackgroundServiceStatus::notRegistered);
    EXPECT_EQ(registry.registerCalls(), 1);
    EXPECT_EQ(registry.unregisterCalls(), 1);
    // The three status() expectations above are the reads counted here; registering and
    // unregistering add none.
    EXPECT_EQ(registry.statusReads(), 3);
}

namespace {

// A runner whose enable waits on the user: while it runs, the registry is asked for its status.
class AuthorisingRunner final : public ProcessRunner {
public:
    // Set after construction, because the registry needs its runner first. It must be set before
    // the first enable, which dereferences it.
    SystemdServiceRegistry* registry = nullptr;
    std::optional<BackgroundServiceStatus> seenWhileEnabling;
    bool enabled = false;

    ProcessResult run(std::vector<std::string> argv, ProcessOptions) override {
        // Index 0 is the program and index 1 the verb. `at` throws on a shorter vector instead of
        // reading past its end.
        if (argv.at(1) == "enable") {
            // Asked before `enabled` is set, so a systemctl question put by this nested call would
            // still be answered "disabled". The registry must therefore know by itself that an
            // enable is running, and must not hold a lock here that status() also needs.
            seenWhileEnabling = registry->status();
            enabled = true;
            return systemctlAnswer(0, "");
        }
        if (argv.at(1) == "is-active")
            return systemctlAnswer(enabled ? 0 : 3, enabled ? "active\n" : "inactive\n");
        // Every verb other than `enable` and `is-active` gets the `is-enabled` answer.
        return systemctlAnswer(enabled ? 0 : 1, enabled ? "enabled\n" : "disabled\n");
    }
};

}  // namespace

TEST(SystemdServiceRegistry, RequiresApprovalWhileAnEnableWaitsOnItsAuthorisation) {
    auto runner = std::make_shared<AuthorisingRunner>();
    SystemdServiceRegistry registry(runner, "ferrovel-prelogin.socket");
    runner->registry = &registry;
    EXPECT_EQ(registry.status(), BackgroundServiceStatus::notRegistered);
    registry.registerService();
    // An empty optional would compare unequal, so this also shows that the enable reached the
    // runner and the nested status call returned.
    EXPECT_EQ(runner->seenWhileEnabling, BackgroundServiceStatus::requiresApproval);
    EXPECT_EQ(registry.status(), BackgroundServiceStatus::enabled);
}
