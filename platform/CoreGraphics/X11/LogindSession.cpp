#include "platform/CoreGraphics/X11/LogindSession.h"

#include "platform/CoreGraphics/X11/DBusConnection.h"

namespace ferrovel::platform {

namespace {

constexpr int replyTimeoutMs = 1000;

using dbus::MessageRef;
using dbus::PrivateConnection;

}  // namespace

std::optional<bool> logindSessionLocked(const std::string& busAddress) {
    if (busAddress.empty())
        return std::nullopt;
    PrivateConnection connection;
    if (!connection.open(busAddress))
        return std::nullopt;
    DBusError error;
    dbus_error_init(&error);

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
