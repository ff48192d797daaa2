#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "FerrovelDriveLegacySpike/RPC/InFlightBudget.h"
#include "FerrovelDriveLegacySpike/RPC/RPCRecordStream.h"
#include "FerrovelDriveLegacySpike/RPC/RPCServerConfiguration.h"
#include "FerrovelDriveLegacySpike/RPC/RPCService.h"
#include "FerrovelDriveLegacySpike/RPC/RPCWorkers.h"
#include "FerrovelDriveLegacySpike/RPC/SocketHandle.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

using RPCServices = std::vector<std::shared_ptr<RPCService>>;

// Routing by program and version: the scheduling class of a call, and its reply.
RPCRequestSerialisation routedSerialisation(const RPCServices& services, const RPCRequest& request);
RPCReply routedReply(const RPCServices& services, const RPCRequest& request);
bool routedRepliesAtOnce(const RPCServices& services, const RPCRequest& request);

// Serves one accepted connection on the server's queue: reads records through one watch on the
// socket, answers calls that do not decode, admits calls through the connection's and the server's
// budgets, runs each on the workers (a call its service answers at once, and a reply to a record that
// does not decode, run on the queue while the socket takes the reply without waiting) and sends its
// reply whole, and closes when the peer goes, the stream breaks, the server stops or
// the connection is inactive past its current limit.
class RPCConnection : public std::enable_shared_from_this<RPCConnection> {
public:
    struct Environment {
        RPCServices services;
        RPCServerConfiguration configuration;
        std::shared_ptr<ServerInFlightBudget> serverBudget;
        std::shared_ptr<RPCWorkers> workers;
        std::shared_ptr<platform::DispatchQueue> queue;  // the server's; every step of this runs there
        std::shared_ptr<platform::Clock> clock;          // the uptime the queue's timers run on
        // Asked once, on the queue, before the first record is served: false closes the connection
        // without serving anything (its owner has gone or is no longer the one admitted). None: no check.
        std::function<bool()> ownerStillConnected;
    };

    // What one received record becomes.
    struct PreparedRecord {
        enum class Kind : uint8_t { immediate, call, ignore };
        Kind kind = Kind::ignore;
        RPCReply reply;      // immediate
        RPCRequest request;  // call
        RPCRequestSerialisation serialisation = RPCRequestSerialisation::concurrent();
        int64_t bytes = 0;
        bool atOnce = false;  // answered without blocking work
    };
    static PreparedRecord prepare(const RPCServices& services, HeldBytes record);

    static std::shared_ptr<RPCConnection> make(std::shared_ptr<SocketHandle> socket, Environment environment,
                                               std::function<void()> onClose);

    // On the queue. start() arms the first inactivity limit and starts reading.
    void start();
    // On the queue; idempotent. Runs the on-close action once.
    void close();
    bool isClosed() const { return closed_; }

private:
    RPCConnection(std::shared_ptr<SocketHandle> socket, Environment environment,
                  std::function<void()> onClose);
    void readNext();
    void pauseReading();
    void onReadable(bool ready);
    void processPending();
    // Runs acquire with a resume that continues with then on this queue; reading pauses while the
    // answer is not there yet.
    void resumeOnQueue(const std::function<void(BudgetResume)>& acquire, std::function<void(bool)> then);
    // Runs work on a worker, then gives the record's budgets back; false when the server is stopping.
    bool runOnWorker(std::shared_ptr<PreparedRecord> record, std::function<void()> work);
    // On the queue: sends the reply, or hands what the socket does not take now to a worker.
    void respondAtOnce(const std::shared_ptr<PreparedRecord>& record);
    void closeLater();
    void onConnectionShare(bool admitted, std::shared_ptr<PreparedRecord> record);
    void onServerSlot(bool admitted, std::shared_ptr<PreparedRecord> record);
    void respond(const PreparedRecord& record);  // on a worker
    void jobFinished();
    void endLoop();
    // The bytes the socket's watch waits for (1: every byte), with a bound on how long it waits.
    void setLowWater(size_t bytes);
    void armIdleTimer(uint64_t nanos);
    void onIdleTimer();
    void armByState();
    void noteActivity();
    void requestFinished();

    const std::shared_ptr<SocketHandle> socket_;
    const Environment env_;
    InFlightBudget budget_;
    const std::shared_ptr<ServerInFlightBudget::Ticket> ticket_;
    RPCRecordStream stream_;
    Bytes readBuffer_;  // reused by every read that is not into a record; on the queue
    size_t lowWater_ = 1;  // the bytes the socket's watch waits for; on the queue
    std::shared_ptr<platform::DispatchTimer> lowWaterTimer_;  // sets it back to 1 if it waits too long
    std::function<void()> onClose_;
    // The inactivity limit moves on every request: the timer is remade only when the limit comes
    // earlier than it fires, and otherwise waits out the rest when it fires.
    std::shared_ptr<platform::DispatchTimer> idleTimer_;
    uint64_t idleDeadline_ = 0;  // uptime
    uint64_t timerDue_ = 0;      // uptime
    std::deque<HeldBytes> pending_;
    bool closed_ = false;
    bool loopEnded_ = false;
    bool readingPaused_ = false;
    bool ownerConfirmed_ = false;
    int64_t outstanding_ = 0;
    int64_t runningJobs_ = 0;
};

}  // namespace ferrovel
