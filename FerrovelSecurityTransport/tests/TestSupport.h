#pragma once
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "platform/Foundation/Process.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Log/Logger.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel::testing {

// Live queues, remembering which were made so a test can check labels and find the current queue.
class RecordingQueueFactory final : public platform::DispatchQueueFactory {
public:
    std::shared_ptr<platform::DispatchQueue> makeQueue(const std::string& label) override {
        auto queue = live_.makeQueue(label);
        std::lock_guard lock(mutex_);
        labels_.push_back(label);
        queues_.push_back(queue);
        return queue;
    }
    std::shared_ptr<platform::DispatchQueue> mainQueue() override { return live_.mainQueue(); }
    bool isMainThread() const override { return live_.isMainThread(); }
    std::shared_ptr<platform::Clock> clock() override { return live_.clock(); }

    std::vector<std::string> labels() const {
        std::lock_guard lock(mutex_);
        return labels_;
    }
    std::vector<std::shared_ptr<platform::DispatchQueue>> queues() const {
        std::lock_guard lock(mutex_);
        return queues_;
    }

private:
    platform::LiveDispatchQueueFactory live_;
    mutable std::mutex mutex_;
    std::vector<std::string> labels_;
    std::vector<std::shared_ptr<platform::DispatchQueue>> queues_;
};

// How many captured lines carry exactly this message after their "[subsystem:category] " prefix.
inline int countMessage(const platform::LogCapture& capture, std::string_view message) {
    int n = 0;
    for (const auto& line : capture.lines()) {
        auto close = line.find("] ");
        n += close != std::string::npos && std::string_view(line).substr(close + 2) == message;
    }
    return n;
}

// A private temporary folder, removed with its contents at the end of the test (the shared one,
// with its path as a field).
struct TempDir {
    testsupport::TemporaryFolder folder;
    std::filesystem::path path = folder.path();
};

inline void writeFile(const std::filesystem::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline Bytes readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace ferrovel::testing
