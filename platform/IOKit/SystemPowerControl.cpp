#include "platform/IOKit/SystemPowerControl.h"

#include <unistd.h>

#include "platform/CoreGraphics/X11/DBusConnection.h"
#include "platform/CoreGraphics/X11/LogindNames.h"

namespace ferrovel::platform {

// ---- in memory ----

PowerAssertionResult InMemorySystemPowerControl::create(Kind kind) {
    std::lock_guard lock(mutex_);
    if (const auto failure = failures_.find(kind); failure != failures_.end() && failure->second != 0)
        return {std::nullopt, failure->second};
    const uint32_t id = nextID_++;
    held_[id] = kind;
    ++created_[kind];
    return {id, PowerStatus::success};
}

PowerAssertionResult InMemorySystemPowerControl::createSystemSleepAssertion() {
    return create(Kind::system);
}
PowerAssertionResult InMemorySystemPowerControl::createDisplaySleepAssertion() {
    return create(Kind::display);
}

void InMemorySystemPowerControl::releaseAssertion(uint32_t assertionID) {
    std::lock_guard lock(mutex_);
    if (held_.erase(assertionID))
        ++releases_;
}

int32_t InMemorySystemPowerControl::requestSleep() {
    std::lock_guard lock(mutex_);
    ++sleepRequests_;
    return sleepStatus_;
}

void InMemorySystemPowerControl::setCreateFailure(Kind kind, int32_t status) {
    std::lock_guard lock(mutex_);
    failures_[kind] = status;
}

void InMemorySystemPowerControl::setSleepStatus(int32_t status) {
    std::lock_guard lock(mutex_);
    sleepStatus_ = status;
}

std::map<uint32_t, InMemorySystemPowerControl::Kind> InMemorySystemPowerControl::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

size_t InMemorySystemPowerControl::heldCount(Kind kind) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [id, k] : held_)
        n += k == kind;
    return n;
}

size_t InMemorySystemPowerControl::createdCount(Kind kind) const {
    std::lock_guard lock(mutex_);
    const auto found = created_.find(kind);
    return found == created_.end() ? 0 : found->second;
}

size_t InMemorySystemPowerControl::sleepRequests() const {
    std::lock_guard lock(mutex_);
    return sleepRequests_;
}

size_t InMemorySystemPowerControl::releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
}

// ---- live ----

namespace {

constexpr int replyTimeoutMs = 2000;
constexpr const char* saverName = "org.freedesktop.ScreenSaver";
constexpr const char* saverPath = "/org/freedesktop/ScreenSaver";

// Whether the error says nobody serves the call: no logind, no screen saver service.
bool isNobodyThere(const DBusError& error) {
    return dbus_error_has_name(&error, DBUS_ERROR_SERVICE_UNKNOWN) ||
           dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           dbus_error_has_name(&error, DBUS_ERROR_UNKNOWN_METHOD) ||
           dbus_error_has_name(&error, DBUS_ERROR_UNKNOWN_OBJECT) ||
           dbus_error_has_name(&error, DBUS_ERROR_UNKNOWN_INTERFACE);
}

// Sends the call and waits for its reply; on failure the status says why.
dbus::MessageRef call(const std::string& address, dbus::MessageRef& message, int32_t& status) {
    dbus::PrivateConnection connection;
    if (!message.message || !connection.open(address)) {
        status = message.message ? PowerStatus::noDevice : PowerStatus::error;
        return dbus::MessageRef{};
    }
    DBusError error;
    dbus_error_init(&error);
    dbus::MessageRef reply{
        dbus_connection_send_with_reply_and_block(connection.bus, message.message, replyTimeoutMs, &error)};
    if (!reply.message) {
        status = isNobodyThere(error) ? PowerStatus::noDevice : PowerStatus::error;
        dbus_error_free(&error);
        return dbus::MessageRef{};
    }
    status = PowerStatus::success;
    return reply;
}

}  // namespace

SystemPowerControl::SystemPowerControl(std::string systemBusAddress, std::string sessionBusAddress)
    : systemBus_(std::move(systemBusAddress)), sessionBus_(std::move(sessionBusAddress)) {}

SystemPowerControl::~SystemPowerControl() {
    std::map<uint32_t, Held> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(held_);
    }
    for (const auto& [id, entry] : held) {
        if (entry.fd >= 0) {
            ::close(entry.fd);
        } else {
            dbus::MessageRef message{
                dbus_message_new_method_call(saverName, saverPath, saverName, "UnInhibit")};
            uint32_t cookie = entry.cookie;
            if (message.message)
                dbus_message_append_args(message.message, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
            int32_t status = 0;
            call(sessionBus_, message, status);
        }
    }
}

PowerAssertionResult SystemPowerControl::createSystemSleepAssertion() {
    dbus::MessageRef message{dbus_message_new_method_call(logind::busName, logind::managerPath,
                                                          logind::managerInterface, "Inhibit")};
    const char* what = "idle:sleep";
    const char* who = inhibitorWho;
    const char* why = systemInhibitorWhy;
    const char* mode = "block";
    if (message.message)
        dbus_message_append_args(message.message, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                                 DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
    int32_t status = 0;
    dbus::MessageRef reply = call(systemBus_, message, status);
    if (!reply.message)
        return {std::nullopt, status};
    DBusError error;
    dbus_error_init(&error);
    int fd = -1;
    if (!dbus_message_get_args(reply.message, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) {
        dbus_error_free(&error);
        return {std::nullopt, PowerStatus::error};
    }
    std::lock_guard lock(mutex_);
    const uint32_t id = nextID_++;
    held_[id] = Held{fd, 0};
    return {id, PowerStatus::success};
}

PowerAssertionResult SystemPowerControl::createDisplaySleepAssertion() {
    dbus::MessageRef message{dbus_message_new_method_call(saverName, saverPath, saverName, "Inhibit")};
    const char* who = inhibitorWho;
    const char* why = displayInhibitorWhy;
    if (message.message)
        dbus_message_append_args(message.message, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                                 DBUS_TYPE_INVALID);
    int32_t status = 0;
    dbus::MessageRef reply = call(sessionBus_, message, status);
    if (!reply.message)
        return {std::nullopt, status};
    DBusError error;
    dbus_error_init(&error);
    dbus_uint32_t cookie = 0;
    if (!dbus_message_get_args(reply.message, &error, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID)) {
        dbus_error_free(&error);
        return {std::nullopt, PowerStatus::error};
    }
    std::lock_guard lock(mutex_);
    const uint32_t id = nextID_++;
    held_[id] = Held{-1, cookie};
    return {id, PowerStatus::success};
}

void SystemPowerControl::releaseAssertion(uint32_t assertionID) {
    Held entry;
    {
        std::lock_guard lock(mutex_);
        const auto found = held_.find(assertionID);
        if (found == held_.end())
            return;
        entry = found->second;
        held_.erase(found);
    }
    if (entry.fd >= 0) {
        ::close(entry.fd);  // logind lets the inhibitor go when its last descriptor closes
        return;
    }
    dbus::MessageRef message{dbus_message_new_method_call(saverName, saverPath, saverName, "UnInhibit")};
    dbus_uint32_t cookie = entry.cookie;
    if (message.message)
        dbus_message_append_args(message.message, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
    int32_t status = 0;
    call(sessionBus_, message, status);
}

int32_t SystemPowerControl::requestSleep() {
    dbus::MessageRef message{dbus_message_new_method_call(logind::busName, logind::managerPath,
                                                          logind::managerInterface, "Suspend")};
    dbus_bool_t interactive = FALSE;
    if (message.message)
        dbus_message_append_args(message.message, DBUS_TYPE_BOOLEAN, &interactive, DBUS_TYPE_INVALID);
    int32_t status = 0;
    call(systemBus_, message, status);
    return status;
}

bool SystemPowerControl::simulateUserActivity() {
    dbus::MessageRef message{
        dbus_message_new_method_call(saverName, saverPath, saverName, "SimulateUserActivity")};
    int32_t status = 0;
    return call(sessionBus_, message, status).message != nullptr;
}

}  // namespace ferrovel::platform
