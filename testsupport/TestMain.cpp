// The entry point of every test program. Each CTest test runs one suite (cmake/DiscoverSuites.cmake);
// a run in which every selected test skipped (no Xvfb, say) exits with 77 so that CTest reports it as
// skipped instead of passed.
#include <gmock/gmock.h>

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (failed == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0)
        return 77;
    return failed;
}
