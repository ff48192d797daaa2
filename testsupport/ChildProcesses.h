#pragma once
#include <sys/types.h>

#include <vector>

namespace ferrovel::testsupport {

// The processes whose parent is this one, zombies included, as /proc lists them: a test that
// starts children checks that none is left once the code under test has finished with them.
std::vector<pid_t> childProcesses();

}  // namespace ferrovel::testsupport
