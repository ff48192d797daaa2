/*
 * Runs file batches through TransferSequencer and offers checked, synchronous streams of a single
 * file. run hands its arguments to the sequencer and keeps nothing itself. The debug entry points
 * enumerate a path, take the first file found and pass it to streamOne, which collects the records
 * while completing each one inside send. debugEncodeRecords also hashes the file beforehand and
 * compares that digest with the one in the end record.
 */
#include "FerrovelNet/Bulk/BulkSender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ferrovel {

const char* BulkSenderError::what() const noexcept {
    // A code without a case leaves the switch and gets the general text below, so the result is a
    // valid string for any int.
    switch (code_) {
        case 1:
            return "BulkSender error 1: the stream ended without an end record";
        case 2:
            return "BulkSender error 2: the stream's end digest differs from the file's";
    }
    return "BulkSender error";
}

void BulkSender::run(std::vector<BulkSendItem> items, BulkOrigin origin, uint64_t batchID,
                     std::optional<BulkPull> pull, uint64_t offset, std::function<uint64_t()> nextTransferID,
                     std::optional<uint64_t> declaredTotalBytes, std::function<int64_t()> window, Send send,
                     Progress progress, IsCanceled isCanceled, std::function<void()> done) const {
    // The values are matched to the configuration by position, so their order must follow its
    // declaration. The last one, nullptr, takes the place of the opener that streamOne can set.
    TransferSequencer::Configuration configuration{std::move(items),
                                                   origin,
                                                   batchID,
                                                   pull,
                                                   offset,
                                                   std::move(nextTransferID),
                                                   declaredTotalBytes,
                                                   std::move(window),
                                                   std::move(send),
                                                   std::move(progress),
                                                   std::move(isCanceled),
                                                   nullptr};
    TransferSequencer::start(std::move(configuration), std::move(done));
}

namespace {

// Runs one item through a sequencer whose send completes every record at once.
std::vector<BulkRecord> streamOne(const BulkSendItem& item, uint64_t offset, uint64_t transferID,
                                  uint64_t batchID, const std::function<void(const BulkRecord&)>& onSend,
                                  const TransferSequencer::Opener& open = nullptr) {
    // The callbacks set below refer to these locals and to onSend. That holds only because the
    // sequencer finishes before this function returns, which the check after start enforces.
    std::vector<BulkRecord> records;
    bool finished = false;
    TransferSequencer::Configuration configuration;
    configuration.items = {item};
    configuration.origin = BulkOrigin::clipboard;
    configuration.batchID = batchID;
    configuration.startOffset = offset;
    // The same ID comes back on each call, which suits a batch of one item.
    configuration.nextTransferID = [transferID] { return transferID; };
    configuration.window = [] { return BulkSender::debugSendWindow; };
    configuration.send = [&records, &onSend](BulkRecord record, std::function<void()> completion) {
        // The record is stored before onSend sees it and before its completion runs, since the
        // completion may let the sequencer send the next one. This keeps the vector in sending
        // order.
        records.push_back(std::move(record));
        if (onSend)
            onSend(records.back());
        completion();
    };
    configuration.progress = [](uint64_t, uint64_t, uint64_t, uint64_t) {};
    configuration.isCanceled = [](uint64_t, uint64_t) { return false; };
    configuration.openForReading = open;
    TransferSequencer::start(std::move(configuration), [&finished] { finished = true; });
    if (!finished)
        throw std::logic_error("a sequencer whose records complete at once must finish inside its start");
    return records;
}

// Reads from the start to end of file, whatever offset the stream will use. O_NONBLOCK keeps the
// open from waiting for a writer if the path names a FIFO.
Bytes readWholeFile(const std::filesystem::path& url) {
    int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + url.string());
    Bytes bytes;
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read before any byte came is no failure, so the read is
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // errno is saved first because close may overwrite it, and the exception must carry
            // the error of the read.
            int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read " + url.string());
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::vector<BulkRecord> BulkSender::debugStreamRecords(const std::filesystem::path& url, uint64_t offset,
                                                       uint64_t transferID, uint64_t batchID,
                                                       const std::function<void(const BulkRecord&)>& onSend) {
    // A folder as url gives its first file in walk order; the other items are ignored.
    auto items = enumerate({url});
    if (items.empty())
        return {};
    return streamOne(items.front(), offset, transferID, batchID, onSend);
}

std::vector<BulkRecord> BulkSender::debugEncodeRecords(const std::filesystem::path& url, uint64_t offset,
                                                       uint64_t transferID, uint64_t batchID,
                                                       uint32_t batchIndex) {
    return debugEncodeRecords(url, offset, transferID, batchID, batchIndex, nullptr);
}

std::vector<BulkRecord> BulkSender::debugEncodeRecords(const std::filesystem::path& url, uint64_t offset,
                                                       uint64_t transferID, uint64_t batchID, uint32_t,
                                                       const TransferSequencer::Opener& open) {
    auto items = enumerate({url});
    if (items.empty())
        throw BulkSenderError(1);
    // The file is read before streaming starts, so a change made while the stream runs shows up as
    // a digest difference.
    const Bytes whole = readWholeFile(url);
    const auto digest = platform::SHA256::hash(whole);
    auto records = streamOne(items.front(), offset, transferID, batchID, nullptr, open);
    // The end record has to be the last one. A stream that stopped early has some other record
    // there, or none at all.
    if (records.empty() || !records.back().as<BulkEnd>())
        throw BulkSenderError(1);
    // A different digest means the file changed after it was read: report it rather than patch the
    // stream into a success that describes other bytes than it carries.
    if (records.back().as<BulkEnd>()->sha256 != Bytes(digest.begin(), digest.end()))
        throw BulkSenderError(2);
    return records;
}

}  // namespace ferrovel
