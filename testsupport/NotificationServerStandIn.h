/*
 * The constructor connects to the given bus, claims the service name and starts a thread that
 * takes messages off the connection and answers them. Each Notify call is parsed, given an ID and
 * recorded before its reply goes out, so a client that has its reply can already be found in the
 * records. The test's thread reads copies of the records and the call count under the mutex that
 * the service thread takes to write them. After construction the connection is used by the service
 * thread alone, until the destructor has joined it.
 */
#pragma once
// The desktop's notification service as a test's own: owns org.freedesktop.Notifications on a bus of
// the test's own, answers GetServerInformation, GetCapabilities and Notify on a thread of its own, and
// keeps what each call asked.
#include <dbus/dbus.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrovel::testsupport {

class NotificationServerStandIn {
public:
    // One Notify call as the service read it; hints hold strings, and booleans as "true"/"false".
    struct Notification {
        std::string appName;
        std::string icon;
        uint32_t replacesID = 0;
        std::string summary;
        std::string body;
        std::map<std::string, std::string> hints;
        int32_t expireTimeout = 0;
        // The ID sent back in the reply, not something the caller passed.
        uint32_t answeredID = 0;
    };

    // readsMarkup: whether the service says it reads markup in bodies ("body-markup").
    NotificationServerStandIn(const std::string& address, bool readsMarkup) : readsMarkup_(readsMarkup) {
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        // The checks run in order, as a name can be requested only after registering. Without
        // queueing, a name that already has an owner counts as failure at once. The early return
        // then leaves the thread unstarted, which running() reports, and the destructor still
        // releases any connection.
        if (!connection_ || !dbus_bus_register(connection_, &error) ||
            dbus_bus_request_name(connection_, "org.freedesktop.Notifications", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                  &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            dbus_error_free(&error);
            return;
        }
        // With this off, losing the bus ends the thread's loop and not the whole test process.
        dbus_connection_set_exit_on_disconnect(connection_, FALSE);
        thread_ = std::thread([this] {
            // Waits at most 20 ms, so a stop is noticed soon, and gives false once disconnected.
            // One read can bring several messages, hence the inner loop that empties the queue.
            while (!stopping_ && dbus_connection_read_write(connection_, 20))
                while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                    answer(message);
                    dbus_message_unref(message);
                }
        });
    }
    ~NotificationServerStandIn() {
        stopping_ = true;
        // Joined first because the thread uses the connection. A private connection must be closed
        // before its last reference is dropped.
        if (thread_.joinable())
            thread_.join();
        if (connection_) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    NotificationServerStandIn(const NotificationServerStandIn&) = delete;
    NotificationServerStandIn& operator=(const NotificationServerStandIn&) = delete;

    // Tells whether the constructor got the name and started the thread; a bus lost later doesn't
    // turn it false.
    bool running() const { return thread_.joinable(); }
    std::vector<Notification> notifications() {
        std::lock_guard lock(mutex_);
        return notifications_;
    }
    int serverInformationCalls() {
        std::lock_guard lock(mutex_);
        return serverInformationCalls_;
    }

private:
    static constexpr const char* interface = "org.freedesktop.Notifications";

    // Runs on the service thread. Messages for another path, such as the bus's own signals, and
    // methods not handled here get no reply.
    void answer(DBusMessage* call) {
        if (!dbus_message_has_path(call, "/org/freedesktop/Notifications"))
            return;
        DBusMessage* reply = nullptr;
        if (dbus_message_is_method_call(call, interface, "GetServerInformation")) {
            {
                std::lock_guard lock(mutex_);
                ++serverInformationCalls_;
            }
            // libdbus takes the address of each string pointer, so the values need variables of
            // their own.
            const char *name = "stand-in", *vendor = "ferrovel tests", *version = "1", *spec = "1.2";
            reply = dbus_message_new_method_return(call);
            dbus_message_append_args(reply, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &vendor,
                                     DBUS_TYPE_STRING, &version, DBUS_TYPE_STRING, &spec, DBUS_TYPE_INVALID);
        } else if (dbus_message_is_method_call(call, interface, "GetCapabilities")) {
            reply = dbus_message_new_method_return(call);
            DBusMessageIter args, list;
            dbus_message_iter_init_append(reply, &args);
            dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &list);
            std::vector<const char*> capabilities{"body", "sound"};
            if (readsMarkup_)
                capabilities.push_back("body-markup");
            for (const char* capability : capabilities)
                dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &capability);
            // The array must be closed before the reply is sent, or the message stays incomplete.
            dbus_message_iter_close_container(&args, &list);
        } else if (dbus_message_is_method_call(call, interface, "Notify")) {
            Notification notification = read(call);
            {
                std::lock_guard lock(mutex_);
                // Two new notifications get 1 and 2; a third call that replaces 1 is answered with
                // 1 and uses up no number. It is still appended as a record of its own, so the
                // list shows each call and not the current state.
                notification.answeredID = notification.replacesID ? notification.replacesID : nextID_++;
                notifications_.push_back(notification);
            }
            reply = dbus_message_new_method_return(call);
            dbus_message_append_args(reply, DBUS_TYPE_UINT32, &notification.answeredID, DBUS_TYPE_INVALID);
        } else {
            return;
        }
        dbus_connection_send(connection_, reply, nullptr);
        // Writes the reply out now, without waiting for the loop's next turn.
        dbus_connection_flush(connection_);
        dbus_message_unref(reply);
    }

    // Steps past the argument whatever its type, so successive calls stay in line with the
    // message; anything but a string reads as empty. The characters belong to the message, and the
    // returned string is a copy that outlives it.
    static std::string text(DBusMessageIter& args) {
        const char* value = "";
        if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING)
            dbus_message_iter_get_basic(&args, &value);
        dbus_message_iter_next(&args);
        return value;
    }

    // Arguments are taken strictly in the order of the Notify signature: application, replaced ID,
    // icon, summary, body, actions, hints, timeout. One of an unexpected type leaves its field at
    // the default and is still stepped over, so later ones are read from their right places.
    static Notification read(DBusMessage* call) {
        Notification notification;
        DBusMessageIter args;
        if (!dbus_message_iter_init(call, &args))
            return notification;
        notification.appName = text(args);
        if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_UINT32)
            dbus_message_iter_get_basic(&args, &notification.replacesID);
        dbus_message_iter_next(&args);
        notification.icon = text(args);
        notification.summary = text(args);
        notification.body = text(args);
        dbus_message_iter_next(&args);  // the actions
        if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
            DBusMessageIter hints;
            dbus_message_iter_recurse(&args, &hints);
            // The type stops being a dictionary entry at the end of the array, so empty hints skip
            // the loop.
            while (dbus_message_iter_get_arg_type(&hints) == DBUS_TYPE_DICT_ENTRY) {
                DBusMessageIter entry, variant;
                dbus_message_iter_recurse(&hints, &entry);
                const std::string key = text(entry);
                // Reading the key has already moved the entry on to its value, the variant opened
                // here.
                dbus_message_iter_recurse(&entry, &variant);
                if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
                    // libdbus writes a boolean as a 32-bit dbus_bool_t, which would overrun a C++
                    // bool.
                    dbus_bool_t flag = FALSE;
                    dbus_message_iter_get_basic(&variant, &flag);
                    notification.hints[key] = flag ? "true" : "false";
                } else {
                    // A hint that is neither boolean nor string, such as a byte, keeps its key
                    // with an empty value, so a test can see that it was sent but not what it
                    // held.
                    notification.hints[key] = text(variant);
                }
                dbus_message_iter_next(&hints);
            }
        }
        dbus_message_iter_next(&args);
        if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_INT32)
            dbus_message_iter_get_basic(&args, &notification.expireTimeout);
        return notification;
    }

    const bool readsMarkup_;
    DBusConnection* connection_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // Guards the records, the call count and the next ID.
    std::mutex mutex_;
    std::vector<Notification> notifications_;
    int serverInformationCalls_ = 0;
    // Starts at 1 because a replaced ID of 0 means a new notification.
    uint32_t nextID_ = 1;
};

}  // namespace ferrovel::testsupport
