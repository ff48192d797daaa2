/*
 * Keeps the machine or its display awake through numbered assertions and asks for sleep, with one
 * in-memory recorder and one live class over D-Bus. In the live class a create method sends an
 * Inhibit call, takes the descriptor or cookie from the reply and passes it to hold, which gives
 * it an ID and a deadline. An entry leaves held_ through releaseAssertion, the lapse thread or the
 * destructor; whichever removes it under mutex_ then passes it to let. The D-Bus calls run with
 * mutex_ free, since a reply can take up to two seconds.
 */
#include "platform/IOKit/SystemPowerControl.h"

#include <pthread.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "platform/CoreGraphics/X11/DBusConnection.h"
#include "platform/CoreGraphics/X11/LogindNames.h"

namespace ferrovel::platform {

// ---- in memory ----

PowerAssertionResult InMemorySystemPowerControl::create(Kind kind) {
    std::lock_guard lock(mutex_);
    // A failure set for this kind returns before the counters move: with status 5 set, the result
    // is no ID and status 5, and neither nextID_ nor created_ changes. A stored 0 counts as no
    // failure.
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
    // erase returns how many entries went, so an unknown or already released ID leaves releases_
    // unchanged.
    if (held_.erase(assertionID))
        ++releases_;
}

int32_t InMemorySystemPowerControl::requestSleep() {
    std::lock_guard lock(mutex_);
    // Counted even when the status to return is a failure.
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
    // Each comparison adds 1 or 0: two system entries and one display entry give 2 for
    // Kind::system.
    for (const auto& [id, k] : held_)
        n += k == kind;
    return n;
}

size_t InMemorySystemPowerControl::createdCount(Kind kind) const {
    std::lock_guard lock(mutex_);
    // Uses find because operator[] would insert a missing kind and cannot be called on a const
    // map.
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
    // In call these names become noDevice; other errors, such as a timeout or a refusal, become
    // error.
    return dbus_error_has_name(&error, DBUS_ERROR_SERVICE_UNKNOWN) ||
           dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           dbus_error_has_name(&error, DBUS_ERROR_UNKNOWN_METHOD) ||
           dbus_error_has_name(&error, DBUS_ERROR_UNKNOWN_OBJECT) ||
           dbus_error_has_name(&error, DBUS_ERROR_UNKNOWN_INTERFACE);
}

// Sends the call and waits for its reply; on failure the status says why.
dbus::MessageRef call(const std::string& address, dbus::MessageRef& message, int32_t& status) {
    dbus::PrivateConnection connection;
    // A null message could not be built, so no connection is tried and the status is error. A
    // connection that does not open gives noDevice.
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
    : SystemPowerControl(std::move(systemBusAddress), std::move(sessionBusAddress), assertionTimeout) {}

SystemPowerControl::SystemPowerControl(std::string systemBusAddress, std::string sessionBusAddress,
                                       std::chrono::nanoseconds timeout)
    : systemBus_(std::move(systemBusAddress)), sessionBus_(std::move(sessionBusAddress)), timeout_(timeout) {}

SystemPowerControl::~SystemPowerControl() {
    std::map<uint32_t, Held> held;
    {
        // Taking the entries out under the lock keeps the lapse thread from letting the same ones
        // go. Setting stopping_ under it means the thread cannot miss the change between its check
        // and its wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        held.swap(held_);
    }
    changed_.notify_all();
    // There is no thread to join if nothing was ever held. The join has to finish before the
    // members that lapseLoop uses are destroyed.
    if (lapses_.joinable())
        lapses_.join();
    for (const auto& [id, entry] : held)
        let(entry);
}

uint32_t SystemPowerControl::hold(Held entry) {
    // The steady clock keeps a change of wall time from shortening or stretching the assertion.
    entry.lapsesAt = std::chrono::steady_clock::now() + timeout_;
    uint32_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextID_++;
        held_[id] = entry;
        // Checked under the lock, so two first callers cannot both start a thread. The new thread
        // waits for mutex_ in lapseLoop until this block ends.
        if (!lapses_.joinable())
            lapses_ = std::thread([this] {
                pthread_setname_np(pthread_self(), "ferrovel.lapse");
                lapseLoop();
            });
    }
    changed_.notify_all();
    return id;
}

// Finds the earliest deadline, waits for it, then removes what is due. With deadlines at 60 s and
// 75 s it wakes at 60 s, lets the first go and waits again for 75 s.
void SystemPowerControl::lapseLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        std::optional<std::chrono::steady_clock::time_point> next;
        for (const auto& [id, entry] : held_)
            if (!next || entry.lapsesAt < *next)
                next = entry.lapsesAt;
        if (!next) {
            // Nothing is held, so there is no deadline; hold or the destructor wakes the thread.
            changed_.wait(lock);
            continue;
        }
        // Woken early (a new assertion, a release, the end), the sweep finds nothing due and the
        // loop looks again.
        changed_.wait_until(lock, *next);
        std::vector<Held> lapsed;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->second.lapsesAt <= now) {
                lapsed.push_back(it->second);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
        // Let go with the lock released: the screen saver's answer may take a while.
        lock.unlock();
        for (const Held& entry : lapsed)
            let(entry);
        // held_ and stopping_ may have changed meanwhile. Both are read again under the lock, so a
        // notification that found nobody waiting is not lost.
        lock.lock();
    }
}

// A descriptor marks a system assertion; otherwise the cookie goes back to the screen saver
// service. The entry must already be out of held_: closing the same number twice could close an
// unrelated descriptor opened in between.
void SystemPowerControl::let(const Held& entry) {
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

PowerAssertionResult SystemPowerControl::createSystemSleepAssertion() {
    dbus::MessageRef message{dbus_message_new_method_call(logind::busName, logind::managerPath,
                                                          logind::managerInterface, "Inhibit")};
    // logind takes a colon-separated list of what to inhibit. Mode block prevents these while the
    // lock is held, where delay would only postpone them.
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
    // libdbus gives out a duplicate of the descriptor that the caller owns, so it outlives the
    // reply and stays open until let closes it.
    if (!dbus_message_get_args(reply.message, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) {
        dbus_error_free(&error);
        return {std::nullopt, PowerStatus::error};
    }
    return {hold(Held{fd, 0, {}}), PowerStatus::success};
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
    // let chooses by fd, so -1 is what marks a screen saver entry, even when the cookie is 0.
    return {hold(Held{-1, cookie, {}}), PowerStatus::success};
}

void SystemPowerControl::releaseAssertion(uint32_t assertionID) {
    Held entry;
    {
        std::lock_guard lock(mutex_);
        const auto found = held_.find(assertionID);
        if (found == held_.end())
            return;
        // Copied before erase invalidates found. If the lapse thread removed the entry first, the
        // lookup above misses and nothing is let go twice.
        entry = found->second;
        held_.erase(found);
    }
    let(entry);
}

int32_t SystemPowerControl::requestSleep() {
    dbus::MessageRef message{dbus_message_new_method_call(logind::busName, logind::managerPath,
                                                          logind::managerInterface, "Suspend")};
    // FALSE tells logind not to ask the user for authorization interactively.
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
