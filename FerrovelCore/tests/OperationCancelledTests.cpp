#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FerrovelCore/Support/OperationCancelled.h"

using namespace ferrovel;

// Handlers run once, in order, on the cancelling thread; one registered late runs at once; a removed
// one never runs; a second cancel does nothing.
TEST(CancellationToken, HandlersRunOnceInOrder) {
    auto token = CancellationToken::make();
    std::vector<std::string> ran;
    token->onCancel([&] { ran.push_back("first"); });
    const uint64_t removed = token->onCancel([&] { ran.push_back("removed"); });
    token->onCancel([&] { ran.push_back("second"); });
    token->removeHandler(removed);
    EXPECT_FALSE(token->isCancelled());
    token->cancel();
    token->cancel();
    EXPECT_TRUE(token->isCancelled());
    EXPECT_EQ(token->onCancel([&] { ran.push_back("late"); }), 0u);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "late"}));
}

// A handler may register or cancel on its own token without deadlocking.
TEST(CancellationToken, HandlersMayCallBackIntoTheToken) {
    auto token = CancellationToken::make();
    int nested = 0;
    token->onCancel([&] {
        token->cancel();
        token->onCancel([&] { ++nested; });
    });
    token->cancel();
    EXPECT_EQ(nested, 1);
}
