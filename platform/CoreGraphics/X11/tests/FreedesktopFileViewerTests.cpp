// The file manager's ShowItems call on a session bus of the test's own, answered by a stand-in that
// owns the file manager's name.
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/CoreGraphics/X11/FreedesktopFileViewer.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/Wait.h"

using namespace ferrovel::platform;
using ferrovel::testsupport::PrivateBus;

namespace {

// Owns org.freedesktop.FileManager1 and answers ShowItems on its object, keeping what each call
// carried: the URIs and the startup ID.
struct FileManagerStandIn {
    DBusConnection* connection = nullptr;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> startupIDs;

    explicit FileManagerStandIn(const std::string& address) {
        DBusError error;
        dbus_error_init(&error);
        connection = dbus_connection_open_private(address.c_str(), &error);
        if (!connection || !dbus_bus_register(connection, &error) ||
            dbus_bus_request_name(connection, FreedesktopFileViewer::service, DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                  &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            dbus_error_free(&error);
            return;
        }
        dbus_connection_set_exit_on_disconnect(connection, FALSE);
        thread = std::thread([this] {
            while (!stopping && dbus_connection_read_write(connection, 20))
                while (DBusMessage* message = dbus_connection_pop_message(connection)) {
                    if (dbus_message_is_method_call(message, FreedesktopFileViewer::service, "ShowItems") &&
                        dbus_message_has_path(message, FreedesktopFileViewer::objectPath))
                        answer(message);
                    dbus_message_unref(message);
                }
        });
    }
    ~FileManagerStandIn() {
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (connection) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
    }
    void answer(DBusMessage* call) {
        DBusMessageIter args, list;
        std::vector<std::string> uris;
        std::string startupID = "<none>";
        if (dbus_message_iter_init(call, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
            dbus_message_iter_recurse(&args, &list);
            while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRING) {
                const char* uri = nullptr;
                dbus_message_iter_get_basic(&list, &uri);
                uris.emplace_back(uri);
                dbus_message_iter_next(&list);
            }
            if (dbus_message_iter_next(&args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING) {
                const char* id = nullptr;
                dbus_message_iter_get_basic(&args, &id);
                startupID = id;
            }
        }
        {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(uris));
            startupIDs.push_back(startupID);
        }
        DBusMessage* reply = dbus_message_new_method_return(call);
        dbus_connection_send(connection, reply, nullptr);
        dbus_connection_flush(connection);
        dbus_message_unref(reply);
    }
    std::vector<std::vector<std::string>> received() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

TEST(FreedesktopFileViewer, ShowsTheFilesAsEscapedFileURIsOnTheViewersQueue) {
    auto bus = PrivateBus::start();
    if (!bus)
        GTEST_SKIP() << "dbus-daemon is not available";
    FileManagerStandIn fileManager(bus->address());
    ASSERT_TRUE(fileManager.thread.joinable());
    auto queues = std::make_shared<ManualDispatchQueueFactory>();
    FreedesktopFileViewer viewer(bus->address(), queues->makeQueue("files"));

    viewer.reveal({"/tmp/in box/r\xC3\xA9sum\xC3\xA9;1.pdf", "/tmp/a%b#c?.txt"});
    viewer.reveal({});
    EXPECT_TRUE(fileManager.received().empty()) << "the call waits for the viewer's queue";
    queues->runUntilIdle();
    const std::vector<std::vector<std::string>> expected{
        {"file:///tmp/in%20box/r%C3%A9sum%C3%A9%3B1.pdf", "file:///tmp/a%25b%23c%3F.txt"}};
    EXPECT_EQ(fileManager.received(), expected) << "an empty list asks nothing";
    std::lock_guard lock(fileManager.mutex);
    EXPECT_EQ(fileManager.startupIDs, std::vector<std::string>{""});
}

TEST(FreedesktopFileViewer, WithoutAFileManagerOrABusNothingIsShown) {
    auto bus = PrivateBus::start();
    if (!bus)
        GTEST_SKIP() << "dbus-daemon is not available";
    // Nobody owns the name and the bus cannot start a file manager that stays (none is installed, or
    // one that cannot reach a display): the bus itself answers at once with an error, which is the
    // reason given.
    const auto started = std::chrono::steady_clock::now();
    std::string why;
    EXPECT_FALSE(FreedesktopFileViewer::showItems(bus->address(), {"file:///tmp/x"}, 10'000, &why));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(why.rfind("org.freedesktop.DBus.Error.", 0), 0u) << why;
    EXPECT_FALSE(FreedesktopFileViewer::showItems("unix:path=/nonexistent/ferrovel-bus", {"file:///tmp/x"}, 1000,
                                                  &why));
    EXPECT_EQ(why, "the session bus cannot be reached");
    EXPECT_FALSE(FreedesktopFileViewer::showItems("", {"file:///tmp/x"}, 1000));

    // A viewer without a bus queues nothing at all.
    auto queues = std::make_shared<ManualDispatchQueueFactory>();
    FreedesktopFileViewer busless("", queues->makeQueue("files"));
    busless.reveal({"/tmp/x"});
    EXPECT_EQ(queues->runUntilIdle(), 0u);
}

}  // namespace
