#include "FerrovelApp/Transfers/DesktopTransferNotifier.h"

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelCore/Support/UUID.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

namespace {

constexpr const char* context = "TransferNotifier";

// A name as it is shown: a file's name may hold any bytes, the notification only UTF-8.
std::string shownName(const std::string& name) {
    return UnicodeText::repairingUTF8(name);
}

platform::NotificationRequest request(
    std::string identifier, std::string title, std::string body,
    platform::NotificationSound sound = platform::NotificationSound::standard) {
    return {std::move(identifier), std::move(title), std::move(body), sound};
}

}  // namespace

std::shared_ptr<DesktopTransferNotifier> DesktopTransferNotifier::make(Parts parts) {
    return std::shared_ptr<DesktopTransferNotifier>(new DesktopTransferNotifier(std::move(parts)));
}

DesktopTransferNotifier::DesktopTransferNotifier(Parts parts) : parts_(std::move(parts)) {}

std::function<bool()> DesktopTransferNotifier::notifySwitch(
    std::shared_ptr<const platform::DefaultsStore> defaults) {
    return
        [defaults = std::move(defaults)] { return defaults && FerrovelSettings::transferNotify(*defaults); };
}

bool DesktopTransferNotifier::mayPost() const {
    return parts_.notifyEnabled && parts_.notifyEnabled() && isAuthorized_;
}

void DesktopTransferNotifier::notifyReceived(const std::string& name, int64_t fileCount) {
    if (!mayPost())
        return;
    // These texts stand as they are, in every language.
    const std::string body =
        fileCount < 2 ? shownName(name) + " received" : std::to_string(fileCount) + " files received";
    post(request(UUID::random().uuidString(), "File Received", body));
}

void DesktopTransferNotifier::notifyDropFailed(const std::string& name, int64_t fileCount) {
    if (!mayPost())
        return;
    //: Title of the notification that a file sent from another Mac did not arrive
    const QString title = localized(context, "Nothing Was Received");
    //: %1 is the file's name
    const QString body =
        fileCount < 2 ? localized(context, "%1 did not arrive", QString::fromStdString(shownName(name)))
                      //: %1 is how many files, in digits
                      : localized(context, "%1 files did not arrive", QString::number(fileCount));
    post(request(UUID::random().uuidString(), title.toStdString(), body.toStdString()));
}

void DesktopTransferNotifier::notifyStillArriving(const std::string& name) {
    if (!mayPost())
        return;
    //: Title of the notification that a pasted file has not arrived from the other computer yet
    const QString title = localized(context, "Still Arriving");
    //: %1 is the file's name
    const QString body =
        localized(context, "%1 is on its way from the other computer. Paste again once it has arrived.",
                  QString::fromStdString(shownName(name)));
    post(request(stillArrivingIdentifier, title.toStdString(), body.toStdString()));
}

void DesktopTransferNotifier::notifyDragNotice(const std::string& sentence, const std::string& key) {
    if (!mayPost())
        return;
    const double t = parts_.now ? parts_.now() : 0;
    if (lastDragNotice_ && lastDragNotice_->key == key && lastDragNotice_->sentence == sentence &&
        t - lastDragNotice_->at < dragNoticeHoldSeconds)
        return;
    // The same words again, under any drag, come without a sound.
    const bool repeat = lastDragNotice_ && lastDragNotice_->sentence == sentence;
    lastDragNotice_ = DragNotice{key, sentence, t};
    //: Title of the notifications about a drag that travels from one Mac to another
    post(request(dragNoticeIdentifier, localized(context, "Drag Between Macs").toStdString(),
                 UnicodeText::repairingUTF8(sentence),
                 repeat ? platform::NotificationSound::none : platform::NotificationSound::standard));
}

void DesktopTransferNotifier::post(platform::NotificationRequest notification) {
    if (!parts_.center)
        return;
    // The centre's refusal is not the user's concern: nothing is shown or retried.
    parts_.center->add(std::move(notification), [](const auto&) {});
}

void DesktopTransferNotifier::requestAuthorization() {
    if (!parts_.center)
        return;
    const std::weak_ptr<DesktopTransferNotifier> weak = weak_from_this();
    parts_.center->requestAuthorization(
        {.alert = true, .sound = true, .badge = false},
        [weak, mainQueue = parts_.mainQueue](bool granted,
                                             const std::optional<platform::NotificationError>& error) {
            const bool authorized = granted && !error;
            const auto apply = [weak, authorized] {
                if (const auto self = weak.lock())
                    self->setAuthorized(authorized);
            };
            if (mainQueue)
                mainQueue->async(apply);
            else
                apply();
        });
}

void DesktopTransferNotifier::requestAuthorizationIfEnabled() {
    if (parts_.notifyEnabled && parts_.notifyEnabled())
        requestAuthorization();
}

void DesktopTransferNotifier::setAuthorized(bool authorized) {
    if (authorized == isAuthorized_)
        return;
    isAuthorized_ = authorized;
    Q_EMIT isAuthorizedChanged();
}

}  // namespace ferrovel
