#include "platform/CoreGraphics/X11/LogindSession.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/CoreGraphics/X11/DBusConnection.h"

namespace ferrovel::platform {

namespace {

constexpr int replyTimeoutMs = 1000;

using dbus::MessageRef;
using dbus::PrivateConnection;

// The errno a D-Bus error stands for: logind's System.Error.E... names say it; the bus's own errors
// by their meaning.
int32_t errnoOf(const DBusError& error) {
    static const struct {
        const char* name;
        int32_t value;
    } known[] = {
        {DBUS_ERROR_ACCESS_DENIED, EACCES},      {DBUS_ERROR_AUTH_FAILED, EACCES},
        {DBUS_ERROR_NO_REPLY, ETIMEDOUT},        {DBUS_ERROR_TIMEOUT, ETIMEDOUT},
        {DBUS_ERROR_SERVICE_UNKNOWN, ENOENT},    {DBUS_ERROR_NAME_HAS_NO_OWNER, ENOENT},
        {DBUS_ERROR_UNKNOWN_METHOD, EOPNOTSUPP}, {DBUS_ERROR_UNKNOWN_OBJECT, ENOENT},
        {DBUS_ERROR_NO_MEMORY, ENOMEM},          {DBUS_ERROR_DISCONNECTED, ECONNRESET},
        {DBUS_ERROR_INVALID_ARGS, EINVAL},
    };
    for (const auto& k : known)
        if (dbus_error_has_name(&error, k.name))
            return k.value;
    static const struct {
        const char* name;
        int32_t value;
    } named[] = {{"EPERM", EPERM},   {"EACCES", EACCES}, {"ENOENT", ENOENT}, {"EBUSY", EBUSY},
                 {"EINVAL", EINVAL}, {"ENXIO", ENXIO},   {"EIO", EIO}};
    constexpr const char prefix[] = "System.Error.";
    if (error.name && std::strncmp(error.name, prefix, sizeof prefix - 1) == 0)
        for (const auto& k : named)
            if (std::strcmp(error.name + sizeof prefix - 1, k.name) == 0)
                return k.value;
    return EIO;
}

// The object path of this process's session; empty without one.
std::string sessionPathOf(const PrivateConnection& connection) {
    MessageRef call{dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                                 "org.freedesktop.login1.Manager", "GetSessionByPID")};
    if (!call.message)
        return {};
    dbus_uint32_t pid = static_cast<dbus_uint32_t>(::getpid());
    dbus_message_append_args(call.message, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    MessageRef reply{
        dbus_connection_send_with_reply_and_block(connection.bus, call.message, replyTimeoutMs, &error)};
    const char* path = nullptr;
    if (!reply.message ||
        !dbus_message_get_args(reply.message, &error, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID)) {
        dbus_error_free(&error);
        return {};
    }
    return path;
}

}  // namespace

std::function<int32_t()> logindSessionLocker(const std::string& busAddress) {
    std::string path;
    {
        PrivateConnection connection;
        if (!connection.open(busAddress))
            return nullptr;
        path = sessionPathOf(connection);
    }
    if (path.empty())
        return nullptr;
    return [busAddress, path]() -> int32_t {
        PrivateConnection connection;
        if (!connection.open(busAddress))
            return ECONNREFUSED;
        MessageRef call{dbus_message_new_method_call("org.freedesktop.login1", path.c_str(),
                                                     "org.freedesktop.login1.Session", "Lock")};
        if (!call.message)
            return ENOMEM;
        DBusError error;
        dbus_error_init(&error);
        MessageRef reply{
            dbus_connection_send_with_reply_and_block(connection.bus, call.message, replyTimeoutMs, &error)};
        if (reply.message)
            return 0;
        const int32_t code = errnoOf(error);
        dbus_error_free(&error);
        return code;
    };
}

std::optional<bool> logindSessionLocked(const std::string& busAddress) {
    if (busAddress.empty())
        return std::nullopt;
    PrivateConnection connection;
    if (!connection.open(busAddress))
        return std::nullopt;
    // "auto" names the session of the calling process; only logind can own its name on a system bus.
    const MessageRef reply =
        dbus::getProperty(connection.bus, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                          "org.freedesktop.login1.Session", "LockedHint", replyTimeoutMs);
    DBusMessageIter value;
    if (!dbus::propertyValue(reply, value) || dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_BOOLEAN)
        return std::nullopt;
    dbus_bool_t locked = FALSE;
    dbus_message_iter_get_basic(&value, &locked);
    return locked != FALSE;
}

}  // namespace ferrovel::platform
