#include "platform/CoreGraphics/X11/AtspiAccessibilityTree.h"

#include <cstdint>
#include <functional>

#include "platform/CoreGraphics/X11/DBusConnection.h"

namespace ferrovel::platform {

namespace {

constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";

using Append = std::function<bool(DBusMessage*)>;

// One method call, waiting at most timeoutMs; no message on any failure or an error reply.
dbus::MessageRef call(DBusConnection* bus, const std::string& service, const std::string& path,
                      const char* interface, const char* method, int timeoutMs, const Append& append = {}) {
    dbus::MessageRef message{dbus_message_new_method_call(service.c_str(), path.c_str(), interface, method)};
    if (!message.message || (append && !append(message.message)))
        return dbus::MessageRef{};
    // Only a bus that runs is read: asking never starts one (nor anything else) on the desktop.
    dbus_message_set_auto_start(message.message, FALSE);
    DBusError error;
    dbus_error_init(&error);
    dbus::MessageRef reply{dbus_connection_send_with_reply_and_block(bus, message.message, timeoutMs, &error)};
    dbus_error_free(&error);
    return reply;
}

// The reply's first argument, when it is of that type.
bool firstArgument(const dbus::MessageRef& reply, int type, DBusMessageIter& argument) {
    return reply.message && dbus_message_iter_init(reply.message, &argument) &&
           dbus_message_iter_get_arg_type(&argument) == type;
}

std::optional<std::string> stringReply(const dbus::MessageRef& reply) {
    DBusMessageIter argument;
    if (!firstArgument(reply, DBUS_TYPE_STRING, argument))
        return std::nullopt;
    const char* text = nullptr;
    dbus_message_iter_get_basic(&argument, &text);
    return std::string(text ? text : "");
}

std::optional<int32_t> intReply(const dbus::MessageRef& reply) {
    DBusMessageIter argument;
    if (!firstArgument(reply, DBUS_TYPE_INT32, argument))
        return std::nullopt;
    int32_t value = 0;
    dbus_message_iter_get_basic(&argument, &value);
    return value;
}

// The next string of a structure being read; empty when the field is of another type.
std::string nextString(DBusMessageIter& fields) {
    std::string text;
    if (dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_STRING) {
        const char* value = nullptr;
        dbus_message_iter_get_basic(&fields, &value);
        text = value ? value : "";
    }
    dbus_message_iter_next(&fields);
    return text;
}

}  // namespace

AtspiAccessibilityTree::AtspiAccessibilityTree(Options options) : options_(std::move(options)) {}

AtspiAccessibilityTree::~AtspiAccessibilityTree() = default;

std::optional<std::string> AtspiAccessibilityTree::findBusAddress(std::string& reason) const {
    if (!options_.busAddress.empty())
        return options_.busAddress;
    if (options_.sessionBusAddress.empty()) {
        reason = "no accessibility bus: none is given and there is no session bus to ask";
        return std::nullopt;
    }
    dbus::PrivateConnection session;
    if (!session.open(options_.sessionBusAddress)) {
        reason = "no accessibility bus: the session bus does not answer";
        return std::nullopt;
    }
    const auto address = stringReply(
        call(session.bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", options_.callTimeoutMs));
    if (!address || address->empty()) {
        reason = "no accessibility bus: the session bus names none";
        return std::nullopt;
    }
    return address;
}

std::shared_ptr<dbus::PrivateConnection> AtspiAccessibilityTree::connection() {
    {
        std::lock_guard guard(lock_);
        if (connection_ && dbus_connection_get_is_connected(connection_->bus))
            return connection_;
    }
    std::string reason;
    std::shared_ptr<dbus::PrivateConnection> opened;
    if (const auto address = findBusAddress(reason)) {
        opened = std::make_shared<dbus::PrivateConnection>();
        if (!opened->open(*address)) {
            opened.reset();
            reason = "the accessibility bus does not answer";
        }
    }
    std::lock_guard guard(lock_);
    if (opened && connection_ && dbus_connection_get_is_connected(connection_->bus))
        return connection_;  // another thread connected meanwhile
    connection_ = opened;
    reason_ = opened ? std::string() : reason;
    if (!opened) {
        // Elements of a bus that went away are not those of the next one.
        handles_.clear();
        objects_.clear();
        applicationServices_.clear();
    }
    return opened;
}

AccessibleHandle AtspiAccessibilityTree::handleOf(const Object& object) {
    std::lock_guard guard(lock_);
    if (const auto found = handles_.find(object); found != handles_.end())
        return found->second;
    if (objects_.size() >= maxHandles) {
        const auto oldest = objects_.begin();
        handles_.erase(oldest->second);
        objects_.erase(oldest);
    }
    const AccessibleHandle handle = next_++;
    handles_.emplace(object, handle);
    objects_.emplace(handle, object);
    return handle;
}

std::optional<AtspiAccessibilityTree::Object> AtspiAccessibilityTree::objectOf(AccessibleHandle handle) {
    std::lock_guard guard(lock_);
    const auto found = objects_.find(handle);
    if (found == objects_.end())
        return std::nullopt;
    return found->second;
}

void AtspiAccessibilityTree::release() {
    std::shared_ptr<dbus::PrivateConnection> released;
    {
        std::lock_guard guard(lock_);
        released = std::exchange(connection_, nullptr);
    }
    // Closed here, outside the lock, once no call in progress holds it.
}

std::optional<std::string> AtspiAccessibilityTree::unavailableReason() {
    if (connection())
        return std::nullopt;
    std::lock_guard guard(lock_);
    return reason_;
}

std::optional<AccessibleHandle> AtspiAccessibilityTree::application(int32_t pid) {
    const auto bus = connection();
    if (!bus)
        return std::nullopt;
    const auto processOf = [&](const std::string& name) -> std::optional<uint32_t> {
        DBusMessageIter argument;
        const auto reply = call(bus->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetConnectionUnixProcessID", options_.callTimeoutMs, [&](DBusMessage* message) {
                                    const char* text = name.c_str();
                                    return dbus_message_append_args(message, DBUS_TYPE_STRING, &text,
                                                                    DBUS_TYPE_INVALID) != 0;
                                });
        if (!firstArgument(reply, DBUS_TYPE_UINT32, argument))
            return std::nullopt;
        uint32_t value = 0;
        dbus_message_iter_get_basic(&argument, &value);
        return value;
    };
    // A program shows its tree on the root of its own connection; one with windows is the one.
    const auto showsTree = [&](const std::string& name) {
        const auto windows = childrenOf({name, rootPath});
        return windows && !windows->empty();
    };
    std::optional<std::string> known;
    {
        std::lock_guard guard(lock_);
        if (const auto found = applicationServices_.find(pid); found != applicationServices_.end())
            known = found->second;
    }
    if (known && processOf(*known) == static_cast<uint32_t>(pid))
        return handleOf({*known, rootPath});

    DBusMessageIter argument;
    const auto names = call(bus->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "ListNames", options_.callTimeoutMs);
    if (!firstArgument(names, DBUS_TYPE_ARRAY, argument))
        return std::nullopt;
    std::vector<std::string> unique;
    DBusMessageIter entries;
    dbus_message_iter_recurse(&argument, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_STRING; dbus_message_iter_next(&entries)) {
        const char* name = nullptr;
        dbus_message_iter_get_basic(&entries, &name);
        if (name && name[0] == ':')
            unique.emplace_back(name);
    }
    const char* own = dbus_bus_get_unique_name(bus->bus);
    for (const std::string& name : unique) {
        if ((own && name == own) || processOf(name) != static_cast<uint32_t>(pid) || !showsTree(name))
            continue;
        {
            std::lock_guard guard(lock_);
            applicationServices_[pid] = name;
        }
        return handleOf({name, rootPath});
    }
    return std::nullopt;
}

std::optional<std::vector<AccessibleHandle>> AtspiAccessibilityTree::childrenOf(const Object& object) {
    const auto bus = connection();
    if (!bus)
        return std::nullopt;
    DBusMessageIter argument;
    const auto reply = call(bus->bus, object.first, object.second, accessibleInterface, "GetChildren",
                            options_.callTimeoutMs);
    if (!firstArgument(reply, DBUS_TYPE_ARRAY, argument))
        return std::nullopt;
    std::vector<Object> found;
    DBusMessageIter entries;
    dbus_message_iter_recurse(&argument, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&entries)) {
        DBusMessageIter fields;
        dbus_message_iter_recurse(&entries, &fields);
        if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRING)
            continue;
        const char* service = nullptr;
        dbus_message_iter_get_basic(&fields, &service);
        dbus_message_iter_next(&fields);
        if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_OBJECT_PATH)
            continue;
        const char* path = nullptr;
        dbus_message_iter_get_basic(&fields, &path);
        if (service && path)
            found.emplace_back(service, path);
    }
    std::vector<AccessibleHandle> handles;
    handles.reserve(found.size());
    for (const Object& child : found)
        handles.push_back(handleOf(child));
    return handles;
}

std::optional<std::vector<AccessibleHandle>> AtspiAccessibilityTree::children(AccessibleHandle element) {
    const auto object = objectOf(element);
    if (!object)
        return std::nullopt;
    return childrenOf(*object);
}

std::optional<std::string> AtspiAccessibilityTree::role(AccessibleHandle element) {
    const auto object = objectOf(element);
    const auto bus = object ? connection() : nullptr;
    if (!bus)
        return std::nullopt;
    return stringReply(
        call(bus->bus, object->first, object->second, accessibleInterface, "GetRoleName", options_.callTimeoutMs));
}

std::optional<uint64_t> AtspiAccessibilityTree::states(AccessibleHandle element) {
    const auto object = objectOf(element);
    const auto bus = object ? connection() : nullptr;
    if (!bus)
        return std::nullopt;
    DBusMessageIter argument;
    const auto reply =
        call(bus->bus, object->first, object->second, accessibleInterface, "GetState", options_.callTimeoutMs);
    if (!firstArgument(reply, DBUS_TYPE_ARRAY, argument))
        return std::nullopt;
    uint64_t states = 0;
    DBusMessageIter words;
    dbus_message_iter_recurse(&argument, &words);
    for (int shift = 0; shift < 64 && dbus_message_iter_get_arg_type(&words) == DBUS_TYPE_UINT32;
         shift += 32, dbus_message_iter_next(&words)) {
        uint32_t word = 0;
        dbus_message_iter_get_basic(&words, &word);
        states |= static_cast<uint64_t>(word) << shift;
    }
    return states;
}

std::optional<std::vector<AccessibleAction>> AtspiAccessibilityTree::actions(AccessibleHandle element) {
    const auto object = objectOf(element);
    const auto bus = object ? connection() : nullptr;
    if (!bus)
        return std::nullopt;
    DBusMessageIter argument;
    const auto reply = call(bus->bus, object->first, object->second, "org.a11y.atspi.Action", "GetActions",
                            options_.callTimeoutMs);
    if (!firstArgument(reply, DBUS_TYPE_ARRAY, argument))
        return std::nullopt;
    std::vector<AccessibleAction> actions;
    DBusMessageIter entries;
    dbus_message_iter_recurse(&argument, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&entries)) {
        DBusMessageIter fields;
        dbus_message_iter_recurse(&entries, &fields);
        AccessibleAction action;
        action.name = nextString(fields);
        nextString(fields);  // the description
        action.keyBinding = nextString(fields);
        actions.push_back(std::move(action));
    }
    // Some toolkits list their actions without the bindings they answer one by one.
    constexpr size_t bindingsAsked = 4;
    for (size_t i = 0; i < actions.size() && i < bindingsAsked; ++i) {
        if (!actions[i].keyBinding.empty())
            continue;
        const int32_t index = static_cast<int32_t>(i);
        actions[i].keyBinding =
            stringReply(call(bus->bus, object->first, object->second, "org.a11y.atspi.Action", "GetKeyBinding",
                             options_.callTimeoutMs,
                             [&](DBusMessage* message) {
                                 return dbus_message_append_args(message, DBUS_TYPE_INT32, &index,
                                                                 DBUS_TYPE_INVALID) != 0;
                             }))
                .value_or("");
    }
    return actions;
}

bool AtspiAccessibilityTree::doAction(AccessibleHandle element, size_t index) {
    const auto object = objectOf(element);
    const auto bus = object ? connection() : nullptr;
    if (!bus || index > static_cast<size_t>(INT32_MAX))
        return false;
    DBusMessageIter argument;
    const auto reply = call(bus->bus, object->first, object->second, "org.a11y.atspi.Action", "DoAction",
                            options_.callTimeoutMs, [&](DBusMessage* message) {
                                const int32_t at = static_cast<int32_t>(index);
                                return dbus_message_append_args(message, DBUS_TYPE_INT32, &at, DBUS_TYPE_INVALID) != 0;
                            });
    if (!firstArgument(reply, DBUS_TYPE_BOOLEAN, argument))
        return false;
    dbus_bool_t done = FALSE;
    dbus_message_iter_get_basic(&argument, &done);
    return done != FALSE;
}

std::optional<std::string> AtspiAccessibilityTree::selectedText(AccessibleHandle element) {
    const auto object = objectOf(element);
    const auto bus = object ? connection() : nullptr;
    if (!bus)
        return std::nullopt;
    constexpr const char* textInterface = "org.a11y.atspi.Text";
    const auto count = intReply(
        call(bus->bus, object->first, object->second, textInterface, "GetNSelections", options_.callTimeoutMs));
    if (!count || *count < 1)
        return std::nullopt;
    const auto range = call(bus->bus, object->first, object->second, textInterface, "GetSelection",
                            options_.callTimeoutMs, [](DBusMessage* message) {
                                const int32_t first = 0;
                                return dbus_message_append_args(message, DBUS_TYPE_INT32, &first,
                                                                DBUS_TYPE_INVALID) != 0;
                            });
    int32_t start = 0;
    int32_t end = 0;
    DBusError error;
    dbus_error_init(&error);
    const bool read = range.message && dbus_message_get_args(range.message, &error, DBUS_TYPE_INT32, &start,
                                                             DBUS_TYPE_INT32, &end, DBUS_TYPE_INVALID);
    dbus_error_free(&error);
    if (!read || start < 0 || end <= start)
        return std::nullopt;
    return stringReply(call(bus->bus, object->first, object->second, textInterface, "GetText",
                            options_.callTimeoutMs, [&](DBusMessage* message) {
                                return dbus_message_append_args(message, DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32,
                                                                &end, DBUS_TYPE_INVALID) != 0;
                            }));
}

}  // namespace ferrovel::platform
