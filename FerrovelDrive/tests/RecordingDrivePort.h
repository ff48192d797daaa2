#pragma once
// A session manager's drive role in miniature, for tests of what sits on the drive channel port.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelDrive/Session/DriveChannelPort.h"

namespace ferrovel::testing {

// A session manager's drive role in miniature: records what is sent and keeps each peer's handler,
// through which the test delivers what a peer sends.
class RecordingPort final : public DriveChannelPort {
public:
    bool sendDriveMessage(const std::string& peer, const DriveMessage& message) override {
        std::lock_guard lock(mutex_);
        sent_.emplace_back(peer, message);
        return true;
    }
    void setDriveHandler(const std::string& peer, std::optional<Handler> handler) override {
        std::lock_guard lock(mutex_);
        if (handler)
            handlers_[peer] = std::move(*handler);
        else
            handlers_.erase(peer);
    }
    // What the peer sends arrives through its handler; false when none is installed.
    bool deliver(const std::string& peer, const DriveMessage& message) {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            const auto found = handlers_.find(peer);
            if (found == handlers_.end())
                return false;
            handler = found->second;
        }
        handler(peer, message);
        return true;
    }
    // The handler installed for the peer now, to call after it was removed (a message already on its
    // way when the channel went down).
    std::optional<Handler> handler(const std::string& peer) const {
        std::lock_guard lock(mutex_);
        const auto found = handlers_.find(peer);
        if (found == handlers_.end())
            return std::nullopt;
        return found->second;
    }
    std::vector<DriveMessage> sentTo(const std::string& peer) const {
        std::lock_guard lock(mutex_);
        std::vector<DriveMessage> out;
        for (const auto& [to, message] : sent_)
            if (to == peer)
                out.push_back(message);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, DriveMessage>> sent_;
    std::map<std::string, Handler> handlers_;
};

}  // namespace ferrovel::testing
