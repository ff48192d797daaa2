#include "platform/CoreGraphics/X11/LogindShutdown.h"

#include <algorithm>
#include <cstring>

#include "platform/CoreGraphics/X11/DBusConnection.h"

namespace ferrovel::platform {

namespace {

constexpr int replyTimeoutMs = 1000;

constexpr uint32_t fourCharCode(const char (&text)[5]) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
           (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

bool preparingForShutdown(DBusConnection* bus) {
    const dbus::MessageRef reply =
        dbus::getProperty(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "PreparingForShutdown", replyTimeoutMs);
    DBusMessageIter value;
    if (!dbus::propertyValue(reply, value) || dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_BOOLEAN)
        return false;
    dbus_bool_t preparing = FALSE;
    dbus_message_iter_get_basic(&value, &preparing);
    return preparing != FALSE;
}

// The units of systemd's queued start jobs: ListJobs answers a(usssoo), the unit second and the job
// type third.
std::vector<std::string> startingUnits(DBusConnection* bus) {
    std::vector<std::string> units;
    dbus::MessageRef call{dbus_message_new_method_call("org.freedesktop.systemd1",
                                                       "/org/freedesktop/systemd1",
                                                       "org.freedesktop.systemd1.Manager", "ListJobs")};
    if (!call.message)
        return units;
    DBusError error;
    dbus_error_init(&error);
    const dbus::MessageRef reply{
        dbus_connection_send_with_reply_and_block(bus, call.message, replyTimeoutMs, &error)};
    dbus_error_free(&error);
    DBusMessageIter top;
    if (!reply.message || !dbus_message_iter_init(reply.message, &top) ||
        dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
        return units;
    DBusMessageIter jobs;
    dbus_message_iter_recurse(&top, &jobs);
    for (; dbus_message_iter_get_arg_type(&jobs) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&jobs)) {
        DBusMessageIter field;
        dbus_message_iter_recurse(&jobs, &field);
        if (!dbus_message_iter_next(&field) || dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_STRING)
            continue;
        const char* unit = nullptr;
        dbus_message_iter_get_basic(&field, &unit);
        if (!dbus_message_iter_next(&field) || dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_STRING)
            continue;
        const char* type = nullptr;
        dbus_message_iter_get_basic(&field, &type);
        if (unit && type && std::strcmp(type, "start") == 0)
            units.emplace_back(unit);
    }
    return units;
}

}  // namespace

std::optional<uint32_t> sessionEndReasonCode(bool preparingForShutdown,
                                             const std::vector<std::string>& startingUnits) {
    const auto starting = [&](std::initializer_list<const char*> names) {
        return std::any_of(startingUnits.begin(), startingUnits.end(), [&](const std::string& unit) {
            return std::any_of(names.begin(), names.end(), [&](const char* name) { return unit == name; });
        });
    };
    if (starting({"reboot.target", "kexec.target", "soft-reboot.target"}))
        return fourCharCode("rest");
    if (starting({"poweroff.target", "halt.target"}) || preparingForShutdown)
        return fourCharCode("shut");
    return std::nullopt;
}

std::optional<uint32_t> systemSessionEndReason(const std::string& systemBus) {
    dbus::PrivateConnection connection;
    if (!connection.open(systemBus))
        return std::nullopt;
    return sessionEndReasonCode(preparingForShutdown(connection.bus), startingUnits(connection.bus));
}

}  // namespace ferrovel::platform
