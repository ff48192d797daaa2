// The Qt pasteboard of another X display, reached through a ferrovel-pasteboard-host child: one
// process holds one Qt clipboard, so a test that puts two Macs' Qt pasteboards on two displays
// serves each from a child of its own. Every call is one command line and waits, bounded, for its
// answer; a call the child does not answer in time answers as an empty pasteboard or a failed write.
// An item's promised types are promised there too: when a program on that display pastes one, the
// child asks, and a thread of this object answers from the item's provider (which may block, as a
// pasteboard's own thread would).
#pragma once
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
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
        answering_.request_stop();
        {
            std::lock_guard lock(sendMutex_);
            child_->closeInput();
        }
        answering_.join();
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
        return ok(call(encode("write", items)));
    }
    bool replaceContents(const platform::PasteboardItem& item) override {
        return ok(call(encode("replace", {item})));
    }
    // The child's changes are not reported back: the bridge polls.
    bool setChangeHandler(std::function<void()>) override { return false; }

    std::string tail() { return child_->tail(); }

private:
    explicit RemotePasteboard(std::unique_ptr<testsupport::LineProcess> child) : child_(std::move(child)) {
        answering_ = std::jthread([this](std::stop_token stop) { answerPromises(stop); });
    }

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
    // The write command; an item's promised types go as [T] with its promise's number.
    json encode(const std::string& op, const std::vector<platform::PasteboardItem>& items) {
        json out = json::array();
        json promises = json::array();
        std::lock_guard lock(providersMutex_);
        providers_.clear();  // what the pasteboard held before is no longer asked for
        for (const auto& item : items) {
            json values = json::array();
            for (const auto& [type, bytes] : item.values)
                values.push_back({type, testpeer::hex(ByteView(bytes.data(), bytes.size()))});
            if (item.provider && !item.providedTypes.empty()) {
                for (const auto& type : item.providedTypes)
                    values.push_back(json::array({type}));
                providers_[++lastPromise_] = item.provider;
                promises.push_back(lastPromise_);
            } else {
                promises.push_back(nullptr);
            }
            out.push_back(std::move(values));
        }
        return {{"op", op}, {"items", std::move(out)}, {"promises", std::move(promises)}};
    }

    // Answers each of the child's asks for a promised type, in order, until stopped or the child ends.
    void answerPromises(std::stop_token stop) {
        // Every line the child prints is looked at once, in order.
        for (size_t next = 0; !stop.stop_requested();) {
            std::string line;
            const auto start = std::chrono::steady_clock::now();
            const auto bound = std::chrono::milliseconds(200);
            if (!child_->waitForLine(
                    [&](const std::string& printed) {
                        line = printed;
                        return true;
                    },
                    next, bound)) {
                if (std::chrono::steady_clock::now() - start < bound)
                    return;  // the child's output ended
                continue;
            }
            ++next;
            if (line.find(R"("event":"provide")") == std::string::npos)
                continue;
            const json ask = json::parse(line, nullptr, false);
            if (!ask.is_object())
                continue;
            std::shared_ptr<platform::PasteboardItemProvider> provider;
            {
                std::lock_guard lock(providersMutex_);
                if (auto found = providers_.find(ask.value("promise", int64_t(0))); found != providers_.end())
                    provider = found->second;
            }
            const auto bytes =
                provider ? provider->dataForType(ask.value("type", ""), ask.value("waitNanos", uint64_t(0)))
                         : std::nullopt;
            send({{"op", "provided"},
                  {"ask", ask.value("ask", int64_t(0))},
                  {"value", bytes ? json(testpeer::hex(ByteView(bytes->data(), bytes->size()))) : json()}});
        }
    }

    bool send(const json& line) {
        std::lock_guard lock(sendMutex_);
        return child_->send(line.dump());
    }

    // Sends the command and waits for the line that answers it; an empty object when none comes.
    json call(json command) {
        std::lock_guard lock(callMutex_);
        const int64_t id = ++lastID_;
        command["id"] = id;
        if (!send(command))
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
    std::mutex sendMutex_;
    std::mutex callMutex_;
    int64_t lastID_ = 0;  // guarded by callMutex_
    size_t scanned_ = 0;  // guarded by callMutex_
    std::mutex providersMutex_;
    std::map<int64_t, std::shared_ptr<platform::PasteboardItemProvider>> providers_;  // by promise
    int64_t lastPromise_ = 0;  // guarded by providersMutex_
    std::jthread answering_;
};

}  // namespace ferrovel::x11test
