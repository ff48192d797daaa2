#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelNet/Channels/StreamChannel.h"

namespace ferrovel {

// A throughput stream of framed records over one pinned TLS connection (bulk transfers, drive
// traffic), with an end-of-stream callback. Traits give the record type (with `Bytes encode() const`
// and `static Record decode(ByteView)` throwing on malformed input), the names and the limits, as
// StreamChannel describes; any undecodable record ends the connection. Dials use the platform's TCP
// defaults and responsive data.
template <typename Traits>
class RecordStreamChannel : public StreamChannel<Traits, RecordStreamChannel<Traits>> {
public:
    using StreamChannel<Traits, RecordStreamChannel<Traits>>::StreamChannel;
};

// The bulk stream's names and limits: 320 KiB payloads, reads of up to four of them, so a stream
// that runs ahead of its reader hands several chunks over at once; each send's end is told on the
// connection's own thread while the channel's queue is idle, so a sender whose window is full hears
// of its room with one thread hand-off (to its own queue) rather than two.
template <typename BulkRecordType>
struct BulkChannelTraits {
    using Record = BulkRecordType;
    static constexpr const char* typeName = "BulkChannel";
    static constexpr const char* recordName = "BulkRecord";
    static constexpr const char* queueLabel = "app.ferrovel.bulk";
    static constexpr uint64_t receiveLimit = 327'680;
    static constexpr size_t maxRead = 1'310'720;
    static constexpr bool releaseStorageWhenEmpty = false;
    static constexpr bool readsAhead = true;
    static constexpr bool deliversInline = true;
    // A chunk is framed in the buffer it is encoded into, not copied again.
    template <typename Record = BulkRecordType>
        requires requires(const Record& record) { record.encodeFramed(); }
    static std::optional<Bytes> encodeFramed(const Record& record) {
        return record.encodeFramed();
    }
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
    static constexpr bool readsAhead = true;
};

template <typename BulkRecordType>
using BasicBulkChannel = RecordStreamChannel<BulkChannelTraits<BulkRecordType>>;
template <typename DriveMessageType>
using BasicDriveChannel = RecordStreamChannel<DriveChannelTraits<DriveMessageType>>;

}  // namespace ferrovel
