/*
 * Finds out whether the default Wi-Fi interface is powered, whether it is associated and with
 * which SSID, from sysfs files and D-Bus calls to NetworkManager. LiveWirelessInfo::read goes from
 * the cheapest question to the dearest and stops at the first no, so the bus is left alone while
 * the radio is off or not associated. Files that cannot be read and calls that fail become empty
 * values, not errors. The in-memory variant returns a stored reading and counts how often it was
 * asked.
 */
#include "platform/Network/WirelessInfo.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/CoreGraphics/X11/DBusConnection.h"
#include "platform/Network/Interfaces.h"

namespace ferrovel::platform {

namespace fs = std::filesystem;

namespace {

// The first line of a small sysfs file; none when it cannot be read.
std::optional<std::string> firstLine(const fs::path& path) {
    // An empty file gives none, since getline extracts nothing, while a blank first line gives an
    // empty string.
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    // Callers compare the line with exact words such as "up" or "1", so trailing blanks would make
    // them miss.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// Either the software or the hardware block is enough. A file that cannot be read gives none,
// which does not equal "1" and so counts as not blocked.
bool isBlocked(const fs::path& entry) {
    return firstLine(entry / "soft") == "1" || firstLine(entry / "hard") == "1";
}

// Serves both as the bus name and as the interface name of the manager object.
constexpr const char* managerName = "org.freedesktop.NetworkManager";

// One object path argument of a reply (a method's result or a property's variant).
std::optional<std::string> objectPath(DBusMessageIter& iter) {
    // The type is checked first because dbus_message_iter_get_basic stores whatever the argument
    // holds into the pointer it is given.
    if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_OBJECT_PATH)
        return std::nullopt;
    const char* path = nullptr;
    dbus_message_iter_get_basic(&iter, &path);
    if (!path || std::string(path) == "/")
        return std::nullopt;
    // Copied because the pointer refers to memory of the message, which may go before the caller
    // is done.
    return std::string(path);
}

}  // namespace

namespace wireless {

// Gives false only when at least one switch was found and all of them are blocked. With two
// switches, one blocked and one free, the radio counts as on; with none found it does too.
bool radioPowerOn(const std::string& netRoot, const std::string& rfkillRoot, const std::string& interfaceName) {
    std::error_code ec;
    std::vector<fs::path> switches;
    // The interface's own switch sits under its phy.
    const fs::path phy = fs::path(netRoot) / interfaceName / "phy80211";
    // With the error_code forms a missing directory just ends the loop instead of throwing.
    for (fs::directory_iterator it(phy, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("rfkill", 0) == 0)
            switches.push_back(it->path());
    // Only when the interface has no switch of its own are all the machine's switches of type
    // "wlan" considered. Constructing the iterator sets ec afresh, so a failed first scan does not
    // stop this one.
    if (switches.empty())
        for (fs::directory_iterator it(rfkillRoot, ec), end; !ec && it != end; it.increment(ec))
            if (firstLine(it->path() / "type") == "wlan")
                switches.push_back(it->path());
    if (switches.empty())
        return true;
    for (const fs::path& entry : switches)
        if (!isBlocked(entry))
            return true;
    return false;
}

// Both files must agree. The kernel refuses to read carrier while the interface is down, which
// gives none here and so false.
bool isAssociated(const std::string& netRoot, const std::string& interfaceName) {
    const fs::path entry = fs::path(netRoot) / interfaceName;
    return firstLine(entry / "operstate") == "up" && firstLine(entry / "carrier") == "1";
}

// Makes three lookups in a row, each needing the result of the one before: interface to device,
// device to access point, access point to SSID. Each is given timeoutMs separately, so the whole
// call can block for longer than that.
std::optional<std::string> networkManagerSSID(const std::string& busAddress, const std::string& interfaceName,
                                              int timeoutMs) {
    dbus::PrivateConnection connection;
    if (!connection.open(busAddress))
        return std::nullopt;
    DBusConnection* bus = connection.bus;

    // The device of the interface.
    dbus::MessageRef call{dbus_message_new_method_call(managerName, "/org/freedesktop/NetworkManager", managerName,
                                                       "GetDeviceByIpIface")};
    const char* name = interfaceName.c_str();
    if (!call.message || !dbus_message_append_args(call.message, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID))
        return std::nullopt;
    DBusError error;
    dbus_error_init(&error);
    // Failure shows as a null reply, checked below; the error's text is not used, but it must
    // still be freed.
    dbus::MessageRef deviceReply{dbus_connection_send_with_reply_and_block(bus, call.message, timeoutMs, &error)};
    dbus_error_free(&error);
    DBusMessageIter iter;
    if (!deviceReply.message || !dbus_message_iter_init(deviceReply.message, &iter))
        return std::nullopt;
    const std::optional<std::string> device = objectPath(iter);
    if (!device)
        return std::nullopt;

    // Its access point, "/" while it has joined none.
    const dbus::MessageRef pointReply = dbus::getProperty(
        bus, managerName, device->c_str(), "org.freedesktop.NetworkManager.Device.Wireless", "ActiveAccessPoint",
        timeoutMs);
    DBusMessageIter value;
    if (!dbus::propertyValue(pointReply, value))
        return std::nullopt;
    const std::optional<std::string> point = objectPath(value);
    if (!point)
        return std::nullopt;

    // The access point's SSID, an array of bytes.
    const dbus::MessageRef ssidReply = dbus::getProperty(bus, managerName, point->c_str(),
                                                         "org.freedesktop.NetworkManager.AccessPoint", "Ssid", timeoutMs);
    // The order matters: the element type may only be asked of an array, and the iterator may only
    // be entered once both types are known.
    if (!dbus::propertyValue(ssidReply, value) || dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&value) != DBUS_TYPE_BYTE)
        return std::nullopt;
    DBusMessageIter bytes;
    dbus_message_iter_recurse(&value, &bytes);
    const unsigned char* data = nullptr;
    int length = 0;
    dbus_message_iter_get_fixed_array(&bytes, &data, &length);
    // An empty SSID is reported as none, not as an empty string.
    if (!data || length <= 0)
        return std::nullopt;
    // Built from pointer and length because an SSID is raw bytes: it may contain a zero byte or
    // not be valid UTF-8. The bytes belong to ssidReply, so they are copied before it goes.
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

}  // namespace wireless

LiveWirelessInfo::LiveWirelessInfo() : LiveWirelessInfo(Paths{}) {}

LiveWirelessInfo::LiveWirelessInfo(Paths paths) : paths_(std::move(paths)) {}

std::optional<WirelessReading> LiveWirelessInfo::current() {
    const std::optional<std::string> name = defaultWiFiInterface(paths_.netRoot);
    if (!name)
        return std::nullopt;
    return read(*name);
}

// An associated reading without an SSID is a normal result: the link is up, but NetworkManager
// could not be reached or gave no name.
WirelessReading LiveWirelessInfo::read(const std::string& interfaceName) const {
    WirelessReading reading;
    reading.interfaceName = interfaceName;
    reading.powerOn = wireless::radioPowerOn(paths_.netRoot, paths_.rfkillRoot, interfaceName);
    reading.associated = reading.powerOn && wireless::isAssociated(paths_.netRoot, interfaceName);
    if (reading.associated)
        reading.ssid = wireless::networkManagerSSID(paths_.busAddress, interfaceName, paths_.busTimeoutMs);
    return reading;
}

// Shared by copies of the object, with the lock guarding both fields.
struct InMemoryWirelessInfo::State {
    mutable std::mutex lock;
    std::optional<WirelessReading> reading;
    int reads = 0;
};

InMemoryWirelessInfo::InMemoryWirelessInfo(std::optional<WirelessReading> reading)
    : state_(std::make_shared<State>()) {
    state_->reading = std::move(reading);
}

std::optional<WirelessReading> InMemoryWirelessInfo::current() {
    std::lock_guard guard(state_->lock);
    ++state_->reads;
    return state_->reading;
}

// The count of reads carries on across a new reading.
void InMemoryWirelessInfo::set(std::optional<WirelessReading> reading) {
    std::lock_guard guard(state_->lock);
    state_->reading = std::move(reading);
}

int InMemoryWirelessInfo::reads() const {
    std::lock_guard guard(state_->lock);
    return state_->reads;
}

}  // namespace ferrovel::platform
