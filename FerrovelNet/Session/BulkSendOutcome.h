#pragma once
// How outbound bulk batches end, as the session reports them to its manager.
#include <cstdint>
#include <string>
#include <variant>

#include "FerrovelCore/Wire/PeerOperationKey.h"

namespace ferrovel {

// A batch that started: its key (peer and batch ID), how many files and how many bytes.
struct BulkSendHandle {
    PeerOperationKey key;
    int64_t fileCount = 0;
    uint64_t bytesTotal = 0;
    bool operator==(const BulkSendHandle&) const = default;
};

// The end of an outbound batch: failed with a reason, sent, or canceled.
struct BulkSendTerminal {
    enum class Kind : uint8_t { failed, sent, canceled };
    Kind kind = Kind::sent;
    std::string reason;  // failed only
    bool operator==(const BulkSendTerminal&) const = default;

    static BulkSendTerminal failed(std::string reason) { return {Kind::failed, std::move(reason)}; }
    static BulkSendTerminal sent() { return {Kind::sent, {}}; }
    static BulkSendTerminal canceled() { return {Kind::canceled, {}}; }
};

// Why a native drag representation upload did not succeed.
enum class NativeDragBulkSendFailure : uint8_t {
    noSession,
    noBulkChannel,
    peerNotCapable,
    unreadableSource,
    digestMismatch,
    canceled,
};

}  // namespace ferrovel
