// The owner sequence gate over a real state table: what consumes a sequence ID, what replays, what not.
#include <gtest/gtest.h>

#include "FerrovelDriveLegacySpike/Compound/NFS4OwnerGate.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4XDR.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"

namespace ferrovel {
namespace {

using testing::bytesOf;
using testing::words;

class NFS4OwnerGateTest : public ::testing::Test {
protected:
    NFS4OwnerGateTest() {
        const auto registration = state.setClientID(Bytes(8, 1), bytesOf("client"), 1'000);
        client = registration.clientID;
        state.confirmClientID(client, registration.confirm, 1'000);
    }

    // One gated run of an operation for the owner: the body passes the gate, then answers or throws.
    Bytes run(NFS4Operation op, uint32_t seqid, const std::function<Bytes()>& answer,
              NFS4OwnerKind kind = NFS4OwnerKind::open) {
        return withOwnerGates(state, op, [&](NFS4SpentGates& gates) {
            passOwnerGate(state, client, owner, seqid, kind, gates, op);
            ++bodiesRun;
            return answer();
        });
    }
    static std::function<Bytes()> answering(Bytes result) {
        return [result] { return result; };
    }
    static std::function<Bytes()> failing(NFS4Status status) {
        return [status]() -> Bytes { throw NFS4Error(status); };
    }
    NFS4Status statusOf(NFS4Operation op, uint32_t seqid, const std::function<Bytes()>& answer) {
        try {
            const Bytes result = run(op, seqid, answer);
            return NFS4Status{loadUInt32BE(result.data() + 4)};
        } catch (const NFS4Error& e) {
            return e.status();
        }
    }

    NFS4StateTable state{3'600};
    uint64_t client = 0;
    const Bytes owner = bytesOf("open owner");
    int bodiesRun = 0;
};

TEST_F(NFS4OwnerGateTest, ResultsAreRecordedAndReplayedByteForByte) {
    const Bytes opened = words({18, 0, 1, 2, 3});
    EXPECT_EQ(run(NFS4Operation::open, 7, answering(opened)), opened);  // a new owner starts anywhere
    EXPECT_EQ(run(NFS4Operation::open, 7, answering(words({18, 0, 9}))), opened);
    EXPECT_EQ(bodiesRun, 1);  // the retransmission ran nothing
    EXPECT_EQ(statusOf(NFS4Operation::close, 7, answering(words({4, 0}))), NFS4Status::badSeqID);
    EXPECT_EQ(statusOf(NFS4Operation::open, 9, answering(opened)), NFS4Status::badSeqID);
    EXPECT_EQ(statusOf(NFS4Operation::open, 8, answering(words({18, 0}))), NFS4Status::ok);

    // Sequence IDs wrap to 0.
    EXPECT_EQ(statusOf(NFS4Operation::open, 9, answering(words({18, 0}))), NFS4Status::ok);
    NFS4StateTable::ClientRegistration other = state.setClientID(Bytes(8, 2), bytesOf("other"), 1'000);
    state.confirmClientID(other.clientID, other.confirm, 1'000);
    client = other.clientID;
    EXPECT_EQ(statusOf(NFS4Operation::open, 0xFFFF'FFFF, answering(words({18, 0}))), NFS4Status::ok);
    EXPECT_EQ(statusOf(NFS4Operation::open, 0, answering(words({18, 0}))), NFS4Status::ok);
}

TEST_F(NFS4OwnerGateTest, FailuresConsumeTheSequenceIDUnlessTheyLeaveItWhereItWas) {
    struct Case {
        NFS4Status failure;
        bool consumed;
    };
    const std::vector<Case> cases = {
        {NFS4Status::noent, true},         {NFS4Status::exist, true},
        {NFS4Status::isdir, true},         {NFS4Status::badSeqID, false},
        {NFS4Status::resource, false},     {NFS4Status::staleClientID, false},
        {NFS4Status::staleStateID, false}, {NFS4Status::badStateID, false},
        {NFS4Status::badxdr, false},       {NFS4Status::nofilehandle, false},
        {NFS4Status::moved, false},
    };
    uint32_t seqid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.rawValue);
        EXPECT_EQ(statusOf(NFS4Operation::open, seqid, failing(c.failure)), c.failure);
        const int before = bodiesRun;
        if (c.consumed) {
            // The retransmission replays the failure as the first run's own result, without running.
            EXPECT_EQ(run(NFS4Operation::open, seqid, answering(words({18, 0}))),
                      words({18, c.failure.rawValue}));
            EXPECT_EQ(bodiesRun, before);
            ++seqid;
        }
        EXPECT_EQ(statusOf(NFS4Operation::open, seqid, answering(words({18, 0}))), NFS4Status::ok);
        EXPECT_EQ(bodiesRun, before + 1);
        ++seqid;
    }
}

// A decision, for libnfs: it does not advance an open owner's sequence ID after a LOCK that brought in
// a new lock owner, so the open owner's next request repeats the LOCK's open seqid. That number is taken
// as the next one (the body runs); a repeat after any other operation is a replay or bad.
TEST_F(NFS4OwnerGateTest, AnOpenOwnersSeqidRepeatedAfterALockCountsAsItsNext) {
    EXPECT_EQ(statusOf(NFS4Operation::open, 4, answering(words({18, 0}))), NFS4Status::ok);
    EXPECT_EQ(statusOf(NFS4Operation::lock, 5, answering(words({12, 0, 5}))), NFS4Status::ok);
    const int before = bodiesRun;
    EXPECT_EQ(statusOf(NFS4Operation::close, 5, answering(words({4, 0}))), NFS4Status::ok);
    EXPECT_EQ(bodiesRun, before + 1) << "the repeated seqid was not taken as the next";
    EXPECT_EQ(statusOf(NFS4Operation::open, 5, answering(words({18, 0}))), NFS4Status::badSeqID);
    EXPECT_EQ(statusOf(NFS4Operation::open, 6, answering(words({18, 0}))), NFS4Status::ok);
}

TEST_F(NFS4OwnerGateTest, StaleClientsPassNoGateAndEveryPassedGateIsRecorded) {
    const uint64_t known = client;
    client = 999;
    EXPECT_EQ(statusOf(NFS4Operation::open, 1, answering(words({18, 0}))), NFS4Status::staleClientID);
    client = known;

    // One operation passing an open owner's gate and a lock owner's records both.
    const Bytes locked = words({12, 0, 5});
    const auto twoGates = [&](uint32_t seqid) {
        return withOwnerGates(state, NFS4Operation::lock, [&](NFS4SpentGates& gates) {
            passOwnerGate(state, client, owner, seqid, NFS4OwnerKind::open, gates, NFS4Operation::lock);
            passOwnerGate(state, client, bytesOf("lock owner"), 40, NFS4OwnerKind::lock, gates,
                          NFS4Operation::lock);
            EXPECT_EQ(gates.gates.size(), 2u);
            return locked;
        });
    };
    EXPECT_EQ(twoGates(3), locked);
    EXPECT_EQ(state.checkOwnerSeqid(client, owner, 3, false), locked);
    EXPECT_EQ(state.checkOwnerSeqid(client, bytesOf("lock owner"), 40, true), locked);
}

}  // namespace
}  // namespace ferrovel
