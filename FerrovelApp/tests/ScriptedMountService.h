// A drive mount service that answers only when the test says so, keeping every call with its
// completion. Not thread-safe: the tests call and answer it from their own thread.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FerrovelApp/QuickShare/QuickShareMountService.h"

namespace ferrovel::quicksharetest {

namespace fs = std::filesystem;
using Outcome = QuickShareMountOutcome;

// Answers only when the test says so; every call is kept with its completion.
class ScriptedMountService final : public QuickShareMountServicing {
public:
    struct Call {
        std::string kind;  // "cleanup", "mount", "mount+recovery", "unmount", "quit"
        Completion completion;
        std::function<void()> done;
        fs::path mountPoint;
    };
    std::vector<Call> calls;
    std::optional<fs::path> point;
    bool quitThrows = false;
    std::function<void(const Outcome&)> supervision;

    void setOnSupervisionOutcome(std::function<void(const Outcome&)> callback) override {
        supervision = std::move(callback);
    }
    void performLaunchCleanup(std::function<void()> done) override {
        calls.push_back({"cleanup", {}, done, {}});
    }
    void mount(std::shared_ptr<CoordinatedDriveStore>, fs::path mountPoint, bool retryRecovery,
               Completion completion) override {
        calls.push_back({retryRecovery ? "mount+recovery" : "mount", std::move(completion), {}, mountPoint});
    }
    void unmount(std::shared_ptr<CoordinatedDriveStore>, Completion completion) override {
        calls.push_back({"unmount", std::move(completion), {}, {}});
    }
    void unmountForQuit(uint64_t, std::function<void()> done) override {
        if (quitThrows)
            throw std::runtime_error("the driver is gone");
        calls.push_back({"quit", {}, std::move(done), {}});
    }
    std::optional<fs::path> mountPoint() const override { return point; }

    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& call : calls)
            if (call.kind != "cleanup")
                out.push_back(call.kind);
        return out;
    }
    size_t count(const std::string& kind) const {
        size_t n = 0;
        for (const auto& call : calls)
            n += call.kind == kind;
        return n;
    }
    // Answers the index-th mount or unmount request (not counting clean-ups and quits).
    void answer(size_t index, const Outcome& outcome) {
        size_t seen = 0;
        for (auto& call : calls)
            if (call.completion && seen++ == index) {
                if (outcome.kind == Outcome::Kind::mounted)
                    point = outcome.mountPoint;
                else if (outcome.kind != Outcome::Kind::cancelled)
                    point.reset();
                call.completion(outcome);
                return;
            }
        FAIL() << "no request " << index;
    }
    void answerLast(const Outcome& outcome) {
        size_t requests = 0;
        for (const auto& call : calls)
            requests += call.completion ? 1 : 0;
        ASSERT_GT(requests, 0u);
        answer(requests - 1, outcome);
    }
};

}  // namespace ferrovel::quicksharetest
