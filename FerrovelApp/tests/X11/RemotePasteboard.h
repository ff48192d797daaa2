// The Qt pasteboard of another X display, reached through a ferrovel-pasteboard-host child: one
// process holds one Qt clipboard, so a test that puts two Macs' Qt pasteboards on two displays
// serves each from a child of its own. Every call is one command line and waits, bounded, for its
// answer; a call the child does not answer in time answers as an empty pasteboard or a failed write.
// An item's promised types are promised there too: when a program on that display pastes one, the
// child asks, and a thread of this object answers from the item's provider: blocking, as a
// pasteboard's own thread would, for an ask that holds the child, and without blocking, whenever the
// provider answers, for one that does not (a paste of a file list), which the child may give up.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
            // Answers that come later go nowhere.
            std::lock_guard lock(outbox_->mutex);
            outbox_->child = nullptr;
            child_->closeInput();
        }
        answering_.join();
        std::map<int64_t, std::shared_ptr<platform::PasteboardPendingData>> pending;
        {
            std::lock_guard lock(asked_->mutex);
            pending.swap(asked_->pending);
        }
        for (auto& [ask, each] : pending)
            each->giveUp();
        child_->waitExit(std::chrono::seconds(5));
    }
    // How many asks for a promised type the child has made so far.
    int asks() const { return asks_.load(); }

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
        return written(call(encode("write", items)));
    }
    using platform::SystemPasteboard::replaceContents;
    bool replaceContents(const std::vector<platform::PasteboardItem>& items) override {
        return written(call(encode("replace", items)));
    }
    // As the child's pasteboard answered its last write.
    int64_t lastWriteChangeCount() override { return lastWrite_; }
    // The child's changes are not reported back: the bridge polls.
    bool setChangeHandler(std::function<void()>) override { return false; }

    std::string tail() { return child_->tail(); }

private:
    // Where lines to the child go, from any thread, while there is a child to send them to.
    struct Outbox {
        std::mutex mutex;
        testsupport::LineProcess* child = nullptr;  // guarded by mutex
        bool send(const json& line) {
            std::lock_guard lock(mutex);
            return child && child->send(line.dump());
        }
    };

    explicit RemotePasteboard(std::unique_ptr<testsupport::LineProcess> child) : child_(std::move(child)) {
        outbox_->child = child_.get();
        answering_ = std::jthread([this](std::stop_token stop) { answerPromises(stop); });
    }

    static std::string hex(const std::string& text) {
        return testpeer::hex(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    static bool ok(const json& reply) { return reply.value("ok", false); }
    bool written(const json& reply) {
        lastWrite_ = reply.value("written", lastWrite_);
        return ok(reply);
    }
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
            if (line.find(R"("event":"giveUp")") != std::string::npos) {
                giveUp(json::parse(line, nullptr, false));
                continue;
            }
            if (line.find(R"("event":"provide")") == std::string::npos)
                continue;
            const json ask = json::parse(line, nullptr, false);
            if (!ask.is_object())
                continue;
            ++asks_;
            std::shared_ptr<platform::PasteboardItemProvider> provider;
            {
                std::lock_guard lock(providersMutex_);
                if (auto found = providers_.find(ask.value("promise", int64_t(0))); found != providers_.end())
                    provider = found->second;
            }
            const int64_t number = ask.value("ask", int64_t(0));
            const std::string type = ask.value("type", "");
            if (ask.value("async", false)) {
                answerLater(provider, number, type);
                continue;
            }
            const auto bytes =
                provider ? provider->dataForType(type, ask.value("waitNanos", uint64_t(0))) : std::nullopt;
            outbox_->send(provided(number, bytes));
        }
    }

    static json provided(int64_t ask, const std::optional<platform::PasteboardBytes>& bytes) {
        return {{"op", "provided"},
                {"ask", ask},
                {"value", bytes ? json(testpeer::hex(ByteView(bytes->data(), bytes->size()))) : json()}};
    }

    // Asks the provider without blocking; its answer goes to the child from whichever thread gives it.
    void answerLater(const std::shared_ptr<platform::PasteboardItemProvider>& provider, int64_t ask,
                     const std::string& type) {
        if (!provider) {
            outbox_->send(provided(ask, std::nullopt));
            return;
        }
        auto pending = provider->requestDataForType(
            type, [outbox = outbox_, asked = asked_, ask](std::optional<platform::PasteboardBytes> bytes) {
                {
                    std::lock_guard lock(asked->mutex);
                    asked->answered.insert(ask);
                    asked->pending.erase(ask);
                }
                outbox->send(provided(ask, bytes));
            });
        std::lock_guard lock(asked_->mutex);
        if (pending && !asked_->answered.contains(ask))
            asked_->pending[ask] = std::move(pending);
    }

    // The child stopped waiting for the ask: so does its provider.
    void giveUp(const json& event) {
        if (!event.is_object())
            return;
        std::shared_ptr<platform::PasteboardPendingData> pending;
        {
            std::lock_guard lock(asked_->mutex);
            auto found = asked_->pending.find(event.value("ask", int64_t(0)));
            if (found == asked_->pending.end())
                return;
            pending = std::move(found->second);
            asked_->pending.erase(found);
        }
        pending->giveUp();
    }

    // Sends the command and waits for the line that answers it; an empty object when none comes.
    json call(json command) {
        std::lock_guard lock(callMutex_);
        const int64_t id = ++lastID_;
        command["id"] = id;
        if (!outbox_->send(command))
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
    std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
    std::mutex callMutex_;
    int64_t lastID_ = 0;     // guarded by callMutex_
    int64_t lastWrite_ = 0;  // the bridge's thread only
    size_t scanned_ = 0;     // guarded by callMutex_
    std::mutex providersMutex_;
    std::map<int64_t, std::shared_ptr<platform::PasteboardItemProvider>> providers_;  // by promise
    int64_t lastPromise_ = 0;  // guarded by providersMutex_
    // The asks that do not block: those still waiting, which the child may give up, by number, and
    // those answered.
    struct Asked {
        std::mutex mutex;
        std::map<int64_t, std::shared_ptr<platform::PasteboardPendingData>> pending;  // guarded by mutex
        std::set<int64_t> answered;                                                   // guarded by mutex
    };
    std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();
    std::atomic<int> asks_{0};
    std::jthread answering_;
};

}  // namespace ferrovel::x11test
