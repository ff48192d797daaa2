#pragma once
// The small owners every libdbus client here uses: a private connection and a message reference,
// each released when it goes.
#include <dbus/dbus.h>
#include <poll.h>

#include <functional>
#include <string>

namespace ferrovel::platform::dbus {

// A private connection, closed and released when it goes.
struct PrivateConnection {
    DBusConnection* bus = nullptr;
    PrivateConnection() = default;
    PrivateConnection(const PrivateConnection&) = delete;
    PrivateConnection& operator=(const PrivateConnection&) = delete;
    ~PrivateConnection() {
        if (bus) {
            dbus_connection_close(bus);
            dbus_connection_unref(bus);
        }
    }
    // Opens and registers on the bus at this address; false (and no connection) when it does not
    // answer. A bus that goes away later never ends the process.
    bool open(const std::string& address) {
        if (address.empty())
            return false;
        dbus_threads_init_default();
        DBusError error;
        dbus_error_init(&error);
        bus = dbus_connection_open_private(address.c_str(), &error);
        if (!bus || !dbus_bus_register(bus, &error)) {
            dbus_error_free(&error);
            return false;
        }
        dbus_connection_set_exit_on_disconnect(bus, FALSE);
        return true;
    }
};

// Frees a message when it goes.
struct MessageRef {
    DBusMessage* message = nullptr;
    MessageRef() = default;
    explicit MessageRef(DBusMessage* m) : message(m) {}
    MessageRef(const MessageRef&) = delete;
    MessageRef& operator=(const MessageRef&) = delete;
    MessageRef(MessageRef&& other) noexcept : message(other.message) { other.message = nullptr; }
    ~MessageRef() {
        if (message)
            dbus_message_unref(message);
    }
};

// One property through org.freedesktop.DBus.Properties.Get, waiting at most timeoutMs: the reply,
// whose one argument is the variant, or no message when the call failed.
inline MessageRef getProperty(DBusConnection* bus, const char* destination, const char* path,
                              const char* interface, const char* property, int timeoutMs) {
    MessageRef call{dbus_message_new_method_call(destination, path, "org.freedesktop.DBus.Properties", "Get")};
    if (!call.message || !dbus_message_append_args(call.message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING,
                                                   &property, DBUS_TYPE_INVALID))
        return MessageRef{};
    DBusError error;
    dbus_error_init(&error);
    MessageRef reply{dbus_connection_send_with_reply_and_block(bus, call.message, timeoutMs, &error)};
    dbus_error_free(&error);
    return reply;
}

// The value inside a Properties.Get reply, ready to read; false when the reply holds no variant.
inline bool propertyValue(const MessageRef& reply, DBusMessageIter& value) {
    DBusMessageIter top;
    if (!reply.message || !dbus_message_iter_init(reply.message, &top) ||
        dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT)
        return false;
    dbus_message_iter_recurse(&top, &value);
    return true;
}

// A watcher thread's loop: hands every message that arrives on the bus to handle (which must not
// keep it), until stopFd becomes readable or the bus goes.
inline void readUntilStopped(DBusConnection* bus, int stopFd, const std::function<void(DBusMessage*)>& handle) {
    int busFd = -1;
    if (!dbus_connection_get_unix_fd(bus, &busFd))
        return;
    while (true) {
        // Messages already read and queued come first; then wait for more or for the stop.
        while (DBusMessage* message = dbus_connection_pop_message(bus)) {
            MessageRef owned{message};
            handle(message);
        }
        if (!dbus_connection_get_is_connected(bus))
            return;
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {busFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents & POLLIN)
            return;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
            dbus_connection_read_write(bus, 0);
    }
}

}  // namespace ferrovel::platform::dbus
