#include "FerrovelCore/Support/TestRuntime.h"

#include <atomic>

namespace ferrovel {

namespace {

std::atomic<bool> declared{false};

}  // namespace

bool TestRuntime::isUnitTest() {
    // Initialised exactly once, thread-safely; read without a lock afterwards.
    static const bool value = declared.load();
    return value;
}

bool TestRuntime::declareUnitTestHost() {
    declared.store(true);
    return isUnitTest();
}

}  // namespace ferrovel
