#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace ferrovel::testsupport {

// What this process holds, as /proc lists it, so a test can check that the code under test leaves
// nothing behind once it has finished.

// The names of this process's threads, sorted, so that a failure can say which one was left.
std::vector<std::string> threadNames();
size_t threadCount();
// The open descriptors of this process.
size_t openDescriptorCount();

}  // namespace ferrovel::testsupport
