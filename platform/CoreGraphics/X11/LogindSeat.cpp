#include "platform/CoreGraphics/X11/LogindSeat.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "platform/CoreGraphics/X11/DBusConnection.h"
#include "platform/CoreGraphics/X11/LogindNames.h"

namespace ferrovel::platform {

namespace {

constexpr int seatReplyTimeoutMs = 1000;
constexpr const char* seatMatch =
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',path='/org/freedesktop/login1/seat/seat0'";
constexpr const char* managerMatch =
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager',"
    "path='/org/freedesktop/login1'";

using dbus::MessageRef;
using dbus::PrivateConnection;

std::optional<std::string> stringProperty(DBusConnection* bus, const char* path, const char* property) {
    const MessageRef reply =
        dbus::getProperty(bus, logind::busName, path, logind::sessionInterface, property, seatReplyTimeoutMs);
    DBusMessageIter value;
    if (!dbus::propertyValue(reply, value) || dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_STRING)
        return std::nullopt;
    const char* text = "";
    dbus_message_iter_get_basic(&value, &text);
    return std::string(text);
}

std::optional<bool> boolProperty(DBusConnection* bus, const char* path, const char* property) {
    const MessageRef reply =
        dbus::getProperty(bus, logind::busName, path, logind::sessionInterface, property, seatReplyTimeoutMs);
    DBusMessageIter value;
    if (!dbus::propertyValue(reply, value) || dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_BOOLEAN)
        return std::nullopt;
    dbus_bool_t flag = FALSE;
    dbus_message_iter_get_basic(&value, &flag);
    return flag != FALSE;
}

// The session's User property, (uo): its uid.
std::optional<uint32_t> userProperty(DBusConnection* bus, const char* path) {
    const MessageRef reply =
        dbus::getProperty(bus, logind::busName, path, logind::sessionInterface, "User", seatReplyTimeoutMs);
    DBusMessageIter value, fields;
    if (!dbus::propertyValue(reply, value) || dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_STRUCT)
        return std::nullopt;
    dbus_message_iter_recurse(&value, &fields);
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_UINT32)
        return std::nullopt;
    dbus_uint32_t uid = 0;
    dbus_message_iter_get_basic(&fields, &uid);
    return uid;
}

std::optional<LogindSessionFacts> sessionFacts(DBusConnection* bus, const char* path) {
    LogindSessionFacts facts;
    auto id = stringProperty(bus, path, "Id");
    auto name = stringProperty(bus, path, "Name");
    auto sessionClass = stringProperty(bus, path, "Class");
    auto uid = userProperty(bus, path);
    if (!id || !name || !sessionClass || !uid)
        return std::nullopt;
    facts.id = std::move(*id);
    facts.name = std::move(*name);
    facts.sessionClass = std::move(*sessionClass);
    facts.uid = *uid;
    facts.active = boolProperty(bus, path, "Active").value_or(false);
    facts.locked = boolProperty(bus, path, "LockedHint").value_or(false);
    return facts;
}

// The object path of seat0's active session; empty when there is none.
std::string activeSessionPath(DBusConnection* bus) {
    const MessageRef reply = dbus::getProperty(bus, logind::busName, logind::seat0Path, logind::seatInterface,
                                               "ActiveSession", seatReplyTimeoutMs);
    DBusMessageIter value, fields;
    if (!dbus::propertyValue(reply, value) || dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_STRUCT)
        return {};
    dbus_message_iter_recurse(&value, &fields);
    const char* id = "";
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRING)
        return {};
    dbus_message_iter_get_basic(&fields, &id);
    if (!dbus_message_iter_next(&fields) || dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_OBJECT_PATH)
        return {};
    const char* path = "/";
    dbus_message_iter_get_basic(&fields, &path);
    // No active session: an empty id and the root path.
    if (*id == '\0' || std::strcmp(path, "/") == 0)
        return {};
    return path;
}

// Whether a PropertiesChanged signal of the seat names ActiveSession, changed or invalidated.
bool namesActiveSession(DBusMessage* message) {
    DBusMessageIter top, list, entry;
    if (!dbus_message_iter_init(message, &top) || dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_STRING)
        return false;
    const char* interface = "";
    dbus_message_iter_get_basic(&top, &interface);
    if (std::strcmp(interface, logind::seatInterface) != 0)
        return false;
    while (dbus_message_iter_next(&top)) {
        if (dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
            return false;
        dbus_message_iter_recurse(&top, &list);
        for (int type; (type = dbus_message_iter_get_arg_type(&list)) != DBUS_TYPE_INVALID;
             dbus_message_iter_next(&list)) {
            const char* name = "";
            if (type == DBUS_TYPE_DICT_ENTRY) {
                dbus_message_iter_recurse(&list, &entry);
                if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING)
                    continue;
                dbus_message_iter_get_basic(&entry, &name);
            } else if (type == DBUS_TYPE_STRING) {
                dbus_message_iter_get_basic(&list, &name);
            } else {
                continue;
            }
            if (std::strcmp(name, "ActiveSession") == 0)
                return true;
        }
    }
    return false;
}

}  // namespace

std::optional<LogindSessionFacts> logindActiveSeatSession(const std::string& busAddress) {
    PrivateConnection connection;
    if (!connection.open(busAddress))
        return std::nullopt;
    const std::string path = activeSessionPath(connection.bus);
    if (path.empty())
        return std::nullopt;
    return sessionFacts(connection.bus, path.c_str());
}

std::optional<LogindSessionFacts> logindOwnSession(const std::string& busAddress) {
    PrivateConnection connection;
    if (!connection.open(busAddress))
        return std::nullopt;
    return sessionFacts(connection.bus, logind::ownSessionPath);
}

struct LogindSeatWatcher::Connection {
    PrivateConnection connection;
};

std::unique_ptr<LogindSeatWatcher> LogindSeatWatcher::start(const std::string& busAddress,
                                                            std::function<void()> onChange) {
    auto connection = std::make_unique<Connection>();
    if (!connection->connection.open(busAddress))
        return nullptr;
    DBusConnection* bus = connection->connection.bus;
    DBusError error;
    dbus_error_init(&error);
    if (!dbus_bus_name_has_owner(bus, logind::busName, &error)) {
        dbus_error_free(&error);
        return nullptr;
    }
    // Only logind can own its name on a system bus, so the sender in the matches keeps look-alike
    // signals of other clients out.
    for (const char* match : {seatMatch, managerMatch}) {
        dbus_bus_add_match(bus, match, &error);
        if (dbus_error_is_set(&error)) {
            dbus_error_free(&error);
            return nullptr;
        }
    }
    // The matches are in place before the caller goes on, or a change right after is lost.
    dbus_connection_flush(bus);
    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0)
        return nullptr;
    return std::unique_ptr<LogindSeatWatcher>(
        new LogindSeatWatcher(std::move(connection), stopFd, std::move(onChange)));
}

LogindSeatWatcher::LogindSeatWatcher(std::unique_ptr<Connection> connection, int stopFd,
                                     std::function<void()> onChange)
    : connection_(std::move(connection)), stopFd_(stopFd), onChange_(std::move(onChange)) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "ferrovel.seat");
        run();
    });
}

LogindSeatWatcher::~LogindSeatWatcher() {
    stop();
    connection_.reset();
    ::close(stopFd_);
}

void LogindSeatWatcher::stop() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    if (thread_.joinable())
        thread_.join();
}

void LogindSeatWatcher::run() {
    dbus::readUntilStopped(connection_->connection.bus, stopFd_, [this](DBusMessage* message) {
        // Broadcasts reach this connection only through its matches; a signal addressed to it could
        // come from anyone.
        if (dbus_message_get_destination(message))
            return;
        const bool change =
            (dbus_message_is_signal(message, "org.freedesktop.DBus.Properties", "PropertiesChanged") &&
             dbus_message_has_path(message, logind::seat0Path) && namesActiveSession(message)) ||
            (dbus_message_has_path(message, logind::managerPath) &&
             (dbus_message_is_signal(message, logind::managerInterface, "SessionNew") ||
              dbus_message_is_signal(message, logind::managerInterface, "SessionRemoved")));
        if (change && onChange_)
            onChange_();
    });
}

}  // namespace ferrovel::platform
