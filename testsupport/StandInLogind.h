#pragma once
// logind and the desktop's screen saver service as a test's own process (programs/StandInLogind.cpp)
// on the test's own buses, started and ended by its process ID, with a client for its control
// interface: signals it sends as logind would, and what it was asked.
#include <dbus/dbus.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/TestServerProcess.h"

namespace ferrovel::testsupport {

class StandInLogind {
public:
    // The stand-in's program: FERROVEL_STANDIN_LOGIND (ctest sets it for every test), else the build
    // folder's testsupport/ferrovel-standin-logind, looked for in the folders above the test program.
    // Taken at run time, so no test's compile line carries the build folder's path.
    static std::string programPath() {
        if (const char* set = std::getenv("FERROVEL_STANDIN_LOGIND"))
            return set;
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error)
            return {};
        for (auto folder = self.parent_path(); !folder.empty(); folder = folder.parent_path()) {
            const auto candidate = folder / "testsupport" / "ferrovel-standin-logind";
            if (std::filesystem::is_regular_file(candidate, error))
                return candidate.string();
            if (folder == folder.root_path())
                break;
        }
        return {};
    }

    struct Counts {
        uint32_t lockCalls = 0, suspendCalls = 0, simulatedActivity = 0, screenSaverInhibits = 0;
    };
    struct Inhibitor {
        std::string what, who, why, mode;
    };

    // Owns logind's name on systemBus and the screen saver's on sessionBus (the same bus when empty).
    // withSession false: this process has no login session. None when it cannot start; `why`, when
    // given, then says what failed.
    static std::optional<StandInLogind> start(const std::string& systemBus,
                                              const std::string& sessionBus = {}, bool withSession = true,
                                              std::string* why = nullptr) {
        const std::string program = programPath();
        if (program.empty()) {
            if (why)
                *why = "FERROVEL_STANDIN_LOGIND names no stand-in logind (ctest sets it to the build's "
                       "testsupport/ferrovel-standin-logind)";
            return std::nullopt;
        }
        std::vector<std::string> args{program, systemBus};
        if (!sessionBus.empty())
            args.push_back(sessionBus);
        if (!withSession)
            args.push_back("--no-session");
        std::string failed;
        auto process =
            TestServerProcess::start(program, args, std::chrono::seconds(10), &failed);
        if (!process) {
            if (why)
                *why = "the stand-in logind on " + systemBus + " did not start: " + failed +
                       " (its own lines, if any, are on stderr above)";
            return std::nullopt;
        }
        StandInLogind logind(std::move(*process));
        if (!logind.open(systemBus)) {
            if (why)
                *why =
                    "no control connection to the stand-in logind on " + systemBus + ": " + logind.lastError_;
            return std::nullopt;
        }
        return logind;
    }

    // Why the last order or question failed: the bus's error name and message; empty after a success.
    const std::string& lastError() const { return lastError_; }

    StandInLogind(StandInLogind&& other) noexcept
        : process_(std::move(other.process_)),
          control_(std::exchange(other.control_, nullptr)),
          lastError_(std::move(other.lastError_)) {}
    StandInLogind& operator=(StandInLogind&&) = delete;
    ~StandInLogind() {
        if (control_) {
            dbus_connection_close(control_);
            dbus_connection_unref(control_);
        }
    }
    pid_t pid() const { return process_.pid(); }
    void stop() { process_.stop(); }

    // Each order returns once the bus has routed the signals it caused.
    bool prepareForSleep(bool sleeping) { return order("EmitPrepareForSleep", sleeping); }
    // The same signal, sent by a client that does not own logind's name.
    bool impostorPrepareForSleep(bool sleeping) { return order("EmitImpostorPrepareForSleep", sleeping); }
    bool impostorLock(bool lock) { return order("EmitImpostorLock", lock); }
    // The session's Lock (true) or Unlock (false) signal.
    bool lockSignal(bool lock) { return order("EmitLock", lock); }
    bool setLockedHint(bool locked) { return order("SetLockedHint", locked); }
    bool setActive(bool active) { return order("SetActive", active); }
    bool addSession(const std::string& id, const std::string& uid, const std::string& name,
                    const std::string& sessionClass) {
        return orderStrings("AddSession", {id, uid, name, sessionClass});
    }
    bool removeSession(const std::string& id) { return orderStrings("RemoveSession", {id}); }
    bool setActiveSession(const std::string& id) { return orderStrings("SetActiveSession", {id}); }

    std::optional<Counts> counts() {
        DBusMessage* reply = call(message("Counts"));
        if (!reply)
            return std::nullopt;
        Counts c;
        DBusError error;
        dbus_error_init(&error);
        const bool ok = dbus_message_get_args(reply, &error, DBUS_TYPE_UINT32, &c.lockCalls, DBUS_TYPE_UINT32,
                                              &c.suspendCalls, DBUS_TYPE_UINT32, &c.simulatedActivity,
                                              DBUS_TYPE_UINT32, &c.screenSaverInhibits, DBUS_TYPE_INVALID);
        dbus_error_free(&error);
        dbus_message_unref(reply);
        return ok ? std::optional(c) : std::nullopt;
    }
    // The inhibitors whose descriptors are still open.
    std::optional<std::vector<Inhibitor>> inhibitors() {
        DBusMessage* reply = call(message("Inhibitors"));
        if (!reply)
            return std::nullopt;
        std::vector<Inhibitor> held;
        DBusMessageIter top, list, entry;
        if (dbus_message_iter_init(reply, &top) && dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_ARRAY) {
            dbus_message_iter_recurse(&top, &list);
            while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT) {
                dbus_message_iter_recurse(&list, &entry);
                Inhibitor inhibitor;
                for (std::string* field :
                     {&inhibitor.what, &inhibitor.who, &inhibitor.why, &inhibitor.mode}) {
                    const char* text = "";
                    if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING)
                        dbus_message_iter_get_basic(&entry, &text);
                    *field = text;
                    dbus_message_iter_next(&entry);
                }
                held.push_back(inhibitor);
                dbus_message_iter_next(&list);
            }
        }
        dbus_message_unref(reply);
        return held;
    }
    // Inhibitors held of this mode ("delay", "block").
    size_t inhibitorCount(const std::string& mode) {
        size_t n = 0;
        if (auto held = inhibitors())
            for (const auto& inhibitor : *held)
                n += inhibitor.mode == mode;
        return n;
    }

private:
    explicit StandInLogind(TestServerProcess process) : process_(std::move(process)) {}

    bool open(const std::string& address) {
        dbus_threads_init_default();
        DBusError error;
        dbus_error_init(&error);
        control_ = dbus_connection_open_private(address.c_str(), &error);
        if (!control_ || !dbus_bus_register(control_, &error)) {
            lastError_ = describe(error);
            dbus_error_free(&error);
            return false;
        }
        dbus_connection_set_exit_on_disconnect(control_, FALSE);
        return true;
    }
    static DBusMessage* message(const char* member) {
        return dbus_message_new_method_call("org.freedesktop.login1", "/app/ferrovel/test",
                                            "app.ferrovel.test.Logind", member);
    }
    static std::string describe(const DBusError& error) {
        if (!dbus_error_is_set(&error))
            return "no error given";
        return std::string(error.name) + ": " + (error.message ? error.message : "");
    }
    DBusMessage* call(DBusMessage* m) {
        if (!control_ || !m) {
            lastError_ = control_ ? "no message" : "no control connection";
            if (m)
                dbus_message_unref(m);
            return nullptr;
        }
        const std::string member = dbus_message_get_member(m) ? dbus_message_get_member(m) : "";
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(control_, m, 5000, &error);
        dbus_message_unref(m);
        lastError_ = reply ? std::string() : member + " failed: " + describe(error);
        dbus_error_free(&error);
        return reply;
    }
    bool order(const char* member, bool flag) {
        DBusMessage* m = message(member);
        dbus_bool_t value = flag;
        dbus_message_append_args(m, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID);
        DBusMessage* reply = call(m);
        if (reply)
            dbus_message_unref(reply);
        return reply != nullptr;
    }
    bool orderStrings(const char* member, const std::vector<std::string>& values) {
        DBusMessage* m = message(member);
        for (const auto& v : values) {
            const char* text = v.c_str();
            dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        }
        DBusMessage* reply = call(m);
        if (reply)
            dbus_message_unref(reply);
        return reply != nullptr;
    }

    TestServerProcess process_;
    DBusConnection* control_ = nullptr;
    std::string lastError_;
};

}  // namespace ferrovel::testsupport
