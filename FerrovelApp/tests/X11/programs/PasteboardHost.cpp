// The Qt pasteboard of one X display, served to a test in another process: the test writes one JSON
// command a line on standard input, and each is answered with one line carrying the command's "id".
// It prints {"event":"ready"} once the pasteboard is up, and ends at the end of its input. Bytes
// travel as lowercase hex.
//
//   {"op":"changeCount"}                        -> {"count":N}
//   {"op":"types"}                              -> {"types":[...]|null}
//   {"op":"string"|"data","type":T}             -> {"value":hex|null}
//   {"op":"clear"}                              -> {"count":N}
//   {"op":"setString","type":T,"value":hex}     -> {"ok":bool}
//   {"op":"setData","type":T,"value":hex|null}  -> {"ok":bool}
//   {"op":"write"|"replace","items":[[[T,hex],...],...]}  -> {"ok":bool}
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FerrovelNet/tests/TestPeerProtocol.h"
#include "platform/AppKit/QtPasteboard.h"

using namespace ferrovel;
using nlohmann::json;

namespace {

json hexOrNull(const std::optional<platform::PasteboardBytes>& bytes) {
    return bytes ? json(testpeer::hex(ByteView(bytes->data(), bytes->size()))) : json(nullptr);
}

std::optional<platform::PasteboardBytes> bytesOf(const json& value) {
    if (!value.is_string())
        return std::nullopt;
    const auto bytes = testpeer::fromHex(value.get<std::string>());
    return bytes ? std::optional(platform::PasteboardBytes(bytes->begin(), bytes->end())) : std::nullopt;
}

std::vector<platform::PasteboardItem> itemsOf(const json& items) {
    std::vector<platform::PasteboardItem> out;
    for (const json& item : items) {
        platform::PasteboardItem next;
        for (const json& value : item)
            if (value.is_array() && value.size() == 2 && value[0].is_string())
                if (auto bytes = bytesOf(value[1]))
                    next.values.emplace_back(value[0].get<std::string>(), std::move(*bytes));
        out.push_back(std::move(next));
    }
    return out;
}

json answer(platform::QtPasteboard& pasteboard, const json& command) {
    const std::string op = command.value("op", "");
    const std::string type = command.value("type", "");
    json reply;
    if (op == "changeCount") {
        reply["count"] = pasteboard.changeCount();
    } else if (op == "types") {
        const auto types = pasteboard.types();
        reply["types"] = types ? json(*types) : json(nullptr);
    } else if (op == "string") {
        const auto text = pasteboard.string(type);
        reply["value"] = hexOrNull(text ? std::optional(platform::PasteboardBytes(text->begin(), text->end()))
                                        : std::nullopt);
    } else if (op == "data") {
        reply["value"] = hexOrNull(pasteboard.data(type));
    } else if (op == "clear") {
        reply["count"] = pasteboard.clearContents();
    } else if (op == "setString") {
        const auto bytes = bytesOf(command.value("value", json()));
        reply["ok"] = bytes && pasteboard.setString(std::string(bytes->begin(), bytes->end()), type);
    } else if (op == "setData") {
        reply["ok"] = pasteboard.setData(bytesOf(command.value("value", json())), type);
    } else if (op == "write") {
        reply["ok"] = pasteboard.writeObjects(itemsOf(command.value("items", json::array())));
    } else if (op == "replace") {
        const auto items = itemsOf(command.value("items", json::array()));
        reply["ok"] = items.size() == 1 && pasteboard.replaceContents(items.front());
    } else {
        reply["error"] = "unknown op";
    }
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    platform::QtPasteboard pasteboard(QGuiApplication::clipboard());

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
            const json command = json::parse(pending.substr(0, newline), nullptr, false);
            pending.erase(0, newline + 1);
            if (command.is_discarded() || !command.is_object())
                continue;
            json reply = answer(pasteboard, command);
            reply["id"] = command.value("id", 0);
            std::cout << reply.dump() << std::endl;
        }
    });
    std::cout << json{{"event", "ready"}}.dump() << std::endl;
    const int status = QGuiApplication::exec();
    // The clipboard is not handed to a clipboard manager on the way out.
    pasteboard.stop();
    return status;
}
