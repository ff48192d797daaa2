#include "platform/CoreGraphics/X11/LogindWakeWatcher.h"

#include <dbus/dbus.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/CoreGraphics/X11/DBusConnection.h"
#include "platform/CoreGraphics/X11/LogindNames.h"

namespace ferrovel::platform {

namespace {

constexpr int replyTimeoutMs = 1000;
// Only logind may own its name on a system bus, so the sender check keeps other clients' look-alike
// signals out.
constexpr const char* sleepMatch =
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager',"
    "member='PrepareForSleep',path='/org/freedesktop/login1'";

// The object path of this process's session; empty without one.
std::string ownSessionPath(DBusConnection* bus) {
    DBusMessage* call = dbus_message_new_method_call(logind::busName, logind::managerPath,
                                                     logind::managerInterface, "GetSessionByPID");
    if (!call)
        return {};
    dbus_uint32_t pid = static_cast<dbus_uint32_t>(::getpid());
    dbus_message_append_args(call, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, replyTimeoutMs, &error);
    dbus_message_unref(call);
    std::string path;
    const char* text = nullptr;
    if (reply && dbus_message_get_args(reply, &error, DBUS_TYPE_OBJECT_PATH, &text, DBUS_TYPE_INVALID))
        path = text;
    dbus_error_free(&error);
    if (reply)
        dbus_message_unref(reply);
    return path;
}

// A Boolean property of the session; none when it cannot be read.
std::optional<bool> sessionFlag(DBusConnection* bus, const std::string& path, const char* property) {
    DBusMessage* call =
        dbus_message_new_method_call(logind::busName, path.c_str(), logind::propertiesInterface, "Get");
    if (!call)
        return std::nullopt;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &logind::sessionInterface, DBUS_TYPE_STRING, &property,
                             DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, replyTimeoutMs, &error);
    dbus_message_unref(call);
    dbus_error_free(&error);
    std::optional<bool> value;
    DBusMessageIter top, variant;
    if (reply && dbus_message_iter_init(reply, &top) &&
        dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&top, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t b = FALSE;
            dbus_message_iter_get_basic(&variant, &b);
            value = b != FALSE;
        }
    }
    if (reply)
        dbus_message_unref(reply);
    return value;
}

// The Boolean values a PropertiesChanged signal of the session interface carries.
void changedFlags(DBusMessage* message, std::optional<bool>& lockedHint, std::optional<bool>& active) {
    DBusMessageIter top, dict, entry, variant;
    if (!dbus_message_iter_init(message, &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_STRING)
        return;
    const char* interface = nullptr;
    dbus_message_iter_get_basic(&top, &interface);
    if (std::strcmp(interface, logind::sessionInterface) != 0 || !dbus_message_iter_next(&top) ||
        dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
        return;
    dbus_message_iter_recurse(&top, &dict);
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        dbus_message_iter_recurse(&dict, &entry);
        const char* name = nullptr;
        if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&entry, &name);
            if (dbus_message_iter_next(&entry) &&
                dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
                dbus_message_iter_recurse(&entry, &variant);
                if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
                    dbus_bool_t b = FALSE;
                    dbus_message_iter_get_basic(&variant, &b);
                    if (std::strcmp(name, "LockedHint") == 0)
                        lockedHint = b != FALSE;
                    else if (std::strcmp(name, "Active") == 0)
                        active = b != FALSE;
                }
            }
        }
        dbus_message_iter_next(&dict);
    }
}

}  // namespace

struct LogindWakeWatcher::Connection {
    DBusConnection* bus = nullptr;
    std::string sessionPath;
    ~Connection() {
        if (bus) {
            dbus_connection_close(bus);
            dbus_connection_unref(bus);
        }
    }
};

std::string LogindWakeWatcher::systemBusAddress() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address && *address ? address : "unix:path=/var/run/dbus/system_bus_socket";
}

std::unique_ptr<LogindWakeWatcher> LogindWakeWatcher::start(const std::string& busAddress, Notices notices) {
    if (busAddress.empty())
        return nullptr;
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    auto connection = std::make_unique<Connection>();
    connection->bus = dbus_connection_open_private(busAddress.c_str(), &error);
    if (!connection->bus) {
        dbus_error_free(&error);
        return nullptr;
    }
    // A lost bus ends the watching, never the process.
    dbus_connection_set_exit_on_disconnect(connection->bus, FALSE);
    if (!dbus_bus_register(connection->bus, &error)) {
        dbus_error_free(&error);
        return nullptr;
    }
    dbus_bus_add_match(connection->bus, sleepMatch, &error);
    if (dbus_error_is_set(&error)) {
        dbus_error_free(&error);
        return nullptr;
    }
    connection->sessionPath = ownSessionPath(connection->bus);
    if (!connection->sessionPath.empty()) {
        const std::string path = connection->sessionPath;
        const std::string lockMatch = "type='signal',sender='org.freedesktop.login1',interface='" +
                                      std::string(logind::sessionInterface) + "',path='" + path + "'";
        const std::string changeMatch = "type='signal',sender='org.freedesktop.login1',interface='" +
                                        std::string(logind::propertiesInterface) +
                                        "',member='PropertiesChanged',path='" + path + "'";
        dbus_error_init(&error);
        dbus_bus_add_match(connection->bus, lockMatch.c_str(), &error);
        dbus_error_free(&error);
        dbus_error_init(&error);
        dbus_bus_add_match(connection->bus, changeMatch.c_str(), &error);
        dbus_error_free(&error);
    }
    // The matches must be in place before the caller goes on, or a signal sent right after is lost.
    dbus_connection_flush(connection->bus);
    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0)
        return nullptr;
    return std::unique_ptr<LogindWakeWatcher>(
        new LogindWakeWatcher(std::move(connection), stopFd, std::move(notices)));
}

LogindWakeWatcher::LogindWakeWatcher(std::unique_ptr<Connection> connection, int stopFd, Notices notices)
    : connection_(std::move(connection)), stopFd_(stopFd), notices_(std::move(notices)) {
    if (!connection_->sessionPath.empty())
        locked_ = sessionFlag(connection_->bus, connection_->sessionPath, "LockedHint");
    takeInhibitor();
    thread_ = std::thread([this] { run(); });
    // Named here, not by the thread once it first runs: whoever looks at the process's threads after
    // start returns sees the reader by its name, however late the scheduler lets it run.
    pthread_setname_np(thread_.native_handle(), "ferrovel.logind");
}

LogindWakeWatcher::~LogindWakeWatcher() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    if (thread_.joinable())
        thread_.join();
    releaseInhibitor();
    connection_.reset();
    ::close(stopFd_);
}

bool LogindWakeWatcher::holdsDelayInhibitor() const {
    std::lock_guard lock(mutex_);
    return inhibitorFd_ >= 0;
}

void LogindWakeWatcher::takeInhibitor() {
    if (holdsDelayInhibitor())
        return;
    DBusMessage* call = dbus_message_new_method_call(logind::busName, logind::managerPath,
                                                     logind::managerInterface, "Inhibit");
    if (!call)
        return;
    const char* what = "sleep";
    const char* who = inhibitorWho;
    const char* why = inhibitorWhy;
    const char* mode = "delay";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                             DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(connection_->bus, call, replyTimeoutMs, &error);
    dbus_message_unref(call);
    int fd = -1;
    if (reply && !dbus_message_get_args(reply, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID))
        fd = -1;
    dbus_error_free(&error);
    if (reply)
        dbus_message_unref(reply);
    if (fd < 0)
        return;  // no logind, or it refused: sleep is then not delayed
    std::lock_guard lock(mutex_);
    inhibitorFd_ = fd;
}

void LogindWakeWatcher::releaseInhibitor() {
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        fd = std::exchange(inhibitorFd_, -1);
    }
    if (fd >= 0)
        ::close(fd);
}

void LogindWakeWatcher::lockChanged(bool locked) {
    if (locked_ == locked)
        return;
    locked_ = locked;
    if (notices_.onLockChanged)
        notices_.onLockChanged(locked);
}

void LogindWakeWatcher::run() {
    const std::string& sessionPath = connection_->sessionPath;
    dbus::readUntilStopped(connection_->bus, stopFd_, [&](DBusMessage* message) {
        // Broadcast signals reach this connection only through its matches, which name logind's
        // sender; a signal addressed to this connection could come from anyone and counts for
        // nothing.
        if (dbus_message_get_destination(message))
            return;
        const bool fromSession = !sessionPath.empty() && dbus_message_has_path(message, sessionPath.c_str());
        if (dbus_message_is_signal(message, logind::managerInterface, "PrepareForSleep")) {
            DBusError error;
            dbus_error_init(&error);
            dbus_bool_t sleeping = TRUE;
            if (dbus_message_get_args(message, &error, DBUS_TYPE_BOOLEAN, &sleeping, DBUS_TYPE_INVALID)) {
                if (sleeping) {
                    if (notices_.onWillSleep)
                        notices_.onWillSleep();
                    releaseInhibitor();
                } else {
                    takeInhibitor();
                    if (notices_.onWake)
                        notices_.onWake();
                }
            } else {
                dbus_error_free(&error);  // a malformed signal says nothing
            }
        } else if (fromSession && dbus_message_is_signal(message, logind::sessionInterface, "Lock")) {
            lockChanged(true);
        } else if (fromSession && dbus_message_is_signal(message, logind::sessionInterface, "Unlock")) {
            lockChanged(false);
        } else if (fromSession &&
                   dbus_message_is_signal(message, logind::propertiesInterface, "PropertiesChanged")) {
            std::optional<bool> lockedHint, active;
            changedFlags(message, lockedHint, active);
            if (lockedHint)
                lockChanged(*lockedHint);
            if (active && notices_.onActiveChanged)
                notices_.onActiveChanged(*active);
        }
    });
}

}  // namespace ferrovel::platform
