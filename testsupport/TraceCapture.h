#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel::testsupport {

// Collects the trace while it lives, and puts the previous switch and sink back afterwards. `also`
// sees every line as it is traced, after it is recorded.
class TraceCapture {
public:
    using Line = std::function<void(const std::string& category, const std::string& message)>;

    explicit TraceCapture(Line also = nullptr) : saved_(DebugTrace::configuration()), also_(std::move(also)) {
        DebugTrace::configure(true, [this](const std::string& category, const std::string& message) {
            {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(category, message);
            }
            if (also_)
                also_(category, message);
        });
    }
    ~TraceCapture() { DebugTrace::configure(saved_.first, std::move(saved_.second)); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Every line as "category: message", in order.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [category, message] : lines_)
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
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [c, m] : lines_)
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
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    std::pair<bool, DebugTrace::Sink> saved_;
    Line also_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> lines_;
};

}  // namespace ferrovel::testsupport
