#pragma once
// The small owners every libdbus client here uses: a private connection and a message reference,
// each released when it goes.
#include <dbus/dbus.h>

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

}  // namespace ferrovel::platform::dbus
