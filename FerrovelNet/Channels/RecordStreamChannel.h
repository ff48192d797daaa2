#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelNet/Channels/StreamChannelCore.h"

namespace ferrovel {

// A throughput stream of framed records over one pinned TLS connection (bulk transfers, drive
// traffic), with an end-of-stream callback. Traits give the record type (with `Bytes encode() const`
// and `static Record decode(ByteView)` throwing on malformed input), the names and the limits.
// Any undecodable record ends the connection.
template <typename Traits>
class RecordStreamChannel {
public:
    using Record = typename Traits::Record;
    using RecordHandler = std::function<void(const Record&)>;
    // Told once that the stream ended, failed or was torn down; runs on the channel's queue.
    using ClosedHandler = std::function<void()>;

    static constexpr const char* queueLabel = Traits::queueLabel;
    static constexpr uint64_t receiveLimit = Traits::receiveLimit;
    static constexpr size_t maxRead = Traits::maxRead;

    // Dials itself: platform TCP defaults, responsive data, no peer-to-peer or "other" interfaces.
    static std::shared_ptr<RecordStreamChannel> make(platform::Network& network,
                                                     const platform::NetworkEndpoint& endpoint,
                                                     std::shared_ptr<platform::TlsOptions> tlsOptions,
                                                     platform::DispatchQueueFactory& queues) {
        auto connection = network.makeConnection(
            endpoint, detail::StreamChannelCore::dialParameters(std::move(tlsOptions), false));
        return make(std::move(connection), queues);
    }
    static std::shared_ptr<RecordStreamChannel> make(std::shared_ptr<platform::Connection> accepted,
                                                     platform::DispatchQueueFactory& queues) {
        return make(std::move(accepted), queues.makeQueue(queueLabel));
    }
    static std::shared_ptr<RecordStreamChannel> make(std::shared_ptr<platform::Connection> accepted,
                                                     std::shared_ptr<platform::DispatchQueue> queue) {
        return std::shared_ptr<RecordStreamChannel>(
            new RecordStreamChannel(std::move(accepted), std::move(queue)));
    }

    void start(RecordHandler onRecord, ClosedHandler onClosed) {
        core_->start(makeHandler(std::move(onRecord)), std::move(onClosed), true);
    }
    void startAdopted(RecordHandler onRecord, ClosedHandler onClosed) {
        core_->start(makeHandler(std::move(onRecord)), std::move(onClosed), false);
    }

    // No size test: a record above the peer's limit makes the peer tear the stream down.
    void send(const Record& record) { send(record, {}); }
    void send(const Record& record, std::function<void()> then) {
        if (core_->isClosed()) {
            if (then)
                then();
            return;
        }
        core_->sendPayload(record.encode(), std::move(then));
    }
    void sendPurpose(SessionPurpose purpose, uint64_t sessionID) { core_->sendPurpose(purpose, sessionID); }
    void cancel() { core_->cancel(); }

    const std::shared_ptr<platform::Connection>& connection() const { return core_->connection(); }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return core_->queue(); }
    bool isClosed() const { return core_->isClosed(); }
    // Only on the channel's queue.
    const FrameReceiveBuffer& receiveBuffer() const { return core_->receiveBuffer(); }

private:
    RecordStreamChannel(std::shared_ptr<platform::Connection> connection,
                        std::shared_ptr<platform::DispatchQueue> queue)
        : core_(std::make_shared<detail::StreamChannelCore>(config(), std::move(connection),
                                                            std::move(queue))) {}

    static const detail::StreamChannelConfig& config() {
        static const detail::StreamChannelConfig value{Traits::typeName,
                                                       Traits::queueLabel,
                                                       Traits::receiveLimit,
                                                       Traits::maxRead,
                                                       Traits::releaseStorageWhenEmpty,
                                                       true};
        return value;
    }

    static detail::StreamChannelCore::PayloadHandler makeHandler(RecordHandler onRecord) {
        return [onRecord = std::move(onRecord)](Bytes payload) {
            std::optional<Record> record;
            try {
                record.emplace(Record::decode(ByteView(payload)));
            } catch (const std::exception&) {
                return FrameReceiveBuffer::Verdict::fatal(std::string("undecodable ") + Traits::recordName);
            }
            if (onRecord)
                onRecord(*record);
            return FrameReceiveBuffer::Verdict::keepGoing();
        };
    }

    std::shared_ptr<detail::StreamChannelCore> core_;
};

// The bulk stream's names and limits: 320 KiB payloads, reads of the same size.
template <typename BulkRecordType>
struct BulkChannelTraits {
    using Record = BulkRecordType;
    static constexpr const char* typeName = "BulkChannel";
    static constexpr const char* recordName = "BulkRecord";
    static constexpr const char* queueLabel = "app.ferrovel.bulk";
    static constexpr uint64_t receiveLimit = 327'680;
    static constexpr size_t maxRead = 327'680;
    static constexpr bool releaseStorageWhenEmpty = false;
};

// The drive stream's: 16 MiB payloads, reads of up to 1,114,112 bytes, and a fully consumed buffer
// gives its storage back so a large reply does not stay allocated.
template <typename DriveMessageType>
struct DriveChannelTraits {
    using Record = DriveMessageType;
    static constexpr const char* typeName = "DriveChannel";
    static constexpr const char* recordName = "DriveMessage";
    static constexpr const char* queueLabel = "app.ferrovel.drive";
    static constexpr uint64_t receiveLimit = 16'777'216;
    static constexpr size_t maxRead = 1'114'112;
    static constexpr bool releaseStorageWhenEmpty = true;
};

template <typename BulkRecordType>
using BasicBulkChannel = RecordStreamChannel<BulkChannelTraits<BulkRecordType>>;
template <typename DriveMessageType>
using BasicDriveChannel = RecordStreamChannel<DriveChannelTraits<DriveMessageType>>;

}  // namespace ferrovel
