#pragma once
#include <cstddef>
#include <cstdint>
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
// The descriptor numbers another process (or this one) holds open, sorted; empty once it is gone.
std::vector<int> openDescriptorsOf(int pid);

// The text of a file, read to its end, or as much of it as could be read; never throws. Made for
// /proc/<pid>/..., where another process can end between the open and the read (the read then
// fails with ESRCH, which a stream reading through an iterator throws as an exception).
std::string fileTextOrEmpty(const std::string& path);

// This process's data size (its heap and private mappings, VmData) and resident size, in bytes.
struct MemorySize {
    uint64_t data = 0;
    uint64_t resident = 0;
};
MemorySize memorySize();

// One IPv4 TCP socket of this host as /proc/net/tcp lists it: its ports, its state (1 established)
// and the bytes in its queues (sent and not yet acknowledged; arrived and not yet read).
struct TcpSocketRow {
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    int state = 0;
    uint64_t sendQueue = 0;
    uint64_t receiveQueue = 0;
};
std::vector<TcpSocketRow> ipv4TcpSockets();

}  // namespace ferrovel::testsupport
