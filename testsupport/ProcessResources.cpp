/*
 * Reads process and socket state from /proc as text or folder listings, afresh on every call and
 * with nothing cached. Threads and descriptors come from walking folders, while memory and TCP
 * figures are parsed from text that fileTextOrEmpty reads. The walks of this process's own folders
 * throw on failure; the reads that go through fileTextOrEmpty yield empty text instead.
 */
#include "testsupport/ProcessResources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ferrovel::testsupport {

namespace {

size_t entryCount(const char* folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

}  // namespace

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        // A thread that ends after being listed leaves this stream unopened, and its name is then
        // recorded as empty.
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

size_t threadCount() {
    return entryCount("/proc/self/task");
}

size_t openDescriptorCount() {
    // The walk's own descriptor on the folder is listed too, so compare two readings rather than
    // expect an exact number.
    return entryCount("/proc/self/fd");
}

std::vector<int> openDescriptorsOf(int pid) {
    std::vector<int> descriptors;
    std::error_code error;
    // The error_code forms keep a process that ends mid-walk from throwing; the numbers gathered
    // so far are returned. A folder that cannot be opened gives an empty list.
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && entry != end; entry.increment(error))
        descriptors.push_back(std::stoi(entry->path().filename().string()));
    std::sort(descriptors.begin(), descriptors.end());
    return descriptors;
}

std::string fileTextOrEmpty(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal may interrupt a read before any data arrives, which is not the end of the file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

MemorySize memorySize() {
    std::istringstream statm(fileTextOrEmpty("/proc/self/statm"));
    uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    statm >> size >> resident >> shared >> text >> lib >> data;
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // statm counts pages: 250 pages of 4096 bytes give 1024000. Unreadable text leaves both
    // figures zero.
    return {data * page, resident * page};
}

std::vector<TcpSocketRow> ipv4TcpSockets() {
    std::istringstream table(fileTextOrEmpty("/proc/net/tcp"));
    std::vector<TcpSocketRow> rows;
    std::string line;
    std::getline(table, line);  // the heading
    // Ports are hexadecimal after the colon: "0100007F:1F90" gives 8080.
    auto portOf = [](const std::string& address) {
        const auto colon = address.find(':');
        return colon == std::string::npos
                   ? uint16_t{0}
                   : static_cast<uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
    };
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues))
            continue;
        const auto colon = queues.find(':');
        if (colon == std::string::npos)
            continue;
        // The queue field is sent:received in hexadecimal, so "00000010:00000000" means 16 bytes
        // unacknowledged and none unread.
        rows.push_back({portOf(local), portOf(remote), static_cast<int>(std::stoul(state, nullptr, 16)),
                        std::stoull(queues.substr(0, colon), nullptr, 16),
                        std::stoull(queues.substr(colon + 1), nullptr, 16)});
    }
    return rows;
}

}  // namespace ferrovel::testsupport
