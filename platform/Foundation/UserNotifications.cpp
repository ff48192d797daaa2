#include "platform/Foundation/UserNotifications.h"

namespace ferrovel::platform {

void RecordingNotificationCenter::requestAuthorization(NotificationAuthorizationOptions options,
                                                       AuthorizationReply reply) {
    std::function<void()> answer;
    bool later = false;
    {
        std::lock_guard lock(mutex_);
        authorizations_.push_back(options);
        answer = [reply = std::move(reply), granted = granted_, error = error_] {
            if (reply)
                reply(granted, error);
        };
        later = later_;
        if (later)
            pending_.push_back(answer);
    }
    if (!later)
        answer();
}

void RecordingNotificationCenter::add(NotificationRequest request, AddReply reply) {
    bool later = false;
    std::function<void()> answer = [reply = std::move(reply)] {
        if (reply)
            reply(std::nullopt);
    };
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        later = later_;
        if (later)
            pending_.push_back(answer);
    }
    if (!later)
        answer();
}

void RecordingNotificationCenter::setAuthorizationAnswer(bool granted,
                                                         std::optional<NotificationError> error) {
    std::lock_guard lock(mutex_);
    granted_ = granted;
    error_ = std::move(error);
}

void RecordingNotificationCenter::setAnswersLater(bool later) {
    std::lock_guard lock(mutex_);
    later_ = later;
}

size_t RecordingNotificationCenter::answerPending() {
    std::vector<std::function<void()>> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(pending_);
    }
    for (const auto& answer : pending)
        answer();
    return pending.size();
}

std::vector<NotificationAuthorizationOptions> RecordingNotificationCenter::authorizationRequests() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
}

std::vector<NotificationRequest> RecordingNotificationCenter::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace ferrovel::platform
