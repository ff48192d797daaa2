#include "platform/CoreGraphics/X11/LogindWakeWatcher.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

namespace ferrovel::platform {

namespace {

constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sleepSignal = "PrepareForSleep";
// Only logind may own its name on a system bus, so the sender check keeps other clients' look-alike
// signals out.
constexpr const char* sleepMatch =
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager',"
    "member='PrepareForSleep',path='/org/freedesktop/login1'";

}  // namespace

struct LogindWakeWatcher::Connection {
    DBusConnection* bus = nullptr;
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

std::unique_ptr<LogindWakeWatcher> LogindWakeWatcher::start(const std::string& busAddress,
                                                            std::function<void()> onWake) {
    if (busAddress.empty() || !onWake)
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
    // The match must be in place before the caller goes on, or a signal sent right after is lost.
    dbus_connection_flush(connection->bus);
    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0)
        return nullptr;
    return std::unique_ptr<LogindWakeWatcher>(
        new LogindWakeWatcher(std::move(connection), stopFd, std::move(onWake)));
}

LogindWakeWatcher::LogindWakeWatcher(std::unique_ptr<Connection> connection, int stopFd,
                                     std::function<void()> onWake)
    : connection_(std::move(connection)), stopFd_(stopFd), onWake_(std::move(onWake)) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "ferrovel.logind");
        run();
    });
}

LogindWakeWatcher::~LogindWakeWatcher() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    if (thread_.joinable())
        thread_.join();
    connection_.reset();
    ::close(stopFd_);
}

void LogindWakeWatcher::run() {
    DBusConnection* bus = connection_->bus;
    int busFd = -1;
    if (!dbus_connection_get_unix_fd(bus, &busFd))
        return;
    while (true) {
        // Messages already read and queued come first; then wait for more or for the stop.
        while (DBusMessage* message = dbus_connection_pop_message(bus)) {
            if (dbus_message_is_signal(message, managerInterface, sleepSignal)) {
                DBusError error;
                dbus_error_init(&error);
                dbus_bool_t sleeping = TRUE;
                if (dbus_message_get_args(message, &error, DBUS_TYPE_BOOLEAN, &sleeping, DBUS_TYPE_INVALID)) {
                    if (!sleeping)
                        onWake_();
                } else {
                    dbus_error_free(&error);  // a malformed signal says nothing
                }
            }
            dbus_message_unref(message);
        }
        if (!dbus_connection_get_is_connected(bus))
            return;  // the bus went: no more wake notices
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {busFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents & POLLIN)
            return;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
            dbus_connection_read_write(bus, 0);
    }
}

}  // namespace ferrovel::platform
