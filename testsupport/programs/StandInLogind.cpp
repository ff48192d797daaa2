// A stand-in for logind (and the desktop's screen saver service) on a test's own buses: owns
// org.freedesktop.login1 on the system-style bus and org.freedesktop.ScreenSaver on the session bus,
// answers what this code base asks of them, records the calls, and takes orders from the test on
// the control interface app.ferrovel.test.Logind at /app/ferrovel/test (on the system-style bus).
//
// Usage: ferrovel-standin-logind SYSTEM_BUS_ADDRESS [SESSION_BUS_ADDRESS] [--no-session]
// Prints "ready" on descriptor 3 once both names are owned. Ends on SIGTERM or when a bus goes.
#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* logindName = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
constexpr const char* seatInterface = "org.freedesktop.login1.Seat";
constexpr const char* seatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* autoSessionPath = "/org/freedesktop/login1/session/auto";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
// The same text serves as the bus name requested in main() and as the interface matched in
// handleSaver().
constexpr const char* saverName = "org.freedesktop.ScreenSaver";
constexpr const char* saverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* controlPath = "/app/ferrovel/test";
constexpr const char* controlInterface = "app.ferrovel.test.Logind";

// Written by the signal handler and read by the main loop, hence a type that a handler may set.
volatile sig_atomic_t stopping = 0;

struct Session {
    // Sessions are built by position, as in {key, user, name, sessionClass}, so the order of these
    // fields matters. The user is a uid kept as decimal text.
    std::string id, user, name, sessionClass;
    bool lockedHint = false;
    // Answers the session's own Active property. It is separate from State::activeSession, which
    // the seat reports: the SetActive order changes only this flag, and SetActiveSession only the
    // other.
    bool active = true;
    // An object path element cannot hold every character, so logind writes a leading digit as an
    // underscore and its hexadecimal code. The digit 1 is 0x31, so id "1" gives ".../session/_31"
    // and id "12" gives ".../session/_312".
    std::string path() const { return std::string("/org/freedesktop/login1/session/_3") + id; }
};

struct Inhibitor {
    std::string what, who, why, mode;
    // Our end of the pipe whose write end the caller holds. The main loop polls it, and closes it
    // when the caller lets go.
    int readEnd = -1;
};

// Everything the handlers share. They all run from the main loop on one thread, so nothing here is
// locked; the signal handler touches only `stopping`.
struct State {
    DBusConnection* system = nullptr;
    DBusConnection* session = nullptr;
    DBusConnection* impostor = nullptr;  // a client without logind's name
    // False after --no-session. The "auto" path then finds nothing, while sessions in the map can
    // still be reached by their own paths or ids.
    bool hasSession = true;
    std::map<std::string, Session> sessions;
    std::string ownSession = "1";  // the session the callers' "auto" stands for
    std::string activeSession = "1";
    std::vector<Inhibitor> inhibitors;
    // Saver inhibitions still held, by cookie, with the name the caller gave. UnInhibit removes an
    // entry, so the size is the number held now.
    std::map<uint32_t, std::string> saverInhibits;
    uint32_t nextCookie = 1;
    // Running totals since the start; no order sets them back, so a test compares the values
    // before and after a step.
    uint32_t lockCalls = 0, suspendCalls = 0, simulatedActivity = 0;
} state;

// Opens a connection of its own to the bus, and asks for a name only when one is given. Two calls
// with one address therefore give two separate clients, which is how the impostor gets a different
// unique name from the owner of logind's name.
DBusConnection* connect(const char* address, const char* name) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = dbus_connection_open_private(address, &error);
    if (!c || !dbus_bus_register(c, &error)) {
        dbus_error_free(&error);
        return nullptr;
    }
    // Keeps libdbus from ending the process when the bus goes away; drain() reports the loss and
    // main() leaves its loop.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    // Without queueing, a name that somebody else owns is a failure at once, not a place in line
    // behind the owner. Start-up then stops before "ready" is written.
    if (name && dbus_bus_request_name(c, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
                    DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        dbus_error_free(&error);
        return nullptr;
    }
    return c;
}

// Waits until the bus has routed everything this connection sent: one call to the bus after it.
void settle(DBusConnection* c) {
    DBusError error;
    dbus_error_init(&error);
    // The answer does not matter, only that it came: the bus handles one connection's messages in
    // order, so whatever was sent before this call has been routed by then. Messages that arrive
    // during the wait stay queued for drain().
    dbus_bus_name_has_owner(c, "org.freedesktop.DBus", &error);
    dbus_error_free(&error);
}

// Takes over the caller's reference. The connection keeps its own until the message is written, so
// the caller must not touch m afterwards.
void sendAndRelease(DBusConnection* c, DBusMessage* m) {
    dbus_connection_send(c, m, nullptr);
    dbus_message_unref(m);
}

void replyEmpty(DBusConnection* c, DBusMessage* call) {
    sendAndRelease(c, dbus_message_new_method_return(call));
}

void replyError(DBusConnection* c, DBusMessage* call, const char* name, const char* text) {
    sendAndRelease(c, dbus_message_new_error(call, name, text));
}

// Wraps one basic value. As in libdbus itself, value is the address of the value, so for a string
// it is the address of the char pointer and not the pointer itself.
void appendVariant(DBusMessageIter* into, int type, const void* value) {
    const char signature[2] = {static_cast<char>(type), 0};
    DBusMessageIter variant;
    dbus_message_iter_open_container(into, DBUS_TYPE_VARIANT, signature, &variant);
    dbus_message_iter_append_basic(&variant, type, value);
    dbus_message_iter_close_container(into, &variant);
}

void signalBool(DBusConnection* c, const char* path, const char* interface, const char* member, bool value) {
    DBusMessage* m = dbus_message_new_signal(path, interface, member);
    // libdbus reads a dbus_bool_t, which is 32 bits wide, through the address it is given; the
    // address of a C++ bool would make it read past the value.
    dbus_bool_t b = value;
    dbus_message_append_args(m, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID);
    sendAndRelease(c, m);
}

void signalEmpty(DBusConnection* c, const char* path, const char* interface, const char* member) {
    sendAndRelease(c, dbus_message_new_signal(path, interface, member));
}

// Builds the standard body of the signal: the interface name, a dictionary with the one changed
// property, and a list of invalidated names. Containers are closed in the reverse order of their
// opening.
void propertyChanged(const Session& session, const char* property, bool value) {
    const std::string path = session.path();
    DBusMessage* m = dbus_message_new_signal(path.c_str(), propertiesInterface, "PropertiesChanged");
    DBusMessageIter top, dict, entry, invalidated;
    dbus_message_iter_init_append(m, &top);
    dbus_message_iter_append_basic(&top, DBUS_TYPE_STRING, &sessionInterface);
    dbus_message_iter_open_container(&top, DBUS_TYPE_ARRAY, "{sv}", &dict);
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &property);
    dbus_bool_t b = value;
    appendVariant(&entry, DBUS_TYPE_BOOLEAN, &b);
    dbus_message_iter_close_container(&dict, &entry);
    dbus_message_iter_close_container(&top, &dict);
    // Empty, but still part of the signal's signature sa{sv}as; a receiver that checks the
    // signature would refuse a body without it.
    dbus_message_iter_open_container(&top, DBUS_TYPE_ARRAY, "s", &invalidated);
    dbus_message_iter_close_container(&top, &invalidated);
    sendAndRelease(state.system, m);
}

// seat0's ActiveSession as logind announces it: the (so) value in the changed properties.
void seatActiveSessionChanged() {
    const auto found = state.sessions.find(state.activeSession);
    const std::string id = found == state.sessions.end() ? "" : found->first;
    // When the active id names no session, the value is an empty id with the path "/", because an
    // object path may not be empty. The Get branch in handleSystem() answers the same way, so the
    // signal and the property agree.
    const std::string sessionPath = found == state.sessions.end() ? "/" : found->second.path();
    DBusMessage* m = dbus_message_new_signal(seatPath, propertiesInterface, "PropertiesChanged");
    DBusMessageIter top, dict, entry, variant, value, invalidated;
    dbus_message_iter_init_append(m, &top);
    dbus_message_iter_append_basic(&top, DBUS_TYPE_STRING, &seatInterface);
    dbus_message_iter_open_container(&top, DBUS_TYPE_ARRAY, "{sv}", &dict);
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* property = "ActiveSession";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &property);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "(so)", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_STRUCT, nullptr, &value);
    const char* idText = id.c_str();
    const char* pathText = sessionPath.c_str();
    dbus_message_iter_append_basic(&value, DBUS_TYPE_STRING, &idText);
    dbus_message_iter_append_basic(&value, DBUS_TYPE_OBJECT_PATH, &pathText);
    dbus_message_iter_close_container(&variant, &value);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
    dbus_message_iter_close_container(&top, &dict);
    dbus_message_iter_open_container(&top, DBUS_TYPE_ARRAY, "s", &invalidated);
    dbus_message_iter_close_container(&top, &invalidated);
    sendAndRelease(state.system, m);
}

// Turns an object path into a session, or null when there is none. The pointer leads into the map,
// so it holds until that session is erased; adding others does not move it.
Session* sessionAt(const char* path) {
    if (!path)
        return nullptr;
    if (std::strcmp(path, autoSessionPath) == 0) {
        // "auto" is not a stored path: it stands for ownSession, whichever session the seat calls
        // active. Removing that session makes "auto" find nothing, just as --no-session does.
        auto found = state.sessions.find(state.ownSession);
        return state.hasSession && found != state.sessions.end() ? &found->second : nullptr;
    }
    for (auto& [id, session] : state.sessions)
        if (session.path() == path)
            return &session;
    return nullptr;
}

void noSession(DBusMessage* call) {
    replyError(state.system, call, "org.freedesktop.login1.NoSessionForPID", "no session for this process");
}

void getSessionProperty(DBusMessage* call, const Session& session, const char* property) {
    DBusMessage* reply = dbus_message_new_method_return(call);
    DBusMessageIter top;
    dbus_message_iter_init_append(reply, &top);
    const std::string p = property;
    if (p == "LockedHint" || p == "Active") {
        // Both flags are widened to dbus_bool_t here, as appendVariant() passes on an address.
        dbus_bool_t b = p == "LockedHint" ? session.lockedHint : session.active;
        appendVariant(&top, DBUS_TYPE_BOOLEAN, &b);
    } else if (p == "Id" || p == "Name" || p == "Class") {
        const std::string& value = p == "Id" ? session.id : p == "Name" ? session.name : session.sessionClass;
        const char* text = value.c_str();
        appendVariant(&top, DBUS_TYPE_STRING, &text);
    } else if (p == "User") {
        DBusMessageIter variant, user;
        dbus_message_iter_open_container(&top, DBUS_TYPE_VARIANT, "(uo)", &variant);
        dbus_message_iter_open_container(&variant, DBUS_TYPE_STRUCT, nullptr, &user);
        // The text is turned back into a number for the (uo) value: user "1000" gives uid 1000 and
        // the path "/org/freedesktop/login1/user/_1000".
        dbus_uint32_t uid = static_cast<dbus_uint32_t>(std::stoul(session.user));
        const std::string userPath = "/org/freedesktop/login1/user/_" + session.user;
        const char* pathText = userPath.c_str();
        dbus_message_iter_append_basic(&user, DBUS_TYPE_UINT32, &uid);
        dbus_message_iter_append_basic(&user, DBUS_TYPE_OBJECT_PATH, &pathText);
        dbus_message_iter_close_container(&variant, &user);
        dbus_message_iter_close_container(&top, &variant);
    } else {
        // The reply begun above is still unsent and ours, so it has to be released before an error
        // takes its place; a call gets one answer.
        dbus_message_unref(reply);
        replyError(state.system, call, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
        return;
    }
    sendAndRelease(state.system, reply);
}

// Hands the caller a lock in the form logind uses: a descriptor that holds the inhibition for as
// long as any copy of it is open. It is the write end of a pipe, so the closing of the last copy,
// also by the caller's death, shows up as a hang-up on the read end kept here.
void inhibit(DBusMessage* call) {
    DBusError error;
    dbus_error_init(&error);
    const char *what, *who, *why, *mode;
    if (!dbus_message_get_args(call, &error, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                               DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID)) {
        // The error's text is copied into the reply before the error that owns it is freed.
        replyError(state.system, call, DBUS_ERROR_INVALID_ARGS, error.message);
        dbus_error_free(&error);
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        replyError(state.system, call, DBUS_ERROR_FAILED, "no pipe");
        return;
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &fds[1], DBUS_TYPE_INVALID);
    sendAndRelease(state.system, reply);
    ::close(fds[1]);  // the message holds its own copy
    // The four texts point into the call message, which drain() releases after this handler
    // returns, so the record keeps copies of them.
    state.inhibitors.push_back({what, who, why, mode, fds[0]});
}

// Answers calls made to logind's name. Signals and replies that reach this connection match no
// branch and are passed over, while an unknown method call gets an error so that its caller need
// not wait for a timeout.
void handleSystem(DBusMessage* m) {
    const char* path = dbus_message_get_path(m);
    if (dbus_message_is_method_call(m, managerInterface, "Inhibit")) {
        inhibit(m);
    } else if (dbus_message_is_method_call(m, managerInterface, "Suspend")) {
        ++state.suspendCalls;
        replyEmpty(state.system, m);
    } else if (dbus_message_is_method_call(m, managerInterface, "GetSessionByPID") ||
               dbus_message_is_method_call(m, managerInterface, "GetSession")) {
        // GetSessionByPID does not look at the process ID: every caller belongs to the "auto"
        // session. GetSession starts with null and is looked up by id below. When "auto" finds
        // nothing, a GetSessionByPID call comes there too, but its number cannot be read as a
        // string, so it ends in noSession().
        Session* session = dbus_message_is_method_call(m, managerInterface, "GetSession")
                               ? nullptr
                               : sessionAt(autoSessionPath);
        if (!session) {
            const char* id = nullptr;
            DBusError error;
            dbus_error_init(&error);
            // The count comes first because operator[] would add an empty session for an unknown
            // id.
            if (dbus_message_get_args(m, &error, DBUS_TYPE_STRING, &id, DBUS_TYPE_INVALID) &&
                state.sessions.count(id))
                session = &state.sessions[id];
            dbus_error_free(&error);
        }
        if (!session)
            return noSession(m);
        const std::string sessionPath = session->path();
        const char* text = sessionPath.c_str();
        DBusMessage* reply = dbus_message_new_method_return(m);
        dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &text, DBUS_TYPE_INVALID);
        sendAndRelease(state.system, reply);
    } else if (dbus_message_is_method_call(m, sessionInterface, "Lock")) {
        Session* session = sessionAt(path);
        if (!session)
            return noSession(m);
        ++state.lockCalls;
        // The signal leaves from the session's real path even when the call was made on "auto", so
        // a listener on ".../session/_31" hears it.
        const std::string sessionPath = session->path();
        // Only announces the lock. LockedHint stays as it was until the test sends SetLockedHint,
        // which plays the part of the locker. The signal is sent before the reply, so a caller
        // that also listens gets it first.
        signalEmpty(state.system, sessionPath.c_str(), sessionInterface, "Lock");
        replyEmpty(state.system, m);
    } else if (dbus_message_is_method_call(m, propertiesInterface, "Get")) {
        const char *interface, *property;
        DBusError error;
        dbus_error_init(&error);
        if (!dbus_message_get_args(m, &error, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                   DBUS_TYPE_INVALID)) {
            dbus_error_free(&error);
            return replyError(state.system, m, DBUS_ERROR_INVALID_ARGS, "Get(ss)");
        }
        // Checked before the session lookup, since the seat's path belongs to no session and would
        // end in noSession().
        if (path && std::strcmp(path, seatPath) == 0 && std::strcmp(interface, seatInterface) == 0 &&
            std::strcmp(property, "ActiveSession") == 0) {
            DBusMessage* reply = dbus_message_new_method_return(m);
            DBusMessageIter top, variant, value;
            dbus_message_iter_init_append(reply, &top);
            dbus_message_iter_open_container(&top, DBUS_TYPE_VARIANT, "(so)", &variant);
            dbus_message_iter_open_container(&variant, DBUS_TYPE_STRUCT, nullptr, &value);
            const auto found = state.sessions.find(state.activeSession);
            const std::string id = found == state.sessions.end() ? "" : found->first;
            const std::string sessionPath = found == state.sessions.end() ? "/" : found->second.path();
            const char* idText = id.c_str();
            const char* pathText = sessionPath.c_str();
            dbus_message_iter_append_basic(&value, DBUS_TYPE_STRING, &idText);
            dbus_message_iter_append_basic(&value, DBUS_TYPE_OBJECT_PATH, &pathText);
            dbus_message_iter_close_container(&variant, &value);
            dbus_message_iter_close_container(&top, &variant);
            return sendAndRelease(state.system, reply);
        }
        Session* session = sessionAt(path);
        if (!session || std::strcmp(interface, sessionInterface) != 0)
            return noSession(m);
        getSessionProperty(m, *session, property);
    } else if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
               !dbus_message_has_interface(m, controlInterface)) {
        replyError(state.system, m, DBUS_ERROR_UNKNOWN_METHOD, "not served here");
    }
}

// Takes the connection as an argument because the saver's name may be owned on either bus, and the
// answer must leave on the one the call came by.
void handleSaver(DBusConnection* c, DBusMessage* m) {
    if (dbus_message_is_method_call(m, saverName, "Inhibit")) {
        const char *who, *why;
        DBusError error;
        dbus_error_init(&error);
        if (!dbus_message_get_args(m, &error, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                                   DBUS_TYPE_INVALID)) {
            dbus_error_free(&error);
            return replyError(c, m, DBUS_ERROR_INVALID_ARGS, "Inhibit(ss)");
        }
        // The first caller gets 1, the next 2. Letting go of 1 does not make it free again, so a
        // late UnInhibit cannot end somebody else's inhibition.
        const dbus_uint32_t cookie = state.nextCookie++;
        state.saverInhibits[cookie] = who;
        DBusMessage* reply = dbus_message_new_method_return(m);
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
        sendAndRelease(c, reply);
    } else if (dbus_message_is_method_call(m, saverName, "UnInhibit")) {
        dbus_uint32_t cookie = 0;
        DBusError error;
        dbus_error_init(&error);
        // Erasing an unknown cookie does nothing, and the caller gets the same empty reply, so a
        // repeated UnInhibit goes unnoticed.
        if (dbus_message_get_args(m, &error, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID))
            state.saverInhibits.erase(cookie);
        dbus_error_free(&error);
        replyEmpty(c, m);
    } else if (dbus_message_is_method_call(m, saverName, "SimulateUserActivity")) {
        ++state.simulatedActivity;
        replyEmpty(c, m);
    }
}

// The test's orders. Each reply goes out only once the signals it caused have been routed.
void handleControl(DBusMessage* m) {
    DBusConnection* c = state.system;
    const char* member = dbus_message_get_member(m);
    const std::string order = member ? member : "";
    DBusError error;
    dbus_error_init(&error);
    // Null when there is no own session. Orders that need one then match no branch and get the
    // "unknown order" error, as do orders that lack the flag they need.
    Session* own = sessionAt(autoSessionPath);
    dbus_bool_t flag = FALSE;
    // Tried for every order, whatever its arguments are. A failure only means that no boolean came
    // first, so the error is dropped and each branch decides whether it needs the flag.
    const bool hasFlag = dbus_message_get_args(m, &error, DBUS_TYPE_BOOLEAN, &flag, DBUS_TYPE_INVALID);
    dbus_error_free(&error);
    DBusMessage* reply = dbus_message_new_method_return(m);
    if (order == "EmitPrepareForSleep" && hasFlag) {
        signalBool(c, managerPath, managerInterface, "PrepareForSleep", flag);
    } else if (order == "EmitImpostorPrepareForSleep" && hasFlag) {
        // Same path, interface and member as the real signal, but sent by a connection that does
        // not own logind's name. A listener can tell the two apart only by the sender.
        signalBool(state.impostor, managerPath, managerInterface, "PrepareForSleep", flag);
        // The settle at the end covers the system connection alone; the impostor's signal travels
        // on another one and has to be waited for there.
        settle(state.impostor);
    } else if (order == "EmitImpostorLock" && own) {
        const std::string path = own->path();
        // No argument or true sends Lock; only an explicit false sends Unlock. EmitLock reads its
        // argument the same way.
        signalEmpty(state.impostor, path.c_str(), sessionInterface, hasFlag && !flag ? "Unlock" : "Lock");
        settle(state.impostor);
    } else if (order == "EmitLock" && own) {
        const std::string path = own->path();
        signalEmpty(c, path.c_str(), sessionInterface, hasFlag && !flag ? "Unlock" : "Lock");
    } else if (order == "SetLockedHint" && own && hasFlag) {
        own->lockedHint = flag;
        propertyChanged(*own, "LockedHint", flag);
    } else if (order == "SetActive" && own && hasFlag) {
        own->active = flag;
        propertyChanged(*own, "Active", flag);
    } else if (order == "Counts") {
        dbus_uint32_t lock = state.lockCalls, suspend = state.suspendCalls,
                      activity = state.simulatedActivity;
        // Unlike the three totals beside it, this is what is held now: two Inhibit calls and one
        // UnInhibit give 1. The reply's order is lock, suspend, activity, saver.
        dbus_uint32_t saver = static_cast<dbus_uint32_t>(state.saverInhibits.size());
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &lock, DBUS_TYPE_UINT32, &suspend, DBUS_TYPE_UINT32,
                                 &activity, DBUS_TYPE_UINT32, &saver, DBUS_TYPE_INVALID);
    } else if (order == "Inhibitors") {
        DBusMessageIter top, list, entry;
        dbus_message_iter_init_append(reply, &top);
        dbus_message_iter_open_container(&top, DBUS_TYPE_ARRAY, "(ssss)", &list);
        // Lists the inhibitors not yet seen to be let go. With none, the reply still carries an
        // empty array of (ssss), so its signature stays the same.
        for (const auto& inhibitor : state.inhibitors) {
            dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &entry);
            for (const std::string* text :
                 {&inhibitor.what, &inhibitor.who, &inhibitor.why, &inhibitor.mode}) {
                const char* value = text->c_str();
                dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &value);
            }
            dbus_message_iter_close_container(&list, &entry);
        }
        dbus_message_iter_close_container(&top, &list);
    } else if (order == "AddSession" || order == "RemoveSession" || order == "SetActiveSession") {
        const char *id = "", *user = "0", *name = "", *sessionClass = "user";
        dbus_error_init(&error);
        const bool full =
            dbus_message_get_args(m, &error, DBUS_TYPE_STRING, &id, DBUS_TYPE_STRING, &user, DBUS_TYPE_STRING,
                                  &name, DBUS_TYPE_STRING, &sessionClass, DBUS_TYPE_INVALID);
        dbus_error_free(&error);
        dbus_error_init(&error);
        // RemoveSession and SetActiveSession may come with the id alone, which fails the
        // four-string read above, so the id is read again by itself.
        if (!full)
            dbus_message_get_args(m, &error, DBUS_TYPE_STRING, &id, DBUS_TYPE_INVALID);
        dbus_error_free(&error);
        const std::string key = id;
        if (order == "AddSession" && full) {
            Session session{key, user, name, sessionClass};
            // Adding an id that exists replaces its session, which starts unlocked and active
            // again. SessionNew is sent in either case.
            state.sessions[key] = session;
            const std::string path = session.path();
            const char* pathText = path.c_str();
            DBusMessage* s = dbus_message_new_signal(managerPath, managerInterface, "SessionNew");
            dbus_message_append_args(s, DBUS_TYPE_STRING, &id, DBUS_TYPE_OBJECT_PATH, &pathText,
                                     DBUS_TYPE_INVALID);
            sendAndRelease(c, s);
        } else if (order == "RemoveSession" && state.sessions.count(key)) {
            // Taken before the erase, as the signal has to name a path whose session is gone by
            // then. If the seat's active session is removed, activeSession keeps its id and the
            // seat answers "" and "/" from then on.
            const std::string path = state.sessions[key].path();
            const char* pathText = path.c_str();
            state.sessions.erase(key);
            DBusMessage* s = dbus_message_new_signal(managerPath, managerInterface, "SessionRemoved");
            dbus_message_append_args(s, DBUS_TYPE_STRING, &id, DBUS_TYPE_OBJECT_PATH, &pathText,
                                     DBUS_TYPE_INVALID);
            sendAndRelease(c, s);
        } else if (order == "SetActiveSession") {
            // The id need not exist: an unknown one makes the seat announce that no session is
            // active.
            state.activeSession = key;
            seatActiveSessionChanged();
        }
    } else {
        dbus_message_unref(reply);
        return replyError(c, m, DBUS_ERROR_INVALID_ARGS, "unknown order");
    }
    settle(c);
    sendAndRelease(c, reply);
}

void onTerm(int) {
    stopping = 1;
}

// Handles everything that has arrived on one connection without waiting for more; false means the
// bus is gone. Control orders and logind calls are served on the system connection alone, told
// apart by path and interface.
bool drain(DBusConnection* c, bool isSystem) {
    if (!dbus_connection_read_write(c, 0))
        return false;
    while (DBusMessage* m = dbus_connection_pop_message(c)) {
        if (isSystem && dbus_message_has_path(m, controlPath) &&
            dbus_message_has_interface(m, controlInterface))
            handleControl(m);
        else if (isSystem && dbus_message_get_path(m) &&
                 std::strncmp(dbus_message_get_path(m), saverPath, 64) != 0)
            handleSystem(m);
        // Stands apart from the chain above because the saver may be served on the system
        // connection too, when both services share a bus.
        if (dbus_message_has_path(m, saverPath))
            handleSaver(c, m);
        dbus_message_unref(m);
    }
    // The main loop polls only for input, so replies still queued here would have nothing to push
    // them out.
    dbus_connection_flush(c);
    return dbus_connection_get_is_connected(c);
}

}  // namespace

// Returns 2 without a bus address, 1 when start-up fails, and 0 once the loop has ended, by
// SIGTERM or by the loss of a bus.
int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    std::string sessionAddress;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-session") == 0)
            state.hasSession = false;
        else
            sessionAddress = argv[i];
    }
    ::signal(SIGTERM, onTerm);
    ::signal(SIGPIPE, SIG_IGN);
    dbus_threads_init_default();
    state.system = connect(argv[1], logindName);
    state.impostor = connect(argv[1], nullptr);
    if (!state.system || !state.impostor)
        return 1;
    // With no second address, or the same one twice, a single bus plays both parts: the system
    // connection takes the saver's name as well, and state.session stays null.
    if (!sessionAddress.empty() && sessionAddress != argv[1]) {
        state.session = connect(sessionAddress.c_str(), saverName);
        if (!state.session)
            return 1;
    } else {
        DBusError error;
        dbus_error_init(&error);
        if (dbus_bus_request_name(state.system, saverName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            return 1;
    }
    // Matches the "1" that ownSession and activeSession start with, and belongs to the user
    // running this program. It is in place before "ready", so a test's first call finds it.
    state.sessions["1"] = Session{"1", std::to_string(::getuid()), "tester", "user"};
    // The parent must have opened descriptor 3. SIGPIPE is ignored, so a reader that has gone away
    // shows as a failed write and ends the program here.
    if (::write(3, "ready\n", 6) != 6)
        return 1;
    ::close(3);

    while (!stopping) {
        // Rebuilt each round, as inhibitors come and go. The poll's 50 ms limit bounds how long a
        // SIGTERM, or a message libdbus has already read from its socket, can go unnoticed.
        std::vector<pollfd> fds;
        int systemFd = -1, sessionFd = -1;
        dbus_connection_get_unix_fd(state.system, &systemFd);
        fds.push_back({systemFd, POLLIN, 0});
        if (state.session) {
            dbus_connection_get_unix_fd(state.session, &sessionFd);
            fds.push_back({sessionFd, POLLIN, 0});
        }
        // Inhibitor i is watched at firstInhibitor + i: the first is entry 1 with one bus and
        // entry 2 with two. New inhibitors are added only in drain(), after these indexes have
        // been used.
        const size_t firstInhibitor = fds.size();
        for (const auto& inhibitor : state.inhibitors)
            fds.push_back({inhibitor.readEnd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 50);
        // A closed write end is an inhibitor let go.
        for (size_t i = state.inhibitors.size(); i-- > 0;) {
            if (fds[firstInhibitor + i].revents & (POLLHUP | POLLERR | POLLIN)) {
                ::close(state.inhibitors[i].readEnd);
                // Going from the last to the first, an erase moves only entries already looked at,
                // so the rest still line up with fds.
                state.inhibitors.erase(state.inhibitors.begin() + static_cast<long>(i));
            }
        }
        if (!drain(state.system, true))
            break;
        if (state.session && !drain(state.session, false))
            break;
        // Nothing is served on this connection; reading it keeps the bus's messages from piling
        // up. Its result can be ignored because the system connection is on the same bus and
        // reports the loss.
        drain(state.impostor, false);
    }
    return 0;
}
