/*
 * Names, reads and withdraws a direct save in two ways, on a real X11 window property and on a
 * string in memory. In both, naming a file raises a counter and hands out its value as the ticket,
 * and withdrawing raises it again, so later calls act only while their ticket is the latest. The
 * X11 version also remembers the window it wrote to, because the selection may have another owner
 * by then.
 */
#include "platform/AppKit/DirectSave.h"

#include <cstdlib>

#include "platform/AppKit/QtX11Connection.h"

namespace ferrovel::platform {

namespace {

struct DirectSaveAtoms {
    xcb_atom_t selection = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    xcb_atom_t text = XCB_NONE;
};

DirectSaveAtoms directSaveAtoms(xcb_connection_t* connection) {
    return {qtAtom(connection, "XdndSelection"), qtAtom(connection, DirectSaveType::name),
            qtAtom(connection, "text/plain")};
}

}  // namespace

std::optional<uint64_t> XcbDirectSaveSource::nameFile(const std::string& filename) {
    xcb_connection_t* connection = qtX11Connection();
    if (!connection)
        return std::nullopt;
    const DirectSaveAtoms atoms = directSaveAtoms(connection);
    if (atoms.selection == XCB_NONE || atoms.property == XCB_NONE || atoms.text == XCB_NONE)
        return std::nullopt;
    auto* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, atoms.selection), nullptr);
    if (!owner)
        return std::nullopt;
    // The caller owns the xcb reply, so the window is copied out and the reply freed before the
    // next check can return.
    const xcb_window_t window = owner->owner;
    std::free(owner);
    if (!isOwnQtWindow(connection, window))
        return std::nullopt;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atoms.property, atoms.text, 8,
                        static_cast<uint32_t>(filename.size()), filename.data());
    xcb_flush(connection);
    // Reached only after every check has passed, so a failed call leaves the previous ticket and
    // its window in force.
    window_ = window;
    return ++latest_;
}

std::optional<std::string> XcbDirectSaveSource::read(uint64_t ticket) {
    xcb_connection_t* connection = qtX11Connection();
    // The counter starts at 0, so without the zero test a ticket of 0 would match before a file
    // was named.
    if (!connection || ticket == 0 || ticket != latest_)
        return std::nullopt;
    const xcb_atom_t property = qtAtom(connection, DirectSaveType::name);
    if (property == XCB_NONE)
        return std::nullopt;
    // The length is counted in 4-byte units, so 65536 bytes are asked for as 16384. A property of
    // 65537 bytes leaves bytes_after at 1 and is refused below, not cut short.
    auto* reply =
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, window_, property, XCB_GET_PROPERTY_TYPE_ANY,
                                                0, static_cast<uint32_t>(maximumBytes / 4)),
                               nullptr);
    if (!reply)
        return std::nullopt;
    std::optional<std::string> value;
    if (reply->type != XCB_NONE && reply->format == 8 && reply->bytes_after == 0)
        value = std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                            static_cast<size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return value;
}

void XcbDirectSaveSource::withdraw(uint64_t ticket) {
    xcb_connection_t* connection = qtX11Connection();
    if (!connection || ticket == 0 || ticket != latest_)
        return;
    const xcb_atom_t property = qtAtom(connection, DirectSaveType::name);
    if (property != XCB_NONE) {
        xcb_delete_property(connection, window_, property);
        xcb_flush(connection);
    }
    window_ = 0;
    // With ticket 1 withdrawn the counter stands at 2 and the next file gets 3, so ticket 1 no
    // longer matches.
    ++latest_;
}

std::optional<uint64_t> InMemoryDirectSaveSource::nameFile(const std::string& filename) {
    std::lock_guard lock(lock_);
    if (!held_)
        return std::nullopt;
    property_ = filename;
    return ++latest_;
}

std::optional<std::string> InMemoryDirectSaveSource::read(uint64_t ticket) {
    std::lock_guard lock(lock_);
    if (ticket == 0 || ticket != latest_ || !property_ || property_->size() > maximumBytes)
        return std::nullopt;
    return property_;
}

void InMemoryDirectSaveSource::withdraw(uint64_t ticket) {
    std::lock_guard lock(lock_);
    if (ticket == 0 || ticket != latest_)
        return;
    property_.reset();
    ++latest_;
}

void InMemoryDirectSaveSource::setDragWindow(bool held) {
    std::lock_guard lock(lock_);
    // Only later nameFile calls look at this; a ticket already handed out can still be read and
    // withdrawn.
    held_ = held;
}

void InMemoryDirectSaveSource::targetWrites(std::string value) {
    std::lock_guard lock(lock_);
    // The counter stays as it is, so the current ticket now reads this value in place of the name.
    property_ = std::move(value);
}

std::optional<std::string> InMemoryDirectSaveSource::property() const {
    std::lock_guard lock(lock_);
    return property_;
}

}  // namespace ferrovel::platform
