#include "platform/CoreGraphics/X11/FreedesktopNotificationCenter.h"

#include <algorithm>
#include <vector>

#include "platform/CoreGraphics/X11/DBusConnection.h"
#include "platform/Foundation/TextEncoding.h"

namespace ferrovel::platform {

// The connection and the identifiers' last numbers; touched on the centre's queue only.
struct FreedesktopNotificationCenter::State {
    std::string address;
    std::string icon;
    std::unique_ptr<dbus::PrivateConnection> connection;
    // Most recent first: identifier and the number the service gave its last notification.
    std::list<std::pair<std::string, uint32_t>> lastIDs;

    // The connection, opened again when the bus went; null when no bus answers.
    DBusConnection* bus() {
        if (connection && connection->bus && dbus_connection_get_is_connected(connection->bus))
            return connection->bus;
        connection = std::make_unique<dbus::PrivateConnection>();
        if (!connection->open(address)) {
            connection.reset();
            return nullptr;
        }
        return connection->bus;
    }

    // A method call on the service, waiting for its reply; the error's text when it fails.
    dbus::MessageRef call(DBusMessage* message, std::string& failure) {
        dbus::MessageRef owned{message};
        DBusConnection* connection = bus();
        if (!connection) {
            failure = "no session bus";
            return dbus::MessageRef{};
        }
        if (!owned.message) {
            failure = "out of memory";
            return dbus::MessageRef{};
        }
        DBusError error;
        dbus_error_init(&error);
        dbus::MessageRef reply{
            dbus_connection_send_with_reply_and_block(connection, owned.message, replyTimeoutMs, &error)};
        if (!reply.message)
            failure = error.message ? error.message : "no answer";
        dbus_error_free(&error);
        return reply;
    }

    // Whether the service reads markup in bodies (its "body-markup" capability).
    bool readsBodyMarkup() {
        std::string failure;
        const dbus::MessageRef reply =
            call(dbus_message_new_method_call(service, objectPath, service, "GetCapabilities"), failure);
        DBusMessageIter args, list;
        if (!reply.message || !dbus_message_iter_init(reply.message, &args) ||
            dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY)
            return false;
        dbus_message_iter_recurse(&args, &list);
        while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRING) {
            const char* capability = nullptr;
            dbus_message_iter_get_basic(&list, &capability);
            if (capability && std::string_view(capability) == "body-markup")
                return true;
            dbus_message_iter_next(&list);
        }
        return false;
    }

    uint32_t lastID(const std::string& identifier) const {
        const auto found = std::find_if(lastIDs.begin(), lastIDs.end(),
                                        [&](const auto& entry) { return entry.first == identifier; });
        return found == lastIDs.end() ? 0 : found->second;
    }

    void remember(const std::string& identifier, uint32_t id) {
        lastIDs.remove_if([&](const auto& entry) { return entry.first == identifier; });
        lastIDs.emplace_front(identifier, id);
        while (lastIDs.size() > rememberedIdentifiers)
            lastIDs.pop_back();
    }
};

namespace {

// Appends one {sv} hint.
template <typename Value>
bool appendHint(DBusMessageIter& hints, const char* key, int type, const char* signature,
                const Value& value) {
    DBusMessageIter entry, variant;
    if (!dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry))
        return false;
    if (!dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) ||
        !dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant)) {
        dbus_message_iter_abandon_container(&hints, &entry);
        return false;
    }
    if (!dbus_message_iter_append_basic(&variant, type, &value)) {
        dbus_message_iter_abandon_container(&entry, &variant);
        dbus_message_iter_abandon_container(&hints, &entry);
        return false;
    }
    return dbus_message_iter_close_container(&entry, &variant) &&
           dbus_message_iter_close_container(&hints, &entry);
}

// The Notify call: app name, replaces_id, icon, summary, body, no actions, the program's desktop entry
// and the sound as hints, and the service's own expiry.
DBusMessage* notifyCall(const NotificationRequest& request, const std::string& body,
                        const std::string& iconName, uint32_t replacesID) {
    DBusMessage* message = dbus_message_new_method_call(FreedesktopNotificationCenter::service,
                                                        FreedesktopNotificationCenter::objectPath,
                                                        FreedesktopNotificationCenter::service, "Notify");
    if (!message)
        return nullptr;
    const char* app = FreedesktopNotificationCenter::appName;
    const char* icon = iconName.c_str();
    const char* summary = request.title.c_str();
    const char* text = body.c_str();
    const int32_t expires = -1;
    DBusMessageIter args, actions, hints;
    dbus_message_iter_init_append(message, &args);
    bool ok = dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &app) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replacesID) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &summary) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &text);
    ok = ok &&
         dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &actions) &&
         dbus_message_iter_close_container(&args, &actions);
    ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints);
    if (ok) {
        const char* entry = FreedesktopNotificationCenter::desktopEntry;
        const bool hinted =
            appendHint(hints, "desktop-entry", DBUS_TYPE_STRING, DBUS_TYPE_STRING_AS_STRING, entry) &&
            (request.sound == NotificationSound::standard
                ? appendHint(hints, "sound-name", DBUS_TYPE_STRING, DBUS_TYPE_STRING_AS_STRING,
                             FreedesktopNotificationCenter::standardSoundName)
                 : appendHint(hints, "suppress-sound", DBUS_TYPE_BOOLEAN, DBUS_TYPE_BOOLEAN_AS_STRING,
                              dbus_bool_t{TRUE}));
        if (!hinted) {
            dbus_message_iter_abandon_container(&args, &hints);
            ok = false;
        } else {
            ok = dbus_message_iter_close_container(&args, &hints);
        }
    }
    ok = ok && dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expires);
    if (!ok) {
        dbus_message_unref(message);
        return nullptr;
    }
    return message;
}

}  // namespace

FreedesktopNotificationCenter::FreedesktopNotificationCenter(std::string sessionBusAddress, std::string icon,
                                                             std::shared_ptr<DispatchQueue> queue)
    : state_(std::make_shared<State>()), queue_(std::move(queue)) {
    state_->address = std::move(sessionBusAddress);
    state_->icon = std::move(icon);
}

void FreedesktopNotificationCenter::requestAuthorization(NotificationAuthorizationOptions,
                                                         AuthorizationReply reply) {
    queue_->async([state = state_, reply = std::move(reply)] {
        std::string failure;
        // Any answer means a service runs; its name, vendor and version do not matter here.
        const dbus::MessageRef answer = state->call(
            dbus_message_new_method_call(service, objectPath, service, "GetServerInformation"), failure);
        if (reply)
            reply(answer.message != nullptr, std::nullopt);
    });
}

void FreedesktopNotificationCenter::add(NotificationRequest request, AddReply reply) {
    queue_->async([state = state_, request = std::move(request), reply = std::move(reply)] {
        // The bus carries only UTF-8 (libdbus ends the process on anything else).
        if (!isValidUTF8(request.title) || !isValidUTF8(request.body) || !isValidUTF8(request.identifier)) {
            if (reply)
                reply(NotificationError{"the notification's text is not UTF-8"});
            return;
        }
        // The texts are plain: a service that reads markup is given them escaped, so "<b>" shows as typed.
        const std::string body = state->readsBodyMarkup() ? escapedMarkup(request.body) : request.body;
        std::string failure;
        const dbus::MessageRef answer =
            state->call(notifyCall(request, body, state->icon, state->lastID(request.identifier)), failure);
        uint32_t id = 0;
        if (answer.message) {
            DBusError error;
            dbus_error_init(&error);
            if (!dbus_message_get_args(answer.message, &error, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID))
                failure = error.message ? error.message : "unreadable answer";
            dbus_error_free(&error);
        }
        if (failure.empty())
            state->remember(request.identifier, id);
        if (reply)
            reply(failure.empty() ? std::nullopt
                                  : std::optional<NotificationError>(NotificationError{failure}));
    });
}

std::string FreedesktopNotificationCenter::escapedMarkup(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace ferrovel::platform
