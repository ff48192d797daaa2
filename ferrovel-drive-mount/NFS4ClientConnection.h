#pragma once
// One TCP connection to an NFSv4 server, shared by every caller: calls are framed as ONC RPC records
// (AUTH_SYS as this user), written and answered on one I/O thread, and matched to their callers by
// transaction ID. A caller waits at most the soft time-out for its answer; a connection that breaks
// fails every call on it, and the next call connects afresh. Every connection, the first and each
// one after it, is checked before a byte is written on it (whose end it is); once a call has timed
// out, the calls that follow wait only a short grace until the server answers again.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/HeldBytes.h"
#include "ferrovel-drive-mount/DriveServerIdentity.h"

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

    struct Watch {
        // Run on the I/O thread for each new connection before it is used: held lets it be used,
        // unanswered fails the calls waiting for it with ETIMEDOUT, foreign with EPERM and ends the
        // server (below). None: every connection is used.
        std::function<DriveServerIdentity::Check(int socket, std::chrono::milliseconds wait,
                                                 std::string& why)>
            check;
        // Called once, on the I/O thread and outside the lock, when the server is gone for good: a
        // connection was foreign, or connections were refused for longer than the soft time-out.
        std::function<void(const std::string& why)> gone;
    };

    NFS4ClientConnection(Endpoint endpoint, std::chrono::milliseconds softTimeout, Watch watch = {});
    // Fails the calls still waiting and joins the I/O thread.
    ~NFS4ClientConnection();
    NFS4ClientConnection(const NFS4ClientConnection&) = delete;
    NFS4ClientConnection& operator=(const NFS4ClientConnection&) = delete;

    // Sends one COMPOUND (its encoded arguments) and returns the encoded COMPOUND result. Throws
    // std::system_error: ETIMEDOUT when no answer came within the soft time-out (or within the grace,
    // while the server has not answered since one timed out), ECONNREFUSED when the server cannot be
    // reached, EPERM when the other end is not the server (why: refusal()), EACCES when the server
    // refused this user's credentials, EPROTO for an answer that is not a valid RPC reply, EIO when
    // the connection broke or the server could not run the call.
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
    // Why the last connection was not used, once one was not.
    std::string refusal() const;

private:
    void run();
    // How long a call waits while the server has not answered since one timed out.
    std::chrono::milliseconds unresponsiveGrace() const;
    void failAll(int error);
    void wake();

    const Endpoint endpoint_;
    const std::chrono::milliseconds softTimeout_;
    const Bytes credentials_;  // the AUTH_SYS body, the same for every call
    const Watch watch_;

    mutable std::mutex lock_;
    std::condition_variable answered_;
    std::map<uint32_t, std::shared_ptr<Sent::Call>> calls_;
    std::deque<uint32_t> unsent_;
    // What is on its way to the socket, in order: records' headers and bodies, the first written up
    // to written_. Only the one writing (writing_: the I/O thread, or a caller writing its own calls
    // on an idle connection) takes from it, outside the lock; the socket is not closed while one is.
    std::deque<HeldBytes> out_;
    size_t written_ = 0;
    bool writing_ = false;
    std::condition_variable writeDone_;
    uint32_t nextTransaction_ = 1;
    int socket_ = -1;
    bool stopping_ = false;
    // A call timed out and nothing has been answered since.
    bool unresponsive_ = false;
    // When connections began to be refused, while they are; whether the server is gone for good.
    std::optional<std::chrono::steady_clock::time_point> refusedSince_;
    bool gone_ = false;
    std::string refusal_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread io_;
};

}  // namespace ferrovel::drivemount
