#pragma once

namespace ferrovel {

// Whether this process is a unit-test host, so components can skip work that touches real system
// services (the user's defaults, for one). There is no test host to detect here: each test
// executable declares itself before its tests run.
struct TestRuntime {
    // Fixed on the first call and constant for the life of the process; later declarations and
    // environment changes do not move it.
    static bool isUnitTest();
    // Marks the process as a unit-test host and fixes the value, unless an earlier isUnitTest call
    // already did; returns the value. Test executables call it from a static initialiser.
    static bool declareUnitTestHost();
};

}  // namespace ferrovel
