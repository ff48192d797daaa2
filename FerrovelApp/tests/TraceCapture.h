#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

// Collects trace lines while it lives.
class TraceCapture {
public:
    TraceCapture() : saved_(DebugTrace::configuration()) {
        DebugTrace::configure(true, [this](const std::string& category, const std::string& message) {
            std::lock_guard lock(mutex_);
            lines_.push_back(category + ": " + message);
        });
    }
    ~TraceCapture() { DebugTrace::configure(saved_.first, saved_.second); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines collected since the last take.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }
    bool has(const std::string& text) {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    std::pair<bool, DebugTrace::Sink> saved_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace ferrovel
