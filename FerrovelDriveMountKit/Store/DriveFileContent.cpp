#include "FerrovelDriveMountKit/Store/DriveFileContent.h"

#include <algorithm>
#include <cstring>

namespace ferrovel {

DriveFileContent::DriveFileContent(const DriveFileContent& other) : size_(other.size_) {
    pieces_.reserve(other.pieces_.size());
    for (const auto& piece : other.pieces_) {
        auto copied = std::make_shared<Piece>();
        copied->bytes.assign(piece->data(), piece->data() + piece->size());
        pieces_.push_back(std::move(copied));
    }
}

DriveFileContent& DriveFileContent::operator=(const DriveFileContent& other) {
    if (this != &other)
        *this = DriveFileContent(other);
    return *this;
}

Bytes& DriveFileContent::writable(size_t index) {
    std::shared_ptr<Piece>& piece = pieces_[index];
    // Acquire pairs with the release of the last reader that let go, so its reads of the bytes are
    // over before they change. No new lend can start meanwhile: lending runs under the store's lock.
    if (piece->held.holder || piece->lent.load(std::memory_order_acquire) != 0) {
        auto fresh = std::make_shared<Piece>();
        fresh->bytes.assign(piece->data(), piece->data() + piece->size());
        piece = std::move(fresh);  // the readers keep the old piece alive until they let go
    }
    return piece->bytes;
}

void DriveFileContent::resize(uint64_t size) {
    if (size == size_)
        return;
    if (size == 0) {
        pieces_.clear();
        size_ = 0;
        return;
    }
    const size_t count = static_cast<size_t>((size + pieceBytes - 1) / pieceBytes);
    if (size < size_) {
        pieces_.resize(count);
        const uint64_t last = size - (count - 1) * pieceBytes;
        if (pieces_.back()->size() != last)
            writable(count - 1).resize(last);
        size_ = size;
        return;
    }
    // Fill the last piece, then add pieces: full ones and a last one of what is left.
    for (size_t index = pieces_.empty() ? 0 : pieces_.size() - 1; index < count; ++index) {
        if (index == pieces_.size())
            pieces_.push_back(std::make_shared<Piece>());
        const uint64_t want = index + 1 < count ? pieceBytes : size - index * pieceBytes;
        if (pieces_[index]->size() == want)
            continue;
        Bytes& bytes = writable(index);
        // Capped doubling: a file grown in small writes keeps pieces of about their size.
        if (want > bytes.capacity())
            bytes.reserve(static_cast<size_t>(std::min(pieceBytes, std::max(want, 2 * bytes.capacity()))));
        bytes.resize(static_cast<size_t>(want));
    }
    size_ = size;
}

void DriveFileContent::append(ByteView data) {
    for (size_t done = 0; done < data.size();) {
        if (pieces_.empty() || pieces_.back()->size() == pieceBytes)
            pieces_.push_back(std::make_shared<Piece>());
        Bytes& bytes = writable(pieces_.size() - 1);
        const size_t n = std::min(static_cast<size_t>(pieceBytes) - bytes.size(), data.size() - done);
        const size_t want = bytes.size() + n;
        // Capped doubling, as in resize.
        if (want > bytes.capacity())
            bytes.reserve(std::min(static_cast<size_t>(pieceBytes), std::max(want, 2 * bytes.capacity())));
        bytes.insert(bytes.end(), data.data() + done, data.data() + done + n);
        done += n;
        size_ += n;
    }
}

void DriveFileContent::write(uint64_t offset, ByteView data) {
    if (data.empty())
        return;
    // Bytes that start at the end go straight in, with no zeros written first for them to replace.
    if (offset == size_)
        return append(data);
    const uint64_t end = offset + data.size();
    if (end > size_)
        resize(end);
    uint64_t at = offset;
    size_t done = 0;
    while (done < data.size()) {
        const size_t index = static_cast<size_t>(at / pieceBytes);
        const uint64_t within = at % pieceBytes;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(pieceBytes - within, data.size() - done));
        std::memcpy(writable(index).data() + within, data.data() + done, n);
        done += n;
        at += n;
    }
}

void DriveFileContent::write(uint64_t offset, const HeldBytes& data,
                             std::vector<std::shared_ptr<const void>>& released) {
    const ByteView view = data.view;
    const uint64_t end = offset + view.size();
    // Every full piece the bytes cover is kept held, whether it replaces a piece or grows the content:
    // a file grown by large writes then costs no copy and no fresh memory of its own.
    const uint64_t firstWhole = (offset + pieceBytes - 1) / pieceBytes;
    const uint64_t endWhole = end / pieceBytes;
    if (!data.holder || firstWhole >= endWhole)
        return write(offset, view);
    write(offset, view.first(static_cast<size_t>(firstWhole * pieceBytes - offset)));
    // A gap between the end and the first whole piece reads as zeros.
    if (size_ < firstWhole * pieceBytes)
        resize(firstWhole * pieceBytes);
    for (uint64_t index = firstWhole; index < endWhole; ++index) {
        auto kept = std::make_shared<Piece>();
        kept->held = HeldBytes{data.holder, view.subspan(static_cast<size_t>(index * pieceBytes - offset),
                                                         static_cast<size_t>(pieceBytes))};
        if (index < pieces_.size()) {
            released.push_back(std::move(pieces_[index]));  // a reader still holding it keeps it
            pieces_[index] = std::move(kept);
        } else {
            pieces_.push_back(std::move(kept));
        }
        size_ = std::max(size_, (index + 1) * pieceBytes);
    }
    const uint64_t tailAt = endWhole * pieceBytes;
    write(tailAt, view.subspan(static_cast<size_t>(tailAt - offset)));
}

Bytes DriveFileContent::copy(uint64_t offset, uint64_t count) const {
    Bytes out;
    if (offset >= size_)
        return out;
    const uint64_t end = offset + std::min(count, size_ - offset);
    out.reserve(static_cast<size_t>(end - offset));
    for (uint64_t at = offset; at < end;) {
        const uint8_t* bytes = pieces_[static_cast<size_t>(at / pieceBytes)]->data();
        const uint64_t within = at % pieceBytes;
        const uint64_t n = std::min(pieceBytes - within, end - at);
        out.insert(out.end(), bytes + within, bytes + within + n);
        at += n;
    }
    return out;
}

std::vector<HeldBytes> DriveFileContent::lend(uint64_t offset, uint64_t count) const {
    std::vector<HeldBytes> parts;
    if (offset >= size_)
        return parts;
    const uint64_t end = offset + std::min(count, size_ - offset);
    for (uint64_t at = offset; at < end;) {
        const size_t index = static_cast<size_t>(at / pieceBytes);
        const uint64_t within = at % pieceBytes;
        const uint64_t n = std::min(pieceBytes - within, end - at);
        const std::shared_ptr<Piece>& piece = pieces_[index];
        piece->lent.fetch_add(1, std::memory_order_relaxed);
        // Should making the holder throw, the deleter has already run and given the lend back.
        std::shared_ptr<const void> holder(piece->data(), [piece](const void*) {
            piece->lent.fetch_sub(1, std::memory_order_release);
        });
        parts.push_back({std::move(holder), ByteView(piece->data() + within, static_cast<size_t>(n))});
        at += n;
    }
    return parts;
}

}  // namespace ferrovel
