#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/CoreGraphics/X11/DBusConnection.h"
#include "platform/Network/WirelessInfo.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel::platform;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders first, since an ofstream cannot. The unnamed stream closes at the
// end of its statement, so the text is in the file before the caller goes on to read it; "up" is
// stored as "up" and a newline.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

// A NetworkManager of the test's own on a private bus: one device for `interface`, whose active
// access point has `ssid` (or none when ssid is empty).
class StandInNetworkManager {
public:
    // An early return leaves ready_ false and the thread unstarted, which the destructor allows
    // for. Tests assert ready() before they rely on any answer.
    StandInNetworkManager(const std::string& address, std::string interface, std::string ssid)
        : interface_(std::move(interface)), ssid_(std::move(ssid)) {
        if (!connection_.open(address))
            return;
        DBusError error;
        dbus_error_init(&error);
        // Without the do-not-queue flag, a request for a name that is already owned would wait in
        // line. With it the request fails at once, and only primary ownership leads on to starting
        // the thread.
        const int result = dbus_bus_request_name(connection_.bus, "org.freedesktop.NetworkManager",
                                                 DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
        dbus_error_free(&error);
        if (result != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            return;
        // The counter starts at zero, so the descriptor is not readable until the destructor
        // writes to it.
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        // answer() reads interface_ and ssid_ on this thread without a lock, which holds because
        // both are set before the thread starts and do not change afterwards.
        thread_ = std::thread([this] {
            ferrovel::platform::dbus::readUntilStopped(connection_.bus, stop_,
                                                       [this](DBusMessage* message) { answer(message); });
        });
        ready_ = true;
    }
    ~StandInNetworkManager() {
        // The order matters: wake the loop, wait for the thread, then close the descriptor.
        // Closing stop_ or dropping connection_ earlier would take them away from a thread still
        // using them.
        if (thread_.joinable()) {
            const uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0)
            ::close(stop_);
    }
    bool ready() const { return ready_; }

private:
    void answer(DBusMessage* message) {
        if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL)
            return;
        // The protocol requires a member and a path in every method call, so after the type check
        // neither pointer is null. Replies carry neither, and building a string from null would be
        // undefined.
        const std::string member = dbus_message_get_member(message);
        const std::string path = dbus_message_get_path(message);
        ferrovel::platform::dbus::MessageRef reply;
        if (member == "GetDeviceByIpIface") {
            const char* name = nullptr;
            DBusError error;
            dbus_error_init(&error);
            // If the argument is not a string, name stays null and the call gets the UnknownDevice
            // error below. The text belongs to the message, so it is not freed here.
            dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
            dbus_error_free(&error);
            if (name && name == interface_) {
                reply.message = dbus_message_new_method_return(message);
                const char* device = "/org/freedesktop/NetworkManager/Devices/3";
                dbus_message_append_args(reply.message, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID);
            } else {
                reply.message = dbus_message_new_error(message, "org.freedesktop.NetworkManager.UnknownDevice",
                                                       "No such device");
            }
        } else if (member == "Get") {
            reply.message = dbus_message_new_method_return(message);
            DBusMessageIter top, variant;
            dbus_message_iter_init_append(reply.message, &top);
            // The object path alone picks the answer; the property asked for is not looked at.
            // Devices/3 gives an object path, and any other path gives the name's bytes.
            if (path == "/org/freedesktop/NetworkManager/Devices/3") {
                const char* point = ssid_.empty() ? "/" : "/org/freedesktop/NetworkManager/AccessPoint/7";
                dbus_message_iter_open_container(&top, DBUS_TYPE_VARIANT, "o", &variant);
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_OBJECT_PATH, &point);
            } else {
                DBusMessageIter bytes;
                dbus_message_iter_open_container(&top, DBUS_TYPE_VARIANT, "ay", &variant);
                // Sent as an array of bytes because a D-Bus string must be valid UTF-8, which a
                // network name need not be.
                dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "y", &bytes);
                const unsigned char* data = reinterpret_cast<const unsigned char*>(ssid_.data());
                dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data, static_cast<int>(ssid_.size()));
                dbus_message_iter_close_container(&variant, &bytes);
            }
            // Closes the variant opened in either branch. Containers close from the inside out, so
            // the byte array had to be closed before this.
            dbus_message_iter_close_container(&top, &variant);
        } else {
            // Any other method is left without a reply.
            return;
        }
        // The send only queues the reply; the flush writes it out before the thread goes back to
        // reading.
        dbus_connection_send(connection_.bus, reply.message, nullptr);
        dbus_connection_flush(connection_.bus);
    }

    std::string interface_;
    std::string ssid_;
    ferrovel::platform::dbus::PrivateConnection connection_;
    int stop_ = -1;
    std::thread thread_;
    bool ready_ = false;
};

TEST(WirelessInfo, RadioPowerAndAssociationComeFromSysfs) {
    struct Case {
        const char* name;
        // Path relative to the folder, then the file's text. A file that is not listed does not
        // exist, which is itself part of some cases.
        std::map<std::string, std::string> files;  // under the temporary folder
        bool powerOn;
        bool associated;
    };
    // The first three cases have no switch at all, and power counts as on. In the last, the switch
    // under wlan0's phy80211 is soft blocked while rfkill1 is open, and the expected power is off,
    // so the phy's own entry decides.
    const Case cases[] = {
        {"no switch, up with carrier", {{"net/wlan0/operstate", "up"}, {"net/wlan0/carrier", "1"}}, true, true},
        {"up without carrier", {{"net/wlan0/operstate", "up"}, {"net/wlan0/carrier", "0"}}, true, false},
        {"dormant", {{"net/wlan0/operstate", "dormant"}, {"net/wlan0/carrier", "1"}}, true, false},
        {"soft blocked wlan switch",
         {{"rfkill/rfkill0/type", "wlan"}, {"rfkill/rfkill0/soft", "1"}, {"rfkill/rfkill0/hard", "0"},
          {"net/wlan0/operstate", "down"}},
         false, false},
        {"hard blocked wlan switch",
         {{"rfkill/rfkill0/type", "wlan"}, {"rfkill/rfkill0/soft", "0"}, {"rfkill/rfkill0/hard", "1"}}, false, false},
        {"a blocked bluetooth switch does not count",
         {{"rfkill/rfkill0/type", "bluetooth"}, {"rfkill/rfkill0/soft", "1"}, {"rfkill/rfkill1/type", "wlan"},
          {"rfkill/rfkill1/soft", "0"}, {"rfkill/rfkill1/hard", "0"}},
         true, false},
        {"the phy's own switch wins over another card's",
         {{"net/wlan0/phy80211/rfkill2/soft", "1"}, {"net/wlan0/phy80211/rfkill2/hard", "0"},
          {"rfkill/rfkill1/type", "wlan"}, {"rfkill/rfkill1/soft", "0"}, {"rfkill/rfkill1/hard", "0"}},
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps one case's switches from showing up in the next.
        ferrovel::testsupport::TemporaryFolder folder("ferrovel-wireless");
        // Made even when a case lists no file for wlan0, so the interface exists and only its
        // attributes are absent.
        fs::create_directories(folder.path() / "net" / "wlan0");
        fs::create_directories(folder.path() / "rfkill");
        for (const auto& [path, text] : c.files)
            writeFile(folder.path() / path, text);
        // No bus answers, so an associated interface has no name.
        LiveWirelessInfo info({(folder.path() / "net").string(), (folder.path() / "rfkill").string(),
                               "unix:path=" + (folder.path() / "no-bus").string(), 200});
        const WirelessReading reading = info.read("wlan0");
        EXPECT_EQ(reading.interfaceName, "wlan0");
        EXPECT_EQ(reading.powerOn, c.powerOn);
        EXPECT_EQ(reading.associated, c.associated);
        EXPECT_EQ(reading.ssid, std::nullopt);
    }
}

TEST(WirelessInfo, TheNetworkNameComesFromNetworkManager) {
    auto bus = ferrovel::testsupport::PrivateBus::start();
    if (!bus)
        GTEST_SKIP() << "no dbus-daemon";
    ferrovel::testsupport::TemporaryFolder folder("ferrovel-wireless");
    writeFile(folder.path() / "net/wlan0/operstate", "up");
    writeFile(folder.path() / "net/wlan0/carrier", "1");
    LiveWirelessInfo::Paths paths{(folder.path() / "net").string(), (folder.path() / "rfkill").string(),
                                  bus->address(), 2000};
    // Nobody owns the name yet.
    EXPECT_EQ(LiveWirelessInfo(paths).read("wlan0").ssid, std::nullopt);
    {
        // Bytes that are not text pass through as they are; showing them is the caller's business.
        StandInNetworkManager manager(bus->address(), "wlan0", std::string("Caf\xc3\xa9 <b>5G</b>\xff", 17));
        ASSERT_TRUE(manager.ready());
        // The length 17 takes in the 16 written bytes and the literal's closing zero byte, so the
        // comparison also shows that the name is not cut at a zero.
        EXPECT_EQ(LiveWirelessInfo(paths).read("wlan0").ssid, std::string("Caf\xc3\xa9 <b>5G</b>\xff", 17));
        // Another interface is unknown to it.
        writeFile(folder.path() / "net/wlan1/operstate", "up");
        // wlan1 gets the same up state and carrier as wlan0, so the absent name comes from the
        // UnknownDevice reply and not from a missing association.
        writeFile(folder.path() / "net/wlan1/carrier", "1");
        EXPECT_EQ(LiveWirelessInfo(paths).read("wlan1").ssid, std::nullopt);
    }
    {
        StandInNetworkManager manager(bus->address(), "wlan0", "");
        ASSERT_TRUE(manager.ready());
        EXPECT_EQ(LiveWirelessInfo(paths).read("wlan0").ssid, std::nullopt);
    }
}

TEST(WirelessInfo, NoWiFiInterfaceGivesNoReading) {
    ferrovel::testsupport::TemporaryFolder folder("ferrovel-wireless");
    // Both paths point at the same empty folder, so there is no interface for current() to pick.
    LiveWirelessInfo info({folder.path().string(), folder.path().string(), "", 100});
    EXPECT_EQ(info.current(), std::nullopt);
}

}  // namespace
