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

// The text of a file, read to its end, or as much of it as could be read; never throws. Made for
// /proc/<pid>/..., where another process can end between the open and the read (the read then
// fails with ESRCH, which a stream reading through an iterator throws as an exception).
std::string fileTextOrEmpty(const std::string& path);

}  // namespace ferrovel::testsupport
