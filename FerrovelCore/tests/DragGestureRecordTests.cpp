#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FerrovelCore/Drag/DragGestureRecord.h"
#include "FerrovelCore/Drag/DragOperation.h"

using namespace ferrovel;

namespace {

using Kind = DragGestureError::Kind;

MachineID mac(std::string name) { return MachineID(std::move(name)); }

std::vector<MachineID> macs(int count, const std::string& prefix = "mac-") {
    std::vector<MachineID> out;
    for (int i = 0; i < count; ++i) out.push_back(mac(prefix + (i < 10 ? "0" : "") + std::to_string(i)));
    return out;
}

template <typename F>
void expectGestureError(F&& f, Kind expected) {
    try {
        f();
        ADD_FAILURE() << "expected DragGestureError " << DragGestureError(expected).what();
    } catch (const DragGestureError& e) {
        EXPECT_EQ(e.kind(), expected) << e.what();
    }
}

const DragSessionID kGesture{1, 2};

}  // namespace

TEST(DragGestureRecord, NewGestureListsControllerAndSourceOnceInOrder) {
    const DragGestureRecord same(kGesture, mac("a"), mac("a"));
    EXPECT_EQ(same.participants, std::vector<MachineID>{mac("a")});
    EXPECT_EQ(same.host, mac("a"));
    EXPECT_EQ(same.generation, 0u);

    const DragGestureRecord two(kGesture, mac("zeta"), mac("alpha"));
    EXPECT_EQ(two.participants, (std::vector<MachineID>{mac("alpha"), mac("zeta")}));
    EXPECT_EQ(two.host, mac("alpha"));
    EXPECT_NO_THROW(two.validate());

    const DragGestureRecord full(kGesture, mac("a"), mac("b"), mac("a"), 2, {mac("b"), mac("a"), mac("b")});
    EXPECT_EQ(full.participants, (std::vector<MachineID>{mac("a"), mac("b")}));
}

TEST(DragGestureRecord, ValidationRefusesInOrder) {
    auto tooMany = macs(17);
    tooMany[3] = mac("bad id");
    const std::string id128(128, 'x');
    struct Case {
        const char* what;
        MachineID controller, source, host;
        uint64_t generation;
        std::vector<MachineID> participants;
        std::optional<Kind> expected;
    };
    const Case cases[] = {
        {"empty list beats a malformed controller", mac("bad id"), mac("a"), mac("a"), 0, {}, Kind::emptyParticipants},
        {"count is checked before identifiers", mac("mac-00"), mac("mac-00"), mac("mac-00"), 0, tooMany,
         Kind::tooManyParticipants},
        {"16 participants pass", mac("mac-00"), mac("mac-00"), mac("mac-00"), 0, macs(16), std::nullopt},
        {"128-byte identifier passes", mac(id128), mac(id128), mac(id128), 0, {mac(id128)}, std::nullopt},
        {"129-byte identifier", mac(id128 + "x"), mac(id128 + "x"), mac(id128 + "x"), 0, {mac(id128 + "x")},
         Kind::badMachineID},
        {"all allowed characters", mac("Az09_.-"), mac("Az09_.-"), mac("Az09_.-"), 0, {mac("Az09_.-")}, std::nullopt},
        {"space in a participant", mac("a"), mac("a"), mac("a"), 0, {mac("a"), mac("b c")}, Kind::badMachineID},
        {"slash in the host", mac("a"), mac("a"), mac("a/b"), 1, {mac("a")}, Kind::badMachineID},
        {"empty controller", mac(""), mac("a"), mac("a"), 0, {mac("a")}, Kind::badMachineID},
        {"controller and host missing", mac("c"), mac("a"), mac("h"), 1, {mac("a")}, Kind::controllerNotParticipant},
        {"source missing", mac("a"), mac("s"), mac("a"), 1, {mac("a")}, Kind::sourceNotParticipant},
        {"host missing", mac("a"), mac("b"), mac("h"), 1, {mac("a"), mac("b")}, Kind::hostNotParticipant},
        {"generation 0 elsewhere", mac("a"), mac("b"), mac("a"), 0, {mac("a"), mac("b")},
         Kind::generationZeroHostIsNotSource},
        {"generation 1 back on the source", mac("a"), mac("b"), mac("b"), 1, {mac("a"), mac("b")}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto build = [&] {
            return DragGestureRecord(kGesture, c.controller, c.source, c.host, c.generation, c.participants);
        };
        if (c.expected) {
            expectGestureError(build, *c.expected);
        } else {
            EXPECT_NO_THROW(build());
        }
    }
}

TEST(DragGestureRecord, HopExtendsParticipantsAndAdvancesGeneration) {
    const DragGestureRecord start(kGesture, mac("b"), mac("a"));
    const DragGestureRecord first = start.hopped(mac("c"));
    EXPECT_EQ(first.host, mac("c"));
    EXPECT_EQ(first.generation, 1u);
    EXPECT_EQ(first.participants, (std::vector<MachineID>{mac("a"), mac("b"), mac("c")}));
    EXPECT_EQ(start.generation, 0u) << "the original record is unchanged";

    DragGestureRecord atThree = first;
    atThree.generation = 3;
    const DragGestureRecord back = atThree.hopped(mac("a"));
    EXPECT_EQ(back.participants, atThree.participants);
    EXPECT_EQ(back.host, mac("a"));
    EXPECT_EQ(back.generation, 4u);

    const DragGestureRecord stay = back.hopped(mac("a"));
    EXPECT_EQ(stay.host, mac("a"));
    EXPECT_EQ(stay.generation, 5u);
}

TEST(DragGestureRecord, HopRefusals) {
    auto fifteen = macs(15);
    const DragGestureRecord r15(kGesture, fifteen[0], fifteen[0], fifteen[0], 0, fifteen);
    const DragGestureRecord r16 = r15.hopped(mac("zz"));
    EXPECT_EQ(r16.participants.size(), 16u);
    expectGestureError([&] { r16.hopped(mac("zzz")); }, Kind::tooManyParticipants);
    EXPECT_NO_THROW(r16.hopped(fifteen[4])) << "a Mac already listed needs no room";

    const DragGestureRecord small(kGesture, mac("a"), mac("b"));
    expectGestureError([&] { small.hopped(mac("has space")); }, Kind::badMachineID);

    DragGestureRecord atMax(kGesture, mac("a"), mac("b"), mac("a"), 1, {mac("a"), mac("b")});
    atMax.generation = UINT64_MAX;
    expectGestureError([&] { atMax.hopped(mac("a")); }, Kind::generationZeroHostIsNotSource);
    const DragGestureRecord wrapped = atMax.hopped(mac("b"));
    EXPECT_EQ(wrapped.generation, 0u);
    EXPECT_EQ(wrapped.host, mac("b"));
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
