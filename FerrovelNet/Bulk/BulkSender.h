#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Bulk/BulkRecord.h"
#include "FerrovelNet/Bulk/BulkSendItem.h"
#include "FerrovelNet/Bulk/TransferSequencer.h"

namespace ferrovel {

// A failure of the bulk sender's verification entry points, in the domain "BulkSender": code 1 when
// the stream ended without an end record, code 2 when its end digest differs from the file's.
class BulkSenderError : public std::exception {
public:
    explicit BulkSenderError(int code) : code_(code) {}
    static constexpr const char* domain = "BulkSender";
    int code() const { return code_; }
    const char* what() const noexcept override;

private:
    int code_;
};

// Streams a batch of files to one peer as bulk records, and turns what a user chose into that batch.
// The class holds no state: any instance serves.
class BulkSender {
public:
    using Send = TransferSequencer::Send;
    using Progress = TransferSequencer::Progress;
    using IsCanceled = TransferSequencer::IsCanceled;

    // The sequencer's chunk size and the verification entry points' send window.
    static constexpr uint64_t debugChunkSize = TransferSequencer::chunkSize;
    static constexpr int64_t debugSendWindow = 8;

    // Sends one batch as bulk records through send, keeping at most window() records (at least one)
    // waiting for their completion; the first item resumes at offset. declaredTotalBytes counts only
    // for a batch of exactly one item. Nothing is reported per item: an item that cannot be sent ends
    // without its end record and the batch goes on. done runs exactly once, after every record's
    // completion, possibly before run returns. send must call each completion exactly once, and all
    // completions and the call to run must execute one at a time. At most 2^32 - 1 items.
    void run(std::vector<BulkSendItem> items, BulkOrigin origin, uint64_t batchID,
             std::optional<BulkPull> pull, uint64_t offset, std::function<uint64_t()> nextTransferID,
             std::optional<uint64_t> declaredTotalBytes, std::function<int64_t()> window, Send send,
             Progress progress, IsCanceled isCanceled, std::function<void()> done) const;

    // The records of the first file that enumerating url yields, streamed from offset with the given
    // transfer and batch IDs (one item, origin clipboard, no pull, window 8), each completed at once
    // and shown to onSend in order. Empty when there is no file or it cannot be streamed.
    static std::vector<BulkRecord> debugStreamRecords(const std::filesystem::path& url, uint64_t offset,
                                                      uint64_t transferID, uint64_t batchID,
                                                      const std::function<void(const BulkRecord&)>& onSend);
    // The same stream, checked against the whole file read first: throws std::system_error when that
    // read fails, BulkSenderError 1 when there is no file or the stream ends without its end record,
    // and BulkSenderError 2 when the end digest differs from the file's (it changed meanwhile).
    // batchIndex is not consulted: the start record carries index 0 of the one-item batch.
    static std::vector<BulkRecord> debugEncodeRecords(const std::filesystem::path& url, uint64_t offset,
                                                      uint64_t transferID, uint64_t batchID,
                                                      uint32_t batchIndex);
    // The same with the stream's files opened through open (for tests that change the file under it).
    static std::vector<BulkRecord> debugEncodeRecords(const std::filesystem::path& url, uint64_t offset,
                                                      uint64_t transferID, uint64_t batchID,
                                                      uint32_t batchIndex,
                                                      const TransferSequencer::Opener& open);

    // The flat, ordered list of files that one batch sends for the chosen files and folders: the
    // chosen paths in the caller's order, each folder walked depth-first with its entries in name
    // order, hidden entries included. Only regular files become items; symbolic links (never
    // followed), other kinds of entry, entries that cannot be read and names that are not valid
    // UTF-8 contribute nothing. Never fails; the result may be empty.
    static std::vector<BulkSendItem> enumerate(const std::vector<std::filesystem::path>& urls);

    // Sorts one folder listing in place by each entry's last path component: NFC forms compared by
    // Unicode scalar value (case-sensitive, digits as characters); equal names keep their order.
    static void sortedByName(std::vector<std::filesystem::path>& listing);

    // The type identifier of a file from its name's extension (the text after the last ".", unless
    // that "." begins the name); "public.data" without an extension or for an unknown one.
    static std::string uniformTypeIdentifier(const std::filesystem::path& url);
};

}  // namespace ferrovel
