// The Qt pasteboard of another X display, reached through a ferrovel-pasteboard-host child: one
// process holds one Qt clipboard, so a test that puts two Macs' Qt pasteboards on two displays
// serves each from a child of its own. Every call is one command line and waits, bounded, for its
// answer; a call the child does not answer in time answers as an empty pasteboard or a failed write.
// Promised types cannot cross the process boundary: an item with a provider is refused.
#pragma once
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FerrovelNet/tests/TestPeerProtocol.h"
#include "platform/AppKit/Pasteboard.h"
#include "testsupport/LineProcess.h"

namespace ferrovel::x11test {

class RemotePasteboard final : public platform::SystemPasteboard {
public:
    using json = nlohmann::json;

    // None unless the child comes up on the display within the bound.
    static std::shared_ptr<RemotePasteboard> start(
        const std::string& program, const std::string& display,
        std::chrono::milliseconds bound = std::chrono::seconds(15)) {
        const char* home = std::getenv("HOME");
        auto child = testsupport::LineProcess::start(
            program, {},
            {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", std::string("HOME=") + (home ? home : "/tmp")});
        if (!child || !child->waitForLine(
                          [](const std::string& line) { return line == R"({"event":"ready"})"; }, 0, bound))
            return nullptr;
        return std::shared_ptr<RemotePasteboard>(new RemotePasteboard(std::move(child)));
    }
    ~RemotePasteboard() override {
        child_->closeInput();
        child_->waitExit(std::chrono::seconds(5));
    }

    int64_t changeCount() override { return call({{"op", "changeCount"}}).value("count", int64_t(-1)); }
    std::optional<std::vector<std::string>> types() override {
        const json reply = call({{"op", "types"}});
        if (!reply.contains("types") || !reply["types"].is_array())
            return std::nullopt;
        return reply["types"].get<std::vector<std::string>>();
    }
    std::optional<std::string> string(const std::string& type) override {
        const auto bytes = bytesOf(call({{"op", "string"}, {"type", type}}));
        return bytes ? std::optional<std::string>(std::string(bytes->begin(), bytes->end())) : std::nullopt;
    }
    std::optional<platform::PasteboardBytes> data(const std::string& type) override {
        return bytesOf(call({{"op", "data"}, {"type", type}}));
    }
    int64_t clearContents() override { return call({{"op", "clear"}}).value("count", int64_t(-1)); }
    bool setString(const std::string& value, const std::string& type) override {
        return ok(call({{"op", "setString"}, {"type", type}, {"value", hex(value)}}));
    }
    bool setData(std::optional<platform::PasteboardBytes> data, const std::string& type) override {
        return ok(
            call({{"op", "setData"},
                  {"type", type},
                  {"value", data ? json(testpeer::hex(ByteView(data->data(), data->size()))) : json()}}));
    }
    bool writeObjects(const std::vector<platform::PasteboardItem>& items) override {
        const auto encoded = encode(items);
        return encoded && ok(call({{"op", "write"}, {"items", *encoded}}));
    }
    bool replaceContents(const platform::PasteboardItem& item) override {
        const auto encoded = encode({item});
        return encoded && ok(call({{"op", "replace"}, {"items", *encoded}}));
    }
    // The child's changes are not reported back: the bridge polls.
    bool setChangeHandler(std::function<void()>) override { return false; }

    std::string tail() { return child_->tail(); }

private:
    explicit RemotePasteboard(std::unique_ptr<testsupport::LineProcess> child) : child_(std::move(child)) {}

    static std::string hex(const std::string& text) {
        return testpeer::hex(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    static bool ok(const json& reply) { return reply.value("ok", false); }
    static std::optional<platform::PasteboardBytes> bytesOf(const json& reply) {
        if (!reply.contains("value") || !reply["value"].is_string())
            return std::nullopt;
        const auto bytes = testpeer::fromHex(reply["value"].get<std::string>());
        return bytes ? std::optional(platform::PasteboardBytes(bytes->begin(), bytes->end())) : std::nullopt;
    }
    static std::optional<json> encode(const std::vector<platform::PasteboardItem>& items) {
        json out = json::array();
        for (const auto& item : items) {
            if (item.provider || !item.providedTypes.empty())
                return std::nullopt;
            json values = json::array();
            for (const auto& [type, bytes] : item.values)
                values.push_back({type, testpeer::hex(ByteView(bytes.data(), bytes.size()))});
            out.push_back(std::move(values));
        }
        return out;
    }

    // Sends the command and waits for the line that answers it; an empty object when none comes.
    json call(json command) {
        const int64_t id = ++lastID_;
        command["id"] = id;
        if (!child_->send(command.dump()))
            return json::object();
        json reply = json::object();
        const auto index = child_->waitForLine(
            [&](const std::string& line) {
                const json parsed = json::parse(line, nullptr, false);
                if (!parsed.is_object() || parsed.value("id", int64_t(0)) != id)
                    return false;
                reply = parsed;
                return true;
            },
            scanned_, std::chrono::seconds(10));
        if (index)
            scanned_ = *index + 1;
        return reply;
    }

    std::unique_ptr<testsupport::LineProcess> child_;
    int64_t lastID_ = 0;
    size_t scanned_ = 0;
};

}  // namespace ferrovel::x11test
