#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FerrovelCore/Drag/DragGestureRecord.h"
#include "FerrovelCore/Drag/DragOperation.h"

using namespace ferrovel;

namespace {

using ErrorKind = DragGestureError::Kind;

MachineID recordMac(std::string name) {
    return MachineID(std::move(name));
}

std::vector<MachineID> numberedMacs(int count, const std::string& prefix = "mac-") {
    std::vector<MachineID> out;
    for (int i = 0; i < count; ++i)
        out.push_back(recordMac(prefix + (i < 10 ? "0" : "") + std::to_string(i)));
    return out;
}

template <typename F>
void expectGestureError(F&& f, ErrorKind expected) {
    try {
        f();
        ADD_FAILURE() << "expected DragGestureError " << DragGestureError(expected).what();
    } catch (const DragGestureError& e) {
        EXPECT_EQ(e.kind(), expected) << e.what();
    }
}

const DragSessionID kRecordGesture{1, 2};

}  // namespace

TEST(DragGestureRecord, NewGestureListsControllerAndSourceOnceInOrder) {
    const DragGestureRecord same(kRecordGesture, recordMac("a"), recordMac("a"));
    EXPECT_EQ(same.participants, std::vector<MachineID>{recordMac("a")});
    EXPECT_EQ(same.host, recordMac("a"));
    EXPECT_EQ(same.generation, 0u);

    const DragGestureRecord two(kRecordGesture, recordMac("zeta"), recordMac("alpha"));
    EXPECT_EQ(two.participants, (std::vector<MachineID>{recordMac("alpha"), recordMac("zeta")}));
    EXPECT_EQ(two.host, recordMac("alpha"));
    EXPECT_NO_THROW(two.validate());

    const DragGestureRecord full(kRecordGesture, recordMac("a"), recordMac("b"), recordMac("a"), 2,
                                 {recordMac("b"), recordMac("a"), recordMac("b")});
    EXPECT_EQ(full.participants, (std::vector<MachineID>{recordMac("a"), recordMac("b")}));
}

TEST(DragGestureRecord, ValidationRefusesInOrder) {
    auto tooMany = numberedMacs(17);
    tooMany[3] = recordMac("bad id");
    const std::string id128(128, 'x');
    struct Case {
        const char* what;
        MachineID controller, source, host;
        uint64_t generation;
        std::vector<MachineID> participants;
        std::optional<ErrorKind> expected;
    };
    const Case cases[] = {
        {"empty list beats a malformed controller",
         recordMac("bad id"),
         recordMac("a"),
         recordMac("a"),
         0,
         {},
         ErrorKind::emptyParticipants},
        {"count is checked before identifiers", recordMac("mac-00"), recordMac("mac-00"), recordMac("mac-00"),
         0, tooMany, ErrorKind::tooManyParticipants},
        {"16 participants pass", recordMac("mac-00"), recordMac("mac-00"), recordMac("mac-00"), 0,
         numberedMacs(16), std::nullopt},
        {"128-byte identifier passes",
         recordMac(id128),
         recordMac(id128),
         recordMac(id128),
         0,
         {recordMac(id128)},
         std::nullopt},
        {"129-byte identifier",
         recordMac(id128 + "x"),
         recordMac(id128 + "x"),
         recordMac(id128 + "x"),
         0,
         {recordMac(id128 + "x")},
         ErrorKind::badMachineID},
        {"all allowed characters",
         recordMac("Az09_.-"),
         recordMac("Az09_.-"),
         recordMac("Az09_.-"),
         0,
         {recordMac("Az09_.-")},
         std::nullopt},
        {"space in a participant",
         recordMac("a"),
         recordMac("a"),
         recordMac("a"),
         0,
         {recordMac("a"), recordMac("b c")},
         ErrorKind::badMachineID},
        {"slash in the host",
         recordMac("a"),
         recordMac("a"),
         recordMac("a/b"),
         1,
         {recordMac("a")},
         ErrorKind::badMachineID},
        {"empty controller",
         recordMac(""),
         recordMac("a"),
         recordMac("a"),
         0,
         {recordMac("a")},
         ErrorKind::badMachineID},
        {"controller and host missing",
         recordMac("c"),
         recordMac("a"),
         recordMac("h"),
         1,
         {recordMac("a")},
         ErrorKind::controllerNotParticipant},
        {"source missing",
         recordMac("a"),
         recordMac("s"),
         recordMac("a"),
         1,
         {recordMac("a")},
         ErrorKind::sourceNotParticipant},
        {"host missing",
         recordMac("a"),
         recordMac("b"),
         recordMac("h"),
         1,
         {recordMac("a"), recordMac("b")},
         ErrorKind::hostNotParticipant},
        {"generation 0 elsewhere",
         recordMac("a"),
         recordMac("b"),
         recordMac("a"),
         0,
         {recordMac("a"), recordMac("b")},
         ErrorKind::generationZeroHostIsNotSource},
        {"generation 1 back on the source",
         recordMac("a"),
         recordMac("b"),
         recordMac("b"),
         1,
         {recordMac("a"), recordMac("b")},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto build = [&] {
            return DragGestureRecord(kRecordGesture, c.controller, c.source, c.host, c.generation,
                                     c.participants);
        };
        if (c.expected) {
            expectGestureError(build, *c.expected);
        } else {
            EXPECT_NO_THROW(build());
        }
    }
}

TEST(DragGestureRecord, HopExtendsParticipantsAndAdvancesGeneration) {
    const DragGestureRecord start(kRecordGesture, recordMac("b"), recordMac("a"));
    const DragGestureRecord first = start.hopped(recordMac("c"));
    EXPECT_EQ(first.host, recordMac("c"));
    EXPECT_EQ(first.generation, 1u);
    EXPECT_EQ(first.participants, (std::vector<MachineID>{recordMac("a"), recordMac("b"), recordMac("c")}));
    EXPECT_EQ(start.generation, 0u) << "the original record is unchanged";

    DragGestureRecord atThree = first;
    atThree.generation = 3;
    const DragGestureRecord back = atThree.hopped(recordMac("a"));
    EXPECT_EQ(back.participants, atThree.participants);
    EXPECT_EQ(back.host, recordMac("a"));
    EXPECT_EQ(back.generation, 4u);

    const DragGestureRecord stay = back.hopped(recordMac("a"));
    EXPECT_EQ(stay.host, recordMac("a"));
    EXPECT_EQ(stay.generation, 5u);
}

TEST(DragGestureRecord, HopRefusals) {
    auto fifteen = numberedMacs(15);
    const DragGestureRecord r15(kRecordGesture, fifteen[0], fifteen[0], fifteen[0], 0, fifteen);
    const DragGestureRecord r16 = r15.hopped(recordMac("zz"));
    EXPECT_EQ(r16.participants.size(), 16u);
    expectGestureError([&] { r16.hopped(recordMac("zzz")); }, ErrorKind::tooManyParticipants);
    EXPECT_NO_THROW(r16.hopped(fifteen[4])) << "a Mac already listed needs no room";

    const DragGestureRecord small(kRecordGesture, recordMac("a"), recordMac("b"));
    expectGestureError([&] { small.hopped(recordMac("has space")); }, ErrorKind::badMachineID);

    DragGestureRecord atMax(kRecordGesture, recordMac("a"), recordMac("b"), recordMac("a"), 1,
                            {recordMac("a"), recordMac("b")});
    atMax.generation = UINT64_MAX;
    expectGestureError([&] { atMax.hopped(recordMac("a")); }, ErrorKind::generationZeroHostIsNotSource);
    const DragGestureRecord wrapped = atMax.hopped(recordMac("b"));
    EXPECT_EQ(wrapped.generation, 0u);
    EXPECT_EQ(wrapped.host, recordMac("b"));
}

TEST(DragHopRefusal, RawValuesAndSentences) {
    EXPECT_FALSE(DragHopRefusalFromRaw(0));
    EXPECT_FALSE(DragHopRefusalFromRaw(20));
    EXPECT_EQ(DragHopRefusalFromRaw(19), DragHopRefusal::peerNotReady);
    EXPECT_EQ(static_cast<uint8_t>(DragHopRefusal::busy), 3);
    ASSERT_EQ(allDragHopRefusals.size(), 19u);
    for (size_t i = 0; i < allDragHopRefusals.size(); ++i) {
        EXPECT_EQ(static_cast<uint8_t>(allDragHopRefusals[i]), i + 1);
        EXPECT_FALSE(userSentence(allDragHopRefusals[i]).empty());
    }
    EXPECT_EQ(userSentence(DragHopRefusal::released), "Released before %@ was ready \xE2\x80\x94 the file stayed put.");
    EXPECT_EQ(userSentence(DragHopRefusal::pointerDidNotCross),
              "The pointer didn't reach %@ \xE2\x80\x94 the file stayed put.");
    EXPECT_EQ(userSentence(DragHopRefusal::peerNotReady),
              "%@ just connected \xE2\x80\x94 try the drag again in a moment.");
    EXPECT_EQ(userSentence(DragHopRefusal::unsupportedPeer),
              "%@ is running an older Ferrovel and can't receive drags.");
    EXPECT_EQ(userSentence(DragHopRefusal::localPermissionDenied), "This Mac isn't allowed to use the local network.");
    EXPECT_STREQ(remotePermissionDeniedSentence, "%@ isn't allowed to use the local network.");
}

TEST(DragOperation, RawValues) {
    EXPECT_FALSE(DragOperationFromRaw(2));
    EXPECT_FALSE(DragCancelReasonFromRaw(0));
    EXPECT_FALSE(DragCancelReasonFromRaw(9));
    EXPECT_FALSE(DragRepresentationFailureFromRaw(0));
    EXPECT_FALSE(DragRepresentationFailureFromRaw(8));
    EXPECT_EQ(static_cast<uint8_t>(DragCancelReason::unsupported), 8);
    EXPECT_EQ(static_cast<uint8_t>(DragRepresentationFailure::io), 7);
    EXPECT_EQ(static_cast<uint8_t>(DragOperation::copy), 1);
    EXPECT_EQ(DragCancelReasonFromRaw(3), DragCancelReason::peerLost);
    EXPECT_EQ(DragRepresentationFailureFromRaw(6), DragRepresentationFailure::digestMismatch);
}
