#pragma once
// One TCP connection to an NFSv4 server, shared by every caller: calls are framed as ONC RPC records
// (AUTH_SYS as this user), written and answered on one I/O thread, and matched to their callers by
// transaction ID. A caller waits at most the soft time-out for its answer; a connection that breaks
// fails every call on it, and the next call connects afresh.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/HeldBytes.h"

namespace ferrovel::drivemount {

class NFS4ClientConnection {
public:
    struct Endpoint {
        std::string address;  // an IPv4 address in dotted form
        uint16_t port = 0;
    };

    // COMPOUNDs sent together, until their answers are collected; their soft time-out runs from the
    // moment they were sent. Dropped uncollected, their answers are dropped as they come.
    class Sent {
    public:
        Sent() = default;
        Sent(Sent&& other) noexcept;
        Sent& operator=(Sent&& other) noexcept;
        ~Sent();

    private:
        friend class NFS4ClientConnection;
        struct Call;
        void forget();
        NFS4ClientConnection* connection_ = nullptr;
        std::vector<std::pair<uint32_t, std::shared_ptr<Call>>> calls_;
        std::chrono::steady_clock::time_point deadline_;
    };

    NFS4ClientConnection(Endpoint endpoint, std::chrono::milliseconds softTimeout);
    // Fails the calls still waiting and joins the I/O thread.
    ~NFS4ClientConnection();
    NFS4ClientConnection(const NFS4ClientConnection&) = delete;
    NFS4ClientConnection& operator=(const NFS4ClientConnection&) = delete;

    // Sends one COMPOUND (its encoded arguments) and returns the encoded COMPOUND result. Throws
    // std::system_error: ETIMEDOUT when no answer came within the soft time-out, ECONNREFUSED when the
    // server cannot be reached, EIO when the connection broke or the server refused the call.
    HeldBytes compound(Bytes arguments);
    // Sends the COMPOUNDs together and waits for every answer, in the same order; throws as compound()
    // does for the first that failed.
    std::vector<HeldBytes> compounds(std::vector<Bytes> arguments);
    // A COMPOUND's arguments as pieces that go out one after another as they are (a WRITE's data
    // need not be copied into its call).
    using Pieces = std::vector<HeldBytes>;
    // The two halves of compounds(), for a caller that goes on while the server works: send returns at
    // once; collect waits for the answers (what is left of the time-out) and throws as compounds() does.
    Sent send(std::vector<Pieces> calls);
    std::vector<HeldBytes> collect(Sent& sent);
    // Whether every answer of what was sent is in (or has failed): collect would not wait.
    bool answered(const Sent& sent) const;

private:
    void run();
    void failAll(int error);
    void wake();

    const Endpoint endpoint_;
    const std::chrono::milliseconds softTimeout_;
    const Bytes credentials_;  // the AUTH_SYS body, the same for every call

    mutable std::mutex lock_;
    std::condition_variable answered_;
    std::map<uint32_t, std::shared_ptr<Sent::Call>> calls_;
    std::deque<uint32_t> unsent_;
    uint32_t nextTransaction_ = 1;
    int socket_ = -1;
    bool stopping_ = false;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread io_;
};

}  // namespace ferrovel::drivemount
