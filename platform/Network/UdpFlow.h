#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/NetworkTypes.h"

namespace ferrovel::platform {

// One UDP flow between this Mac and one remote address: either dialed toward an endpoint (a
// connected socket of its own) or handed out by a UdpListener for one remote address that sent to
// it (sharing the listener's socket). Datagrams are delivered whole.
//
// A dialed flow goes setup -> preparing -> ready once its socket is connected (or waiting(error)
// when the route is missing), an inbound flow is ready as soon as it starts; cancel() gives
// cancelled. All callbacks run on the queue given to start(), but for receiveEachDatagram's handler.
// Sends before ready are carried out once ready; a send's completion carries the kernel's error (see
// classifySendError), and a failed send does not change the flow's state.
class UdpFlow {
public:
    using StateHandler = std::function<void(const NetworkState&)>;
    // One datagram (possibly empty), or the error that ended reading.
    using ReceiveCompletion = std::function<void(std::vector<uint8_t> datagram, std::error_code error)>;
    using SendCompletion = std::function<void(std::error_code error)>;
    // One datagram, valid only while the handler runs.
    using DatagramHandler = std::function<void(std::span<const uint8_t> datagram)>;

    virtual ~UdpFlow() = default;
    // The endpoint it was dialed toward; for an inbound flow the remote address.
    virtual const NetworkEndpoint& endpoint() const = 0;
    virtual std::optional<NetworkEndpoint> remoteEndpoint() const = 0;
    virtual std::optional<NetworkEndpoint> localEndpoint() const = 0;

    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    virtual NetworkState state() const = 0;
    // Once per flow.
    virtual void start(std::shared_ptr<DispatchQueue> queue) = 0;
    virtual std::shared_ptr<DispatchQueue> queue() const = 0;
    // Asks for the next datagram. One receive is served at a time; datagrams that arrive while none
    // is asked for wait in a bounded backlog (the oldest are dropped beyond it, as a socket would).
    virtual void receiveMessage(ReceiveCompletion completion) = 0;
    // Reads on, without being asked again, and hands every datagram to `handler` on the thread that
    // read it, at once: not on the flow's queue, one datagram at a time, in the order they came, those
    // that waited before this call first. The handler runs with no lock of the flow held and must not
    // block; it is let go of when the flow ends, so it holds nothing that must not end on a network
    // thread. Once per flow, in place of receiveMessage.
    virtual void receiveEachDatagram(DatagramHandler handler) = 0;
    // Sends one datagram; `completion` may be empty. Any thread; never blocks.
    virtual void send(std::vector<uint8_t> datagram, SendCompletion completion) = 0;
    // As send, but `onFailure` (which may be empty) runs only for a send that failed: a datagram that
    // went out costs the flow's queue nothing.
    virtual void sendReportingFailure(std::vector<uint8_t> datagram, SendCompletion onFailure) = 0;
    // Ends the flow; pending receives complete with ECANCELED, later sends are dropped with
    // ECANCELED. For an inbound flow the listener's socket stays open and a later datagram from the
    // same address makes a new flow. Safe to repeat.
    virtual void cancel() = 0;
    // Tells an inbound flow that its sender proved itself (a datagram from it authenticated). A
    // listener short of room lets unproven flows and their waiting datagrams go first. Nothing for a
    // dialed flow. Any thread.
    virtual void markProven() {}
};

// One bound UDP socket. Datagrams are demultiplexed by the remote address (address and port): the
// first datagram from a new remote address makes a new inbound flow, handed to the new-flow handler
// unstarted, and that datagram and later ones from the same address are delivered on it.
// Since a sender's address proves nothing, a listener keeps a bounded number of inbound flows and a
// bounded number of waiting bytes across them; beyond either it lets the oldest unproven flow go
// (it fails with ENOBUFS) or drops the oldest waiting datagrams of unproven flows first.
// States: setup -> ready -> failed(error) or cancelled.
class UdpListener {
public:
    using NewFlowHandler = std::function<void(std::shared_ptr<UdpFlow>)>;
    using StateHandler = std::function<void(const ListenerState&)>;

    virtual ~UdpListener() = default;
    virtual void setNewFlowHandler(NewFlowHandler handler) = 0;
    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    virtual ListenerState state() const = 0;
    // Handlers run on `queue`. Once per listener.
    virtual void start(std::shared_ptr<DispatchQueue> queue) = 0;
    // The bound port (the listener binds when it is made).
    virtual std::optional<uint16_t> port() const = 0;
    // Closes the socket and cancels every inbound flow. Safe to repeat.
    virtual void cancel() = 0;
};

}  // namespace ferrovel::platform
