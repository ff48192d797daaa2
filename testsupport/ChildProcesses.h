#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace ferrovel::testsupport {

// The processes whose parent is this one, zombies included, as /proc lists them: a test that
// starts children checks that none is left once the code under test has finished with them.
std::vector<pid_t> childProcesses();

// The processes whose command line (its arguments joined by spaces) starts with `program` and holds
// `naming` somewhere: a program serving a path, for one, however it was started.
std::vector<pid_t> processesRunning(const std::string& program, const std::string& naming);

}  // namespace ferrovel::testsupport
