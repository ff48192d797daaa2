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
//   {"op":"write"|"replace","items":[[[T,hex],...],...],"promises":[P|null,...]}  -> {"ok":bool}
//
// In an item, [T] with no value is a promised type: the item's promise P (one per item) gives its
// data when a program pastes it. The host then prints {"event":"provide","promise":P,"type":T,
// "waitNanos":N,"ask":A} and waits, reading nothing else meanwhile, for {"op":"provided","ask":A,
// "value":hex|null}; commands that arrive in between are answered after it. An ask that does not
// block the host (a paste of a file list) prints {"event":"provide","promise":P,"type":T,"ask":A,
// "async":true} instead and goes on; its "provided" line is taken whenever it comes, and when the
// pasteboard stops waiting first the host prints {"event":"giveUp","ask":A} and takes none.
#include <poll.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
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

// The lines read from standard input and not yet handled, in order.
class Input {
public:
    // Reads what is there; false at the end of the input.
    bool read() {
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending_.append(buffer, static_cast<size_t>(n));
        for (size_t newline; (newline = pending_.find('\n')) != std::string::npos;) {
            lines.push_back(pending_.substr(0, newline));
            pending_.erase(0, newline + 1);
        }
        return true;
    }
    // The first line that matches, taken out of the queue, reading up to the bound for it.
    std::optional<json> take(const std::function<bool(const json&)>& matches,
                             std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (size_t scanned = 0;;) {
            for (; scanned < lines.size(); ++scanned) {
                json parsed = json::parse(lines[scanned], nullptr, false);
                if (parsed.is_object() && matches(parsed)) {
                    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(scanned));
                    return parsed;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd in{STDIN_FILENO, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0 || !read())
                return std::nullopt;
        }
    }

    std::deque<std::string> lines;
    // Called after a wait that left commands queued: they are answered from the event loop.
    std::function<void()> queuedWhileWaiting;
    // The asks that do not block, by number, until answered or given up.
    std::map<int64_t, platform::PasteboardItemProvider::Answer> asyncAsks;
    int64_t lastAsk = 0;

private:
    std::string pending_;
};

// An ask that does not block, until the test answers it.
class PendingRemote final : public platform::PasteboardPendingData {
public:
    PendingRemote(Input& input, int64_t ask) : input_(input), ask_(ask) {}
    void giveUp() override {
        auto found = input_.asyncAsks.find(ask_);
        if (found == input_.asyncAsks.end())
            return;
        auto answer = std::move(found->second);
        input_.asyncAsks.erase(found);
        std::cout << json{{"event", "giveUp"}, {"ask", ask_}}.dump() << std::endl;
        answer(std::nullopt);
    }

private:
    Input& input_;
    const int64_t ask_;
};

// A promised item's data, asked of the test while the pasting program waits.
class RemoteProvider final : public platform::PasteboardItemProvider {
public:
    RemoteProvider(Input& input, int64_t promise) : input_(input), promise_(promise) {}
    std::shared_ptr<platform::PasteboardPendingData> requestDataForType(const std::string& type,
                                                                        Answer answer) override {
        const int64_t ask = ++input_.lastAsk;
        input_.asyncAsks[ask] = std::move(answer);
        std::cout << json{{"event", "provide"},
                          {"promise", promise_},
                          {"type", type},
                          {"ask", ask},
                          {"async", true}}
                         .dump()
                  << std::endl;
        return std::make_shared<PendingRemote>(input_, ask);
    }
    std::optional<platform::PasteboardBytes> dataForType(const std::string& type,
                                                         uint64_t maxWaitNanos) override {
        const int64_t ask = ++input_.lastAsk;
        std::cout << json{{"event", "provide"},
                          {"promise", promise_},
                          {"type", type},
                          {"waitNanos", maxWaitNanos},
                          {"ask", ask}}
                         .dump()
                  << std::endl;
        // The test answers within the wait it was given; the margin covers its own handling.
        const auto bound = std::chrono::milliseconds(maxWaitNanos / 1'000'000) + std::chrono::seconds(10);
        const auto answer = input_.take(
            [&](const json& line) {
                return line.value("op", "") == "provided" && line.value("ask", 0) == ask;
            },
            bound);
        if (!input_.lines.empty() && input_.queuedWhileWaiting)
            input_.queuedWhileWaiting();
        return answer ? bytesOf(answer->value("value", json())) : std::nullopt;
    }

private:
    Input& input_;
    const int64_t promise_;
};

std::vector<platform::PasteboardItem> itemsOf(const json& command, Input& input) {
    const json items = command.value("items", json::array());
    const json promises = command.value("promises", json::array());
    std::vector<platform::PasteboardItem> out;
    for (size_t i = 0; i < items.size(); ++i) {
        platform::PasteboardItem next;
        for (const json& value : items[i]) {
            if (!value.is_array() || value.empty() || !value[0].is_string())
                continue;
            if (value.size() == 1)
                next.providedTypes.push_back(value[0].get<std::string>());
            else if (auto bytes = bytesOf(value[1]))
                next.values.emplace_back(value[0].get<std::string>(), std::move(*bytes));
        }
        if (!next.providedTypes.empty()) {
            if (i >= promises.size() || !promises[i].is_number_integer())
                next.providedTypes.clear();
            else
                next.provider = std::make_shared<RemoteProvider>(input, promises[i].get<int64_t>());
        }
        out.push_back(std::move(next));
    }
    return out;
}

json answer(platform::QtPasteboard& pasteboard, const json& command, Input& input) {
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
        reply["ok"] = pasteboard.writeObjects(itemsOf(command, input));
        reply["written"] = pasteboard.lastWriteChangeCount();
    } else if (op == "replace") {
        reply["ok"] = pasteboard.replaceContents(itemsOf(command, input));
        reply["written"] = pasteboard.lastWriteChangeCount();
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

    Input input;
    bool handling = false;
    // Answers the queued commands in order; a paste served meanwhile may queue more.
    auto handleQueued = [&] {
        if (handling)
            return;
        handling = true;
        while (!input.lines.empty()) {
            const json command = json::parse(input.lines.front(), nullptr, false);
            input.lines.pop_front();
            if (command.is_discarded() || !command.is_object())
                continue;
            if (command.value("op", "") == "provided") {
                // An answer to an ask that did not block; one that came too late is dropped.
                auto found = input.asyncAsks.find(command.value("ask", int64_t(0)));
                if (found != input.asyncAsks.end()) {
                    auto answer = std::move(found->second);
                    input.asyncAsks.erase(found);
                    answer(bytesOf(command.value("value", json())));
                }
                continue;
            }
            json reply = answer(pasteboard, command, input);
            reply["id"] = command.value("id", 0);
            std::cout << reply.dump() << std::endl;
        }
        handling = false;
    };
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        if (!input.read()) {
            notifier.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        handleQueued();
    });
    input.queuedWhileWaiting = [&] { QMetaObject::invokeMethod(&app, handleQueued, Qt::QueuedConnection); };
    std::cout << json{{"event", "ready"}}.dump() << std::endl;
    const int status = QGuiApplication::exec();
    // The clipboard is not handed to a clipboard manager on the way out.
    pasteboard.stop();
    return status;
}
