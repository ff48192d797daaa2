/*
 * Turns each call on the incoming-drop area into a short string in one list, so a test can check
 * both what was called and in what order. Nothing is published or removed; the return values come
 * from the two public members.
 */
#pragma once
// The drive's incoming-drop area as the calls it received, in order, answering what the test sets.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDrop/IncomingDropPublishing.h"

namespace ferrovel::testsupport {

// The incoming-drop area as calls it received, answering what the test sets.
class RecordingPublisher final : public IncomingDropPublishing {
public:
    // Set this to nullopt to have a publish yield no path. Unlike served it is not atomic, so
    // change it only while no call can be running.
    std::optional<std::filesystem::path> answer =
        std::filesystem::path("/Volumes/Ferrovel Drive/Incoming/a.txt");
    std::atomic<bool> served{false};

    std::optional<std::filesystem::path> publishDrop(const std::string& s, const std::string& n,
                                                     const std::filesystem::path&,
                                                     std::shared_ptr<DropWatermark>) override {
        // Noted whatever the answer is. The file's path and the watermark are not part of the
        // string.
        note("publish " + s + "/" + n);
        return answer;
    }
    bool dropWasServed(const std::string& s, const std::string& n) override {
        note("served? " + s + "/" + n);
        return served;
    }
    // The remover is neither called nor kept.
    void armRemoval(std::shared_ptr<IncomingDropRemoving>, const std::string& s,
                    const std::string& n) override {
        note("arm " + s + "/" + n);
    }
    void retire(const std::string& s) override { note("retire " + s); }
    void retire(const std::string& s, const std::string& n) override { note("retire " + s + "/" + n); }
    void noteDragEnded(const std::string& s) override { note("drag ended " + s); }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Locks for itself, so the methods above call it without holding the mutex.
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace ferrovel::testsupport
