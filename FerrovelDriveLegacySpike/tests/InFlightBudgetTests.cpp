#include <gtest/gtest.h>

#include "FerrovelDriveLegacySpike/RPC/InFlightBudget.h"

namespace ferrovel {
namespace {

using S = RPCRequestSerialisation;

// Records what each acquisition got, in the order the answers came.
struct Answers {
    std::vector<std::pair<int, bool>> got;
    BudgetResume for_(int id) {
        return [this, id](bool admitted) { got.emplace_back(id, admitted); };
    }
    std::vector<int> admitted() const {
        std::vector<int> ids;
        for (auto [id, ok] : got) {
            if (ok)
                ids.push_back(id);
        }
        return ids;
    }
};

TEST(InFlightBudget, CountAndBytesLimitsWithAnIdleConnectionAlwaysAdmitting) {
    Answers a;
    InFlightBudget budget(8, 100);
    for (int i = 0; i < 9; ++i)
        budget.acquire(1, S::concurrent(), a.for_(i));
    EXPECT_EQ(a.admitted(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));  // the 9th waits
    budget.release(1, S::concurrent());
    EXPECT_EQ(a.admitted().back(), 8);

    Answers b;
    InFlightBudget bytes(8, 100);
    bytes.acquire(100, S::concurrent(), b.for_(0));
    bytes.acquire(1, S::concurrent(), b.for_(1));  // would pass the byte limit: waits
    bytes.acquire(0, S::concurrent(), b.for_(2));  // fits, but never overtakes a queued one
    EXPECT_EQ(b.admitted(), (std::vector<int>{0}));
    bytes.release(100, S::concurrent());
    EXPECT_EQ(b.admitted(), (std::vector<int>{0, 1, 2}));

    Answers c;
    InFlightBudget alone(8, 100);
    alone.acquire(10, S::concurrent(), c.for_(0));
    alone.acquire(500, S::concurrent(), c.for_(1));  // larger than the limit: runs once alone
    alone.release(10, S::concurrent());
    EXPECT_EQ(c.admitted(), (std::vector<int>{0, 1}));
}

TEST(InFlightBudget, ExclusiveKeysAndBarriers) {
    Answers a;
    InFlightBudget budget(8, 1000);
    budget.acquire(1, S::exclusive({1}), a.for_(0));
    budget.acquire(1, S::exclusive({2}), a.for_(1));  // another key runs beside it
    budget.acquire(1, S::exclusive({1}), a.for_(2));  // the same key waits
    budget.acquire(1, S::concurrent(), a.for_(3));    // and blocks what comes after it
    EXPECT_EQ(a.admitted(), (std::vector<int>{0, 1}));
    budget.release(1, S::exclusive({1}));
    EXPECT_EQ(a.admitted(), (std::vector<int>{0, 1, 2, 3}));

    Answers b;
    InFlightBudget barrier(8, 1000);
    barrier.acquire(1, S::concurrent(), b.for_(0));
    barrier.acquire(1, S::barrier(), b.for_(1));
    barrier.acquire(1, S::concurrent(), b.for_(2));
    EXPECT_EQ(b.admitted(), (std::vector<int>{0}));
    barrier.release(1, S::concurrent());
    EXPECT_EQ(b.admitted(), (std::vector<int>{0, 1}));  // the barrier runs alone
    barrier.release(1, S::barrier());
    EXPECT_EQ(b.admitted(), (std::vector<int>{0, 1, 2}));
}

TEST(InFlightBudget, DrainAnswersWaitersAndLaterAcquisitionsFalse) {
    Answers a;
    InFlightBudget budget(1, 10);
    budget.acquire(1, S::concurrent(), a.for_(0));
    budget.acquire(1, S::concurrent(), a.for_(1));
    budget.drain();
    budget.acquire(1, S::concurrent(), a.for_(2));
    EXPECT_EQ(a.got, (std::vector<std::pair<int, bool>>{{0, true}, {1, false}, {2, false}}));
    budget.release(1, S::concurrent());
    budget.release(1,
                   S::concurrent());  // never below zero: nothing to check but that it does not wake anyone
    EXPECT_EQ(a.got.size(), 3u);
}

// A share taken on the spot follows the rules of one acquired, and a refusal leaves nothing queued.
TEST(InFlightBudget, TryAcquireAdmitsOnlyWhatAcquireWouldAdmitAtOnce) {
    Answers a;
    InFlightBudget budget(2, 100);
    EXPECT_TRUE(budget.tryAcquire(1, S::exclusive({1})));
    EXPECT_FALSE(budget.tryAcquire(1, S::exclusive({1})));  // its key is held
    EXPECT_FALSE(budget.tryAcquire(1, S::barrier()));       // something runs
    EXPECT_TRUE(budget.tryAcquire(99, S::concurrent()));
    EXPECT_FALSE(budget.tryAcquire(0, S::concurrent()));  // two at once is the limit
    budget.acquire(1, S::exclusive({1}), a.for_(0));      // waits for the key
    budget.release(99, S::concurrent());
    EXPECT_FALSE(budget.tryAcquire(0, S::concurrent()));  // never overtakes one that waits
    budget.release(1, S::exclusive({1}));
    EXPECT_EQ(a.admitted(), (std::vector<int>{0}));
    budget.release(1, S::exclusive({1}));
    budget.drain();
    EXPECT_FALSE(budget.tryAcquire(1, S::concurrent()));
    EXPECT_EQ(a.got.size(), 1u);

    ServerInFlightBudget server(1);
    auto t1 = std::make_shared<ServerInFlightBudget::Ticket>();
    auto t2 = std::make_shared<ServerInFlightBudget::Ticket>();
    EXPECT_TRUE(server.tryAcquire(t1));
    EXPECT_FALSE(server.tryAcquire(t2));
    server.acquire(t2, a.for_(2));
    server.release();
    EXPECT_EQ(a.got.back(), (std::pair<int, bool>{2, true}));
    server.release();
    server.retire(t1);
    EXPECT_FALSE(server.tryAcquire(t1));
    EXPECT_TRUE(server.tryAcquire(t2));
    EXPECT_EQ(server.active(), 1);
}

TEST(InFlightBudget, ServerSlotsGoToTheLongestWaitingConnection) {
    ServerInFlightBudget server(2);
    auto t1 = std::make_shared<ServerInFlightBudget::Ticket>();
    auto t2 = std::make_shared<ServerInFlightBudget::Ticket>();
    auto t3 = std::make_shared<ServerInFlightBudget::Ticket>();
    Answers a;
    server.acquire(t1, a.for_(1));
    server.acquire(t1, a.for_(1));
    server.acquire(t2, a.for_(2));
    server.acquire(t3, a.for_(3));
    EXPECT_EQ(server.active(), 2);
    server.retire(t2);  // a waiting connection closes: its acquisition answers false
    EXPECT_EQ(a.got.back(), (std::pair<int, bool>{2, false}));
    server.release();
    EXPECT_EQ(a.got.back(), (std::pair<int, bool>{3, true}));
    server.release();
    server.release();
    EXPECT_EQ(server.active(), 0);
    EXPECT_EQ(server.peak(), 2);
    server.acquire(t2, a.for_(2));  // a retired ticket never gets a slot again
    EXPECT_EQ(a.got.back(), (std::pair<int, bool>{2, false}));

    ConnectionAdmission admission(1);
    EXPECT_TRUE(admission.tryAdmit());
    EXPECT_FALSE(admission.tryAdmit());
    admission.release();
    admission.release();
    EXPECT_EQ(admission.count(), 0);
}

}  // namespace
}  // namespace ferrovel
