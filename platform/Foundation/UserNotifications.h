#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel::platform {

// What a program may ask to do with the user's notifications.
struct NotificationAuthorizationOptions {
    bool alert = false;
    bool sound = false;
    bool badge = false;
    bool operator==(const NotificationAuthorizationOptions&) const = default;
};

// The sound a notification plays.
enum class NotificationSound : uint8_t { none, standard };

// One notification, delivered at once. Title and body are plain text, never markup.
struct NotificationRequest {
    // A request with the identifier of one still on screen replaces it.
    std::string identifier;
    std::string title;
    std::string body;
    NotificationSound sound = NotificationSound::standard;
    bool operator==(const NotificationRequest&) const = default;
};

// Why the notification centre could not do what it was asked.
struct NotificationError {
    std::string message;
    bool operator==(const NotificationError&) const = default;
};

// The user's notification centre. Both operations answer later, exactly once, on any thread.
class NotificationCentering {
public:
    // Allowed (true) or not, or the error that kept the centre from answering.
    using AuthorizationReply = std::function<void(bool granted, std::optional<NotificationError> error)>;
    // Accepted (no error) or not.
    using AddReply = std::function<void(std::optional<NotificationError> error)>;

    virtual ~NotificationCentering() = default;
    // Asks whether notifications may be shown with these options.
    virtual void requestAuthorization(NotificationAuthorizationOptions options, AuthorizationReply reply) = 0;
    // Hands a request to the centre.
    virtual void add(NotificationRequest request, AddReply reply) = 0;
};

// A centre for tests: keeps what it is asked, oldest first, and answers at once with the answer set
// (or, with answersLater, only when told to).
class RecordingNotificationCenter final : public NotificationCentering {
public:
    void requestAuthorization(NotificationAuthorizationOptions options, AuthorizationReply reply) override;
    void add(NotificationRequest request, AddReply reply) override;

    // The answer to permission requests: granted, or refused with an error when error is set.
    void setAuthorizationAnswer(bool granted, std::optional<NotificationError> error = std::nullopt);
    // Whether replies wait for answerPending() instead of coming at once.
    void setAnswersLater(bool later);
    // Answers every reply held back so far, oldest first; how many.
    size_t answerPending();

    std::vector<NotificationAuthorizationOptions> authorizationRequests() const;
    std::vector<NotificationRequest> requests() const;

private:
    mutable std::mutex mutex_;
    bool granted_ = true;
    std::optional<NotificationError> error_;
    bool later_ = false;
    std::vector<std::function<void()>> pending_;
    std::vector<NotificationAuthorizationOptions> authorizations_;
    std::vector<NotificationRequest> requests_;
};

}  // namespace ferrovel::platform
