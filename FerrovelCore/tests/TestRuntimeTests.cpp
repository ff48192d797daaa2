#include <gtest/gtest.h>

#include <cstdlib>

#include "FerrovelCore/Support/TestRuntime.h"

using namespace ferrovel;

namespace {

// This executable is a unit-test host; it says so before any test can ask.
const bool declaredHost = TestRuntime::declareUnitTestHost();

}  // namespace

TEST(TestRuntime, TestExecutableIsAUnitTestHost) {
    EXPECT_TRUE(declaredHost);
    EXPECT_TRUE(TestRuntime::isUnitTest());
}

TEST(TestRuntime, ValueIsFixedOnceRead) {
    const bool first = TestRuntime::isUnitTest();
    ::setenv("XCTestConfigurationFilePath", "/tmp/elsewhere", 1);
    EXPECT_EQ(TestRuntime::declareUnitTestHost(), first);
    EXPECT_EQ(TestRuntime::isUnitTest(), first);
    ::unsetenv("XCTestConfigurationFilePath");
    EXPECT_EQ(TestRuntime::isUnitTest(), first);
}
