/*
 * Lets a test compare what the clipboard bridge sent with what it expects. Broadcasts go to one
 * list for each kind, while the pull calls become strings in a single list, which keeps their
 * order relative to one another. One mutex guards the lists, and the getters return copies, so a
 * test can read while the bridge is still calling. The poll scheduler below records in the same
 * way but passes the work on, so polling really runs.
 */
#pragma once
// A stand-in for the session manager on the clipboard bridge's side: it keeps every call the bridge
// makes, answers the queries from what a test sets, and holds callbacks a test can raise.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelApp/Clipboard/ClipboardBridgeManager.h"
#include "FerrovelApp/Clipboard/ClipboardPollLoop.h"

namespace ferrovel::cliptest {

class RecordingClipboardManager final : public ClipboardBridgeManager {
public:
    // The arguments of one broadcastClipboardBundle call. The members stand in the order that call
    // lists them when it fills this in.
    struct Bundle {
        uint64_t sequence = 0;
        ClipboardRepresentationBundle bundle;
        ClipboardBundleRoute route;
        ClipboardDirection direction = ClipboardDirection::twoWay;
        std::optional<ClipboardCompressedBundle> compressed;
    };

    // Handed out by reference, so the handlers the bridge sets here are the ones a test raises.
    ManagerCallbacks& callbacks() override { return callbacks_; }
    void broadcastClipboard(const std::string& uti, const Bytes& data, bool concealed,
                            ClipboardDirection direction) override {
        std::lock_guard lock(mutex_);
        // Flags are added only when they apply: the bytes "hi" under type "t", concealed and one
        // way, read "t hi concealed oneWay", and a plain two-way text is just "t hi".
        texts_.push_back(uti + " " + std::string(data.begin(), data.end()) + (concealed ? " concealed" : "") +
                         (direction == ClipboardDirection::oneWay ? " oneWay" : ""));
    }
    void broadcastClipboardBundle(uint64_t sequence, const ClipboardRepresentationBundle& bundle,
                                  const ClipboardBundleRoute& route, ClipboardDirection direction,
                                  const std::optional<ClipboardCompressedBundle>& compressed) override {
        std::lock_guard lock(mutex_);
        bundles_.push_back({sequence, bundle, route, direction, compressed});
    }
    // Keeps the offer's number and files but not its direction.
    void broadcastClipboardOffer(uint64_t offerID, const std::vector<WireClipboardFileMeta>& files,
                                 ClipboardDirection) override {
        std::lock_guard lock(mutex_);
        offers_.emplace_back(offerID, files);
    }
    // Only the paths are kept, one entry for each call; origin and direction are dropped.
    void broadcastFiles(const std::vector<std::filesystem::path>& urls, BulkOrigin,
                        ClipboardDirection) override {
        std::lock_guard lock(mutex_);
        fileBatches_.push_back(urls);
    }
    void sendOfferedFile(const std::filesystem::path& url, uint64_t offerID, uint32_t fileIndex,
                         uint64_t offset, const std::string& peer) override {
        // Only the file's name goes in, so the expected string doesn't depend on a temporary
        // folder: "send a.txt 7-0 @512 peer" is file 0 of offer 7 from offset 512.
        record("send " + url.filename().string() + " " + std::to_string(offerID) + "-" +
               std::to_string(fileIndex) + " @" + std::to_string(offset) + " " + peer);
    }
    // Answers requestAnswer; records "request <offer>-<index> <peer>".
    bool requestOfferedFile(uint64_t offerID, uint32_t fileIndex, uint64_t,
                            const std::string& peer) override {
        // Recorded before answering, so a request that gets false is listed too.
        record("request " + std::to_string(offerID) + "-" + std::to_string(fileIndex) + " " + peer);
        return requestAnswer;
    }
    void clearPendingClipboardPull(uint64_t offerID, uint32_t fileIndex, const std::string& peer) override {
        record("clear " + std::to_string(offerID) + "-" + std::to_string(fileIndex) + " " + peer);
    }
    void cancelBulk(uint64_t batchID, const std::string& peer) override {
        record("cancelBulk " + std::to_string(batchID) + " " + peer);
    }
    // Leaves no trace in any list.
    void sendNotchDropReceipt(uint64_t, WireNotchDropReceipt, const std::string&) override {}
    bool hasAnyOutboundClipboardEligiblePeer(ClipboardDirection) override { return eligible; }
    std::optional<DeviceRole> role(const std::string& peer) override {
        std::lock_guard lock(mutex_);
        auto found = roles.find(peer);
        // A peer the test gave no role has none, as opposed to some default role.
        return found == roles.end() ? std::nullopt : std::optional<DeviceRole>(found->second);
    }
    bool peerAdvertisesRichClipboard(const std::string& peer) override {
        std::lock_guard lock(mutex_);
        return richPeers.contains(peer);
    }

    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::vector<Bundle> bundles() {
        std::lock_guard lock(mutex_);
        return bundles_;
    }
    std::vector<std::pair<uint64_t, std::vector<WireClipboardFileMeta>>> offers() {
        std::lock_guard lock(mutex_);
        return offers_;
    }
    std::vector<std::vector<std::filesystem::path>> fileBatches() {
        std::lock_guard lock(mutex_);
        return fileBatches_;
    }
    // The pull calls (send, request, clear, cancelBulk) in order; taking them empties the list.
    std::vector<std::string> takePullCalls() {
        std::lock_guard lock(mutex_);
        // Each check therefore sees only the calls made since the previous one.
        return std::exchange(pullCalls_, {});
    }

    // These two answers are atomic so that a test can change them while the bridge is running.
    std::atomic<bool> eligible{true};
    std::atomic<bool> requestAnswer{true};
    std::map<std::string, DeviceRole> roles;  // set before the bridge runs
    // Filled in before the bridge runs, like the roles, since a test writing to it takes no lock.
    std::set<std::string> richPeers;

private:
    ManagerCallbacks callbacks_;
    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<Bundle> bundles_;
    std::vector<std::pair<uint64_t, std::vector<WireClipboardFileMeta>>> offers_;
    std::vector<std::vector<std::filesystem::path>> fileBatches_;
    std::vector<std::string> pullCalls_;

    // Takes the mutex itself, and the mutex is not recursive, so a caller must not already hold
    // it.
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        pullCalls_.push_back(std::move(call));
    }
};

// Schedules on the live scheduler it wraps and keeps every delay it was asked for.
class RecordingPollScheduler final : public ClipboardPollScheduling {
public:
    explicit RecordingPollScheduler(std::shared_ptr<platform::DispatchQueue> mainQueue)
        : live_(std::move(mainQueue)) {}
    // The caller gets the live scheduler's own handle, so cancelling works as usual. A delay stays
    // in the list even if its poll is cancelled.
    std::shared_ptr<ClipboardPollCancelling> schedule(double afterSeconds,
                                                      std::function<void()> action) override {
        {
            // Held only for the list: the inner block ends before the live scheduler is called, so
            // scheduling never happens under this lock.
            std::lock_guard lock(mutex_);
            delays_.push_back(afterSeconds);
        }
        return live_.schedule(afterSeconds, std::move(action));
    }
    std::vector<double> delays() {
        std::lock_guard lock(mutex_);
        return delays_;
    }

private:
    SystemClipboardPollScheduler live_;
    std::mutex mutex_;
    std::vector<double> delays_;
};

}  // namespace ferrovel::cliptest
