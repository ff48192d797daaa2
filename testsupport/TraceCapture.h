#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel::testsupport {

// Collects the trace while it lives, and puts the previous switch and sink back afterwards. `also`
// sees every line as it is traced, after it is recorded. A thread may have taken the sink just before
// it is put back and call it after: such a late line is dropped, and the capture's end waits for a
// line still being handed over, so neither the lines nor `also` are used once the capture is gone.
class TraceCapture {
public:
    using Line = std::function<void(const std::string& category, const std::string& message)>;

    explicit TraceCapture(Line also = nullptr)
        : saved_(DebugTrace::configuration()), state_(std::make_shared<State>()) {
        state_->also = std::move(also);
        DebugTrace::configure(true, [state = state_](const std::string& category, const std::string& message) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->open)
                    return;
                state->lines.emplace_back(category, message);
                ++state->handingOver;
            }
            if (state->also)
                state->also(category, message);
            {
                std::lock_guard lock(state->mutex);
                --state->handingOver;
            }
            state->handedOver.notify_all();
        });
    }
    ~TraceCapture() {
        DebugTrace::configure(saved_.first, std::move(saved_.second));
        std::unique_lock lock(state_->mutex);
        state_->open = false;
        state_->handedOver.wait(lock, [&] { return state_->handingOver == 0; });
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Every line as "category: message", in order.
    std::vector<std::string> lines() const {
        std::lock_guard lock(state_->mutex);
        std::vector<std::string> out;
        for (const auto& [category, message] : state_->lines)
            out.push_back(category + ": " + message);
        return out;
    }
    // The lines collected since the last take, as `lines` writes them.
    std::vector<std::string> take() {
        auto out = lines();
        clear();
        return out;
    }
    // The messages of one category, in order.
    std::vector<std::string> messages(const std::string& category) const {
        std::lock_guard lock(state_->mutex);
        std::vector<std::string> out;
        for (const auto& [c, m] : state_->lines)
            if (c == category)
                out.push_back(m);
        return out;
    }
    bool has(const std::string& text) const {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(state_->mutex);
        state_->lines.clear();
    }

private:
    // Shared with the sink, which may outlive the capture in a thread's hands.
    struct State {
        std::mutex mutex;
        std::condition_variable handedOver;
        bool open = true;
        int handingOver = 0;
        Line also;
        std::vector<std::pair<std::string, std::string>> lines;
    };
    std::pair<bool, DebugTrace::Sink> saved_;
    std::shared_ptr<State> state_;
};

}  // namespace ferrovel::testsupport
