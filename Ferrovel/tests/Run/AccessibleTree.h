// What a running program shows, as its accessibility tree tells an assistive reader: every element's
// name, role and place on the screen, read over the accessibility bus the program was pointed at
// (AT_SPI_BUS_ADDRESS). Tests find a button or a text by what it says and click it where it is shown.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QPoint>
#include <QRect>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Ferrovel/tests/Run/RunDesktop.h"
#include "testsupport/Wait.h"

namespace ferrovel::runtest {

struct AccessibleElement {
    std::string name;
    std::string role;  // as the bus names it: "push button", "label", "dialog"…
    std::string description;
    QRect extents;    // in screen coordinates
    int parent = -1;  // index in the same list; -1 for a top-level window
    int depth = 0;
    uint64_t states = 0;  // one bit per state, as the bus numbers them

    bool checked() const { return (states >> 4) & 1; }
    bool enabled() const { return (states >> 8) & 1; }
    bool showing() const { return (states >> 25) & 1; }
    QPoint centre() const { return extents.center(); }
};

class AccessibleTree {
public:
    // The elements of every application on the bus, windows first, each followed by what it holds.
    static std::vector<AccessibleElement> read(const QDBusConnection& bus) {
        std::vector<AccessibleElement> elements;
        const QStringList names = bus.interface()->registeredServiceNames().value();
        for (const QString& service : names) {
            if (!service.startsWith(':') || service == bus.baseService())
                continue;
            const auto windows = children(bus, service, QStringLiteral("/org/a11y/atspi/accessible/root"));
            std::set<QString> seen;
            for (const auto& [childService, path] : windows)
                walk(bus, childService, path, -1, 0, elements, seen);
        }
        return elements;
    }

    // The index of the first element the test keeps, if any.
    static std::optional<size_t> find(const std::vector<AccessibleElement>& elements,
                                      const std::function<bool(const AccessibleElement&)>& keep) {
        for (size_t i = 0; i < elements.size(); ++i)
            if (keep(elements[i]))
                return i;
        return std::nullopt;
    }

    // Whether `inner` lies somewhere under `outer`.
    static bool within(const std::vector<AccessibleElement>& elements, size_t inner, size_t outer) {
        for (int at = elements[inner].parent; at >= 0; at = elements[static_cast<size_t>(at)].parent)
            if (static_cast<size_t>(at) == outer)
                return true;
        return false;
    }

    // The first element `keep` accepts once the tree shows one, within the bound; none after it, when
    // `seen` (if given) gets the tree as last read, for the failure message.
    static std::optional<AccessibleElement> await(const QDBusConnection& bus,
                                                  const std::function<bool(const AccessibleElement&)>& keep,
                                                  std::chrono::milliseconds bound,
                                                  std::string* seen = nullptr) {
        std::optional<AccessibleElement> found;
        std::vector<AccessibleElement> elements;
        testsupport::waitFor(
            [&] {
                elements = read(bus);
                if (const auto index = find(elements, keep))
                    found = elements[*index];
                return found.has_value();
            },
            bound);
        if (!found && seen)
            *seen = describe(elements);
        return found;
    }

    // One line per element, indented by depth, for a failure message.
    static std::string describe(const std::vector<AccessibleElement>& elements) {
        std::string text;
        for (const auto& e : elements) {
            text +=
                std::string(static_cast<size_t>(e.depth) * 2, ' ') + "[" + e.role + "] \"" + e.name + "\"";
            if (!e.enabled())
                text += " disabled";
            if (!e.description.empty())
                text += " (" + e.description + ")";
            text += " at " + std::to_string(e.extents.x()) + "," + std::to_string(e.extents.y()) + " " +
                    std::to_string(e.extents.width()) + "x" + std::to_string(e.extents.height()) + "\n";
        }
        return text;
    }

private:
    static QDBusMessage call(const QDBusConnection& bus, const QString& service, const QString& path,
                             const char* interface, const char* method, const QVariantList& arguments = {}) {
        auto message = QDBusMessage::createMethodCall(service, path, QString::fromLatin1(interface),
                                                      QString::fromLatin1(method));
        message.setArguments(arguments);
        return bus.call(message, QDBus::Block, programReplyBoundMs);
    }

    static std::vector<std::pair<QString, QString>> children(const QDBusConnection& bus,
                                                             const QString& service, const QString& path) {
        std::vector<std::pair<QString, QString>> result;
        const QDBusMessage reply = call(bus, service, path, "org.a11y.atspi.Accessible", "GetChildren");
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return result;
        const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString childService;
            QDBusObjectPath childPath;
            list.beginStructure();
            list >> childService >> childPath;
            list.endStructure();
            result.emplace_back(childService, childPath.path());
        }
        list.endArray();
        return result;
    }

    static std::string property(const QDBusConnection& bus, const QString& service, const QString& path,
                                const char* name) {
        const QDBusMessage reply =
            call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                 {QStringLiteral("org.a11y.atspi.Accessible"), QString::fromLatin1(name)});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().at(0).value<QDBusVariant>().variant().toString().toStdString();
    }

    static void walk(const QDBusConnection& bus, const QString& service, const QString& path, int parent,
                     int depth, std::vector<AccessibleElement>& elements, std::set<QString>& seen) {
        // A tree that lists an element twice (or under itself) is read once.
        if (!seen.insert(service + path).second || depth > 64)
            return;
        AccessibleElement element;
        element.parent = parent;
        element.depth = depth;
        element.name = property(bus, service, path, "Name");
        element.description = property(bus, service, path, "Description");
        const QDBusMessage role = call(bus, service, path, "org.a11y.atspi.Accessible", "GetRoleName");
        if (role.type() == QDBusMessage::ReplyMessage && !role.arguments().isEmpty())
            element.role = role.arguments().at(0).toString().toStdString();
        const QDBusMessage extents =
            call(bus, service, path, "org.a11y.atspi.Component", "GetExtents", {QVariant::fromValue(0u)});
        if (extents.type() == QDBusMessage::ReplyMessage && !extents.arguments().isEmpty()) {
            const QDBusArgument box = extents.arguments().at(0).value<QDBusArgument>();
            int x = 0, y = 0, w = 0, h = 0;
            box.beginStructure();
            box >> x >> y >> w >> h;
            box.endStructure();
            element.extents = QRect(x, y, w, h);
        }
        const QDBusMessage state = call(bus, service, path, "org.a11y.atspi.Accessible", "GetState");
        if (state.type() == QDBusMessage::ReplyMessage && !state.arguments().isEmpty()) {
            const QDBusArgument words = state.arguments().at(0).value<QDBusArgument>();
            words.beginArray();
            for (int shift = 0; !words.atEnd() && shift < 64; shift += 32) {
                uint32_t word = 0;
                words >> word;
                element.states |= static_cast<uint64_t>(word) << shift;
            }
            words.endArray();
        }
        const int index = static_cast<int>(elements.size());
        elements.push_back(std::move(element));
        for (const auto& [childService, childPath] : children(bus, service, path))
            walk(bus, childService, childPath, index, depth + 1, elements, seen);
    }
};

}  // namespace ferrovel::runtest
