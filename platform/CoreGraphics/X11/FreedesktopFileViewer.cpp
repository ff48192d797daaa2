#include "platform/CoreGraphics/X11/FreedesktopFileViewer.h"

#include <cstdlib>

#include "platform/CoreGraphics/X11/DBusConnection.h"
#include "platform/Log/Logger.h"

namespace ferrovel::platform {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

FreedesktopFileViewer::FreedesktopFileViewer(std::string sessionBusAddress,
                                             std::shared_ptr<DispatchQueue> queue)
    : busAddress_(std::move(sessionBusAddress)), queue_(std::move(queue)) {}

void FreedesktopFileViewer::reveal(const std::vector<std::filesystem::path>& files) {
    if (files.empty() || busAddress_.empty())
        return;
    std::vector<std::string> uris;
    for (const auto& file : files)
        uris.push_back(fileURI(file));
    queue_->async([address = busAddress_, uris = std::move(uris)] {
        std::string failure;
        if (!showItems(address, uris, replyTimeoutMs, &failure))
            Logger("app.ferrovel.app", "files")
                .notice("no file manager answered on the session bus ({}): {} item(s) not shown", failure,
                        uris.size());
    });
}

bool FreedesktopFileViewer::showItems(const std::string& busAddress, const std::vector<std::string>& uris,
                                      int timeoutMs, std::string* failure) {
    const auto failed = [&](std::string why) {
        if (failure)
            *failure = std::move(why);
        return false;
    };
    dbus::PrivateConnection connection;
    if (!connection.open(busAddress))
        return failed("the session bus cannot be reached");
    dbus::MessageRef call{dbus_message_new_method_call(service, objectPath, service, "ShowItems")};
    if (!call.message)
        return failed("out of memory");
    DBusMessageIter args;
    DBusMessageIter list;
    dbus_message_iter_init_append(call.message, &args);
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &list))
        return failed("out of memory");
    for (const std::string& uri : uris) {
        const char* text = uri.c_str();
        if (!dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &text)) {
            dbus_message_iter_abandon_container(&args, &list);
            return failed("out of memory");
        }
    }
    // No startup notification: the file manager raises its window as it would for any request.
    const char* startupID = "";
    if (!dbus_message_iter_close_container(&args, &list) ||
        !dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &startupID))
        return failed("out of memory");
    DBusError error;
    dbus_error_init(&error);
    dbus::MessageRef reply{
        dbus_connection_send_with_reply_and_block(connection.bus, call.message, timeoutMs, &error)};
    if (!reply.message) {
        // The bus's own words: a name nobody owns, a file manager it could not start, a time-out.
        std::string why = dbus_error_is_set(&error)
                              ? std::string(error.name) + ": " + (error.message ? error.message : "")
                              : std::string("no answer");
        dbus_error_free(&error);
        return failed(std::move(why));
    }
    return true;
}

std::string FreedesktopFileViewer::fileURI(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : path.string()) {
        if (unreserved(c)) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0xF];
        }
    }
    return uri;
}

std::string FreedesktopFileViewer::sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/')
        return {};
    std::error_code error;
    const std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
    if (!std::filesystem::is_socket(socket, error))
        return {};
    return "unix:path=" + socket.string();
}

}  // namespace ferrovel::platform
