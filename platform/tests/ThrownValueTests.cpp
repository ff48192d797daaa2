/*
 * Checks the text given for a thrown value of unknown type. Each table row holds a lambda that
 * throws one kind of value; a helper runs it, catches whatever comes and asks for the description
 * while the exception is still being handled.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "platform/Foundation/ThrownValue.h"

using namespace ferrovel::platform;

namespace {
struct Unusual {};

// The description is taken inside the catch block, since the current exception is gone once that
// block ends. A lambda that throws nothing yields a text that matches no row.
std::string describing(const std::function<void()>& raise) {
    try {
        raise();
    } catch (...) {
        return describeCurrentException();
    }
    return "nothing thrown";
}
}  // namespace

TEST(ThrownValue, DescribesWhateverIsBeingHandled) {
    struct Case {
        const char* what;
        std::function<void()> raise;
        std::string expected;
    };
    const Case cases[] = {
        {"an error says what()", [] { throw std::runtime_error("boom"); }, "boom"},
        {"a C string is its text", [] { throw "plain text"; }, "plain text"},
        {"a null C string", [] { throw static_cast<const char*>(nullptr); }, "null text"},
        {"a std::string is its text", [] { throw std::string("owned text"); }, "owned text"},
        {"an int names its type", [] { throw 7; }, "an object of type int"},
        {"any other value names its type", [] { throw Unusual{}; }, "an object of type (anonymous namespace)::Unusual"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(describing(c.raise), c.expected);
    }
    EXPECT_STREQ(unknownThrownName, "FerrovelUnknownObjCException");
}
