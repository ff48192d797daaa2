#include "platform/CoreGraphics/X11/LogindSession.h"

#include <dbus/dbus.h>

namespace ferrovel::platform {

namespace {

constexpr int replyTimeoutMs = 1000;

// A private connection, closed and released when it goes.
struct PrivateConnection {
    DBusConnection* bus = nullptr;
    ~PrivateConnection() {
        if (bus) {
            dbus_connection_close(bus);
            dbus_connection_unref(bus);
        }
    }
};

// Frees a message when it goes.
struct MessageRef {
    DBusMessage* message = nullptr;
    ~MessageRef() {
        if (message)
            dbus_message_unref(message);
    }
};

}  // namespace

std::optional<bool> logindSessionLocked(const std::string& busAddress) {
    if (busAddress.empty())
        return std::nullopt;
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    PrivateConnection connection;
    connection.bus = dbus_connection_open_private(busAddress.c_str(), &error);
    if (!connection.bus || !dbus_bus_register(connection.bus, &error)) {
        dbus_error_free(&error);
        return std::nullopt;
    }
    dbus_connection_set_exit_on_disconnect(connection.bus, FALSE);

    // "auto" names the session of the calling process; only logind can own its name on a system bus.
    MessageRef call{dbus_message_new_method_call("org.freedesktop.login1",
                                                 "/org/freedesktop/login1/session/auto",
                                                 "org.freedesktop.DBus.Properties", "Get")};
    if (!call.message)
        return std::nullopt;
    const char* interface = "org.freedesktop.login1.Session";
    const char* property = "LockedHint";
    if (!dbus_message_append_args(call.message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                  DBUS_TYPE_INVALID))
        return std::nullopt;
    MessageRef reply{
        dbus_connection_send_with_reply_and_block(connection.bus, call.message, replyTimeoutMs, &error)};
    if (!reply.message) {
        dbus_error_free(&error);
        return std::nullopt;
    }
    DBusMessageIter top;
    if (!dbus_message_iter_init(reply.message, &top) ||
        dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT)
        return std::nullopt;
    DBusMessageIter value;
    dbus_message_iter_recurse(&top, &value);
    if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_BOOLEAN)
        return std::nullopt;
    dbus_bool_t locked = FALSE;
    dbus_message_iter_get_basic(&value, &locked);
    return locked != FALSE;
}

}  // namespace ferrovel::platform
