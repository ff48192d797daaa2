// The transfer notifier over a recording notification centre with a clock the test sets, and the
// receive folder's settings link.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Transfers/DesktopTransferNotifier.h"
#include "FerrovelApp/Transfers/ReceiveDestination.h"
#include "FerrovelCore/Support/UUID.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"

using namespace ferrovel;
using platform::NotificationSound;

namespace {

// Posting passes two gates: the switch, which SetUp turns on, and the permission, which a new
// notifier lacks until authorize() has run. Centre and store are shared pointers, so a test can
// change either underneath a notifier already made.
struct Notifier : ::testing::Test {
    void SetUp() override {
        defaults->set(SettingsKey::transferNotify, true);
        // The clock is a lambda reading `now` through the fixture, so assigning `now` moves the
        // notifier's time without rebuilding it. The switch is wrapped around the store in the
        // same spirit: tests set or remove the key later and expect the same notifier to follow.
        notifier = DesktopTransferNotifier::make({center, DesktopTransferNotifier::notifySwitch(defaults),
                                                  [this] { return now; }, queues.mainQueue()});
    }
    // The answer has to be set before the request, and the queue run after it, because the
    // notifier takes the answer in on the main queue. Without runUntilIdle it would still count as
    // not authorized.
    void authorize(bool granted = true) {
        center->setAuthorizationAnswer(granted);
        notifier->requestAuthorization();
        queues.runUntilIdle();
    }
    std::vector<std::string> bodies() const {
        std::vector<std::string> texts;
        for (const auto& request : center->requests())
            texts.push_back(request.body);
        return texts;
    }

    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
        std::make_shared<platform::InMemoryDefaultsStore>();
    std::shared_ptr<platform::RecordingNotificationCenter> center =
        std::make_shared<platform::RecordingNotificationCenter>();
    // In seconds; the hold-back of repeated drag notices is measured against it.
    double now = 100;
    std::shared_ptr<DesktopTransferNotifier> notifier;
};

TEST_F(Notifier, BodiesNameTheFileBelowTwoAndCountFromTwoOn) {
    authorize();
    struct Case {
        int64_t count;
        const char* received;
        const char* failed;
    };
    // Zero and negative counts read like 1 and fall back to the file name, so no text says "0
    // files". The large count is written without group separators.
    const Case cases[] = {
        {0, "a.png received", "a.png did not arrive"},
        {1, "a.png received", "a.png did not arrive"},
        {-3, "a.png received", "a.png did not arrive"},
        {2, "2 files received", "2 files did not arrive"},
        {1234567, "1234567 files received", "1234567 files did not arrive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // The cases share one notifier and centre, so requests pile up; each pass looks only at
        // the two entries past this mark.
        const size_t before = center->requests().size();
        notifier->notifyReceived("a.png", c.count);
        notifier->notifyDropFailed("a.png", c.count);
        const auto requests = center->requests();
        ASSERT_EQ(requests.size(), before + 2);
        const auto& received = requests[before];
        const auto& failed = requests[before + 1];
        EXPECT_EQ(received.title, "File Received");
        EXPECT_EQ(received.body, c.received);
        EXPECT_EQ(failed.title, "Nothing Was Received");
        EXPECT_EQ(failed.body, c.failed);
        for (const auto& request : {received, failed}) {
            EXPECT_EQ(request.sound, NotificationSound::standard);
            const auto id = UUID::parse(request.identifier);
            ASSERT_TRUE(id) << request.identifier;
            // Printing the parsed id back pins its exact spelling, not merely that it can be
            // parsed.
            EXPECT_EQ(id->uuidString(), request.identifier) << "upper case";
        }
        EXPECT_NE(received.identifier, failed.identifier) << "each stands on its own";
    }
    // A peer's name is plain text, "%2" and broken bytes included.
    notifier->notifyReceived("<b>%2</b>\xFF", 1);
    // The byte FF cannot occur in UTF-8, so it comes out as the replacement character U+FFFD,
    // encoded EF BF BD, while the markup and "%2" pass through untouched.
    EXPECT_EQ(center->requests().back().body, "<b>%2</b>\xEF\xBF\xBD received");

    // A paste before its file: one notice on screen however often it is pasted.
    notifier->notifyStillArriving("big %1.mov");
    notifier->notifyStillArriving("big %1.mov");
    const auto requests = center->requests();
    ASSERT_GE(requests.size(), 2u);
    // The recording centre lists both posts. What makes them one notice is the fixed identifier
    // they share, unlike the fresh UUIDs of the received and failed notices.
    for (const auto& early : {requests[requests.size() - 2], requests.back()}) {
        EXPECT_EQ(early.title, "Still Arriving");
        EXPECT_EQ(early.body,
                  "big %1.mov is on its way from the other computer. Paste again once it has arrived.");
        EXPECT_EQ(early.identifier, DesktopTransferNotifier::stillArrivingIdentifier);
    }
}

// One notifier goes through the gates in turn: unanswered, refused, answered with an error,
// allowed, switched off, switch absent, and at last both gates open. The order matters, since the
// permission gained midway must carry through the switch steps without being asked for again.
TEST_F(Notifier, NothingIsPostedWhileTheSwitchIsOffOrBeforePermissionAndNothingIsKeptForLater) {
    const auto everything = [this] {
        notifier->notifyReceived("a", 1);
        notifier->notifyDropFailed("a", 1);
        notifier->notifyDragNotice("Dragging to B.", "1-2");
    };
    everything();  // not yet answered
    EXPECT_TRUE(center->requests().empty());
    EXPECT_TRUE(center->authorizationRequests().empty()) << "posting never asks";

    authorize(false);
    everything();
    EXPECT_FALSE(notifier->isAuthorized());
    EXPECT_TRUE(center->requests().empty());

    // The answer says granted and carries an error as well, so this shows that the error outweighs
    // the grant.
    center->setAuthorizationAnswer(true, platform::NotificationError{"centre gone"});
    notifier->requestAuthorization();
    queues.runUntilIdle();
    EXPECT_FALSE(notifier->isAuthorized()) << "an error is a refusal";

    authorize(true);
    EXPECT_TRUE(notifier->isAuthorized());
    EXPECT_TRUE(center->requests().empty()) << "nothing refused earlier comes now";
    EXPECT_FALSE(notifier->lastDragNotice()) << "a dropped notice leaves no record";

    // The switch is looked up when a notice is posted, not remembered from when the notifier was
    // made.
    defaults->set(SettingsKey::transferNotify, false);
    everything();
    EXPECT_TRUE(center->requests().empty()) << "switched off, though allowed";
    EXPECT_TRUE(notifier->isAuthorized()) << "the switch does not forget the permission";
    defaults->remove(SettingsKey::transferNotify);
    everything();
    EXPECT_TRUE(center->requests().empty()) << "an absent switch reads as off";

    defaults->set(SettingsKey::transferNotify, true);
    everything();
    // Had the four earlier rounds been kept, this would be 15. Had a dropped drag notice been
    // recorded, the one posted now, with the same key and sentence at an unmoved clock, would be
    // held back and leave 2.
    EXPECT_EQ(center->requests().size(), 3u);
}

TEST_F(Notifier, PermissionIsAskedOnlyWhileTheSwitchIsOnAndItsAnswerLandsOnTheMainQueue) {
    // The centre now holds its answers until answerPending, which splits asking, answering and
    // taking the answer in into steps the test can look between.
    center->setAnswersLater(true);
    defaults->set(SettingsKey::transferNotify, false);
    notifier->requestAuthorizationIfEnabled();
    EXPECT_TRUE(center->authorizationRequests().empty());

    defaults->set(SettingsKey::transferNotify, true);
    notifier->requestAuthorizationIfEnabled();
    ASSERT_EQ(center->authorizationRequests().size(), 1u);
    EXPECT_EQ(center->authorizationRequests()[0],
              (platform::NotificationAuthorizationOptions{true, true, false}));
    // The return value counts the requests answered. Answering only queues the result, so the
    // permission changes once the main queue runs.
    EXPECT_EQ(center->answerPending(), 1u);
    EXPECT_FALSE(notifier->isAuthorized()) << "not before the main queue runs";
    queues.runUntilIdle();
    EXPECT_TRUE(notifier->isAuthorized());

    // An answer that comes after the notifier went changes nothing and does not crash.
    notifier->requestAuthorization();
    // The fixture lets go while the request is still unanswered, so both the centre's answer and
    // whatever it queues run afterwards.
    notifier.reset();
    center->answerPending();
    queues.runUntilIdle();
}

// A notice is held back only when key and sentence both equal the last posted one and less than
// three seconds have passed since that post. Sound follows the sentence alone: repeating the last
// posted sentence is silent, even under another key.
TEST_F(Notifier, ARepeatedDragNoticeIsHeldBackForThreeSecondsAndThenPostedSilently) {
    authorize();
    struct Step {
        double at;
        const char* key;
        const char* sentence;
        bool posted;
        // Compared only when `posted` is true; in a held-back step the value is a filler.
        NotificationSound sound;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const auto silent = NotificationSound::none;
    const auto sound = NotificationSound::standard;
    // In the case of every 2 s, the step at 2 is held back and does not move the record, so the
    // step at 4 is measured from 0 and posted. Had it refreshed the time, only 2 s would have
    // passed and a steady stream would stay silent for good.
    const Case cases[] = {
        {"the same key and sentence 1 s apart",
         {{0, "1-2", "A.", true, sound}, {1, "1-2", "A.", false, sound}}},
        {"exactly 3.0 s apart", {{0, "1-2", "A.", true, sound}, {3.0, "1-2", "A.", true, silent}}},
        {"just under 3 s apart", {{0, "1-2", "A.", true, sound}, {2.999, "1-2", "A.", false, sound}}},
        {"every 2 s under one key",
         {{0, "1-2", "A.", true, sound}, {2, "1-2", "A.", false, sound}, {4, "1-2", "A.", true, silent}}},
        {"the same sentence under another key",
         {{0, "1-2", "A.", true, sound}, {0.5, "3-4", "A.", true, silent}, {1, "1-2", "A.", true, silent}}},
        {"a new sentence under the same key",
         {{0, "1-2", "A.", true, sound}, {0.5, "1-2", "B.", true, sound}, {1, "1-2", "A.", true, sound}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp replaces only the notifier, and with it the record of the last notice. The centre
        // keeps its earlier requests, and the new notifier has to be authorized again.
        SetUp();  // a notifier of its own for each case
        authorize();
        DesktopTransferNotifier::DragNotice last;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.at);
            // 1000 and 1003 are exact in a double, so the boundary case is a difference of exactly
            // 3.
            now = 1000 + step.at;
            const size_t before = center->requests().size();
            notifier->notifyDragNotice(step.sentence, step.key);
            const auto requests = center->requests();
            ASSERT_EQ(requests.size(), before + (step.posted ? 1 : 0));
            if (step.posted) {
                EXPECT_EQ(requests.back().identifier, "app.ferrovel.drag-notice");
                EXPECT_EQ(requests.back().title, "Drag Between Computers");
                EXPECT_EQ(requests.back().body, step.sentence);
                EXPECT_EQ(requests.back().sound, step.sound);
                // Every case opens with a posted step, so this is filled before the first
                // comparison below.
                last = {step.key, step.sentence, now};
            }
            EXPECT_EQ(notifier->lastDragNotice(), last) << "a held-back notice leaves the record as it was";
        }
    }
}

TEST(ReceiveDestination, OffersNoSettingsPageForFolderAccessOnThisDesktop) {
    EXPECT_EQ(ReceiveDestination::filesAndFoldersSettingsURL(), std::nullopt);
}

}  // namespace
