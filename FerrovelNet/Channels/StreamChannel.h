#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "FerrovelCore/Codec/DecodeError.h"
#include "FerrovelNet/Channels/StreamChannelCore.h"

namespace ferrovel {

// The one stream channel: a pinned TLS connection carrying one record per length-prefixed frame,
// delivered in stream order on the channel's queue. It never reconnects and does not watch the
// connection's state; its owner does. What differs between the control, reliable-input, bulk and
// drive channels comes from a traits type:
//
//   Record                   with `Bytes encode() const` and `static Record decode(ByteView)`
//   typeName, recordName     "ControlChannel", "ControlMessage": log lines and teardown reasons
//   queueLabel               the label of a queue the channel makes for itself
//   receiveLimit, maxRead    the largest accepted payload, the largest read asked of the connection
//
// and may give (the defaults are a throughput stream's):
//
//   releaseStorageWhenEmpty  a fully consumed receive buffer gives its storage back (false)
//   latencySensitive         dial with no-delay and interactive voice, not responsive data (false)
//   readsAhead               ask for the next read before handing on the records of this one, so
//                            the connection decrypts while the owner works (false)
//   deliversInline           a send is written on the sending thread when nothing waits before it,
//                            and the connection tells finished sends on the thread that finished
//                            them while the channel's queue is idle, sparing the hand-offs to the
//                            network's thread and back before the next send (false)
//   receivesInline           the connection hands what it read to the channel on its own thread
//                            while the channel's queue is idle, so records are handled where they
//                            were read; for a handler that is short and never waits for the
//                            network (false)
//   sendablePayload(record)  the payload to frame, or nothing to refuse the send; a traits type that
//                            gives it makes send report whether the record went out (record.encode())
//   decodeFrame(payload, record)
//                            the record of a frame or the verdict on one that does not decode (any
//                            std::exception from Record::decode is fatal to the stream)
//   encodeFramed(record)     the whole frame, written in one buffer (frame(sendablePayload(record)))
//
// Self is the public channel type make() returns (ControlChannel, RecordStreamChannel<...>).
template <typename Traits, typename Self>
class StreamChannel {
public:
    using Record = typename Traits::Record;
    using RecordHandler = std::function<void(const Record&)>;
    // Told once that the stream ended, failed or was torn down; runs on the channel's queue. Only a
    // channel started with one reports its end.
    using ClosedHandler = std::function<void()>;

    static constexpr const char* queueLabel = Traits::queueLabel;
    static constexpr uint64_t receiveLimit = Traits::receiveLimit;
    static constexpr size_t maxRead = Traits::maxRead;
    static constexpr bool releaseStorageWhenEmpty = [] {
        if constexpr (requires { Traits::releaseStorageWhenEmpty; })
            return Traits::releaseStorageWhenEmpty;
        else
            return false;
    }();
    static constexpr bool latencySensitive = [] {
        if constexpr (requires { Traits::latencySensitive; })
            return Traits::latencySensitive;
        else
            return false;
    }();
    static constexpr bool readsAhead = [] {
        if constexpr (requires { Traits::readsAhead; })
            return Traits::readsAhead;
        else
            return false;
    }();
    static constexpr bool deliversInline = [] {
        if constexpr (requires { Traits::deliversInline; })
            return Traits::deliversInline;
        else
            return false;
    }();
    static constexpr bool receivesInline = [] {
        if constexpr (requires { Traits::receivesInline; })
            return Traits::receivesInline;
        else
            return false;
    }();
    // Whether send answers if the record was handed to the network (a bounded send can refuse).
    static constexpr bool reportsSendOutcome =
        requires(const Record& record) { Traits::sendablePayload(record); };
    using SendResult = std::conditional_t<reportsSendOutcome, bool, void>;

    // Dials itself with the pinned TLS options, off peer-to-peer and "other" interfaces, on a new
    // queue of its own; latency-sensitive channels with no-delay and interactive voice, the others
    // with the platform's TCP defaults and responsive data. The connection is not started.
    static std::shared_ptr<Self> make(platform::Network& network, const platform::NetworkEndpoint& endpoint,
                                      std::shared_ptr<platform::TlsOptions> tlsOptions,
                                      platform::DispatchQueueFactory& queues) {
        auto connection = network.makeConnection(
            endpoint, detail::StreamChannelCore::dialParameters(std::move(tlsOptions), latencySensitive));
        return make(std::move(connection), queues);
    }
    // Over a connection that is not started yet, on a new queue of its own.
    static std::shared_ptr<Self> make(std::shared_ptr<platform::Connection> accepted,
                                      platform::DispatchQueueFactory& queues) {
        return make(std::move(accepted), queues.makeQueue(queueLabel));
    }
    // Over a connection its acceptor already started on `queue`.
    static std::shared_ptr<Self> make(std::shared_ptr<platform::Connection> accepted,
                                      std::shared_ptr<platform::DispatchQueue> queue) {
        return std::shared_ptr<Self>(new Self(Token{}, std::move(accepted), std::move(queue)));
    }

    // Starts the connection on the queue and the first read. Once per channel (a second start stops
    // the process).
    void start(RecordHandler onRecord) { begin(std::move(onRecord), nullptr, true); }
    void start(RecordHandler onRecord, ClosedHandler onClosed) {
        begin(std::move(onRecord), std::move(onClosed), true);
    }
    // For a running connection: only the first read.
    void startAdopted(RecordHandler onRecord) { begin(std::move(onRecord), nullptr, false); }
    void startAdopted(RecordHandler onRecord, ClosedHandler onClosed) {
        begin(std::move(onRecord), std::move(onClosed), false);
    }

    // Nothing when closed (or, for a bounded send, when the record is refused); a bounded send
    // answers true once the frame was handed to the network (not that the peer has it).
    SendResult send(const Record& record) { return send(record, {}); }
    // The same; `then` runs once the network has processed the bytes, or at once when not sent.
    SendResult send(const Record& record, std::function<void()> then) {
        const bool sent = sendRecord(record, std::move(then));
        if constexpr (reportsSendOutcome)
            return sent;
        else
            (void)sent;
    }
    // The purpose header frame, first on every connection the session dials.
    void sendPurpose(SessionPurpose purpose, uint64_t sessionID) { core_->sendPurpose(purpose, sessionID); }
    // `then` runs once the connection has processed every record sent so far (at once when none is
    // outstanding or the channel is closed).
    void whenSent(std::function<void()> then) { core_->whenSent(std::move(then)); }
    // Closes the channel and cancels the connection. Safe to repeat and before start.
    void cancel() { core_->cancel(); }
    // Only on the channel's queue, while a record is handled: reading stops after this read's
    // records, and what the peer sends meanwhile waits in the connection until the returned call
    // (from any thread) resumes it.
    std::function<void()> pauseReading() { return core_->pauseReading(); }

    const std::shared_ptr<platform::Connection>& connection() const { return core_->connection(); }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return core_->queue(); }
    bool isClosed() const { return core_->isClosed(); }
    // Only on the channel's queue.
    const FrameReceiveBuffer& receiveBuffer() const { return core_->receiveBuffer(); }

protected:
    // Only make() builds a channel; the public types inherit this constructor.
    struct Token {
        explicit Token() = default;
    };

public:
    StreamChannel(Token, std::shared_ptr<platform::Connection> connection,
                  std::shared_ptr<platform::DispatchQueue> queue)
        : core_(std::make_shared<detail::StreamChannelCore>(config(), std::move(connection),
                                                            std::move(queue))) {}

private:
    static const detail::StreamChannelConfig& config() {
        static const detail::StreamChannelConfig value{
            Traits::typeName,        Traits::queueLabel, Traits::receiveLimit, Traits::maxRead,
            releaseStorageWhenEmpty, readsAhead,         deliversInline,
            receivesInline};
        return value;
    }

    void begin(RecordHandler onRecord, ClosedHandler onClosed, bool startConnection) {
        if constexpr (readsAhead) {
            // The pass only decodes; the records wait here until the core hands them on.
            auto decoded = std::make_shared<std::vector<Record>>();
            auto decode = [decoded](ByteView payload) {
                std::optional<Record> record;
                FrameReceiveBuffer::Verdict verdict = decodeFrame(payload, record);
                if (record)
                    decoded->push_back(std::move(*record));
                return verdict;
            };
            auto deliver = [decoded, onRecord = std::move(onRecord)] {
                std::vector<Record> records = std::move(*decoded);
                decoded->clear();
                for (const Record& record : records)
                    if (onRecord)
                        onRecord(record);
            };
            core_->start(std::move(decode), std::move(deliver), std::move(onClosed), startConnection);
        } else {
            core_->start(makeHandler(std::move(onRecord)), std::move(onClosed), startConnection);
        }
    }

    bool sendRecord(const Record& record, std::function<void()> then) {
        if (core_->isClosed()) {
            if (then)
                then();
            return false;
        }
        std::optional<Bytes> frame = encodeFramed(record);
        if (!frame) {
            if (then)
                then();
            return false;
        }
        return core_->sendFrame(std::move(*frame), std::move(then));
    }

    static std::optional<Bytes> encodeFramed(const Record& record) {
        if constexpr (requires { Traits::encodeFramed(record); }) {
            return Traits::encodeFramed(record);
        } else if constexpr (reportsSendOutcome) {
            std::optional<Bytes> payload = Traits::sendablePayload(record);
            if (!payload)
                return std::nullopt;
            return LengthPrefixCodec::frameData(*payload);
        } else {
            return LengthPrefixCodec::frameData(record.encode());
        }
    }

    static FrameReceiveBuffer::Verdict decodeFrame(ByteView payload, std::optional<Record>& record) {
        if constexpr (requires { Traits::decodeFrame(payload, record); }) {
            return Traits::decodeFrame(payload, record);
        } else {
            try {
                record.emplace(Record::decode(payload));
            } catch (const DecodeError&) {
                return FrameReceiveBuffer::Verdict::fatal(std::string("undecodable ") + Traits::recordName);
            }
            return FrameReceiveBuffer::Verdict::keepGoing();
        }
    }

    static detail::StreamChannelCore::PayloadHandler makeHandler(RecordHandler onRecord) {
        return [onRecord = std::move(onRecord)](ByteView payload) {
            std::optional<Record> record;
            FrameReceiveBuffer::Verdict verdict = decodeFrame(payload, record);
            if (record && onRecord)
                onRecord(*record);
            return verdict;
        };
    }

    std::shared_ptr<detail::StreamChannelCore> core_;
};

}  // namespace ferrovel
