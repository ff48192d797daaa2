#pragma once
// A file's bytes, kept in pieces of a fixed size so that a reader can be lent pieces to hold after
// the store's lock is released (a reply on its way to a socket) instead of a copy. A lent piece
// never changes: a write, truncation or growth that touches it changes a fresh copy of it, and the
// reader keeps the bytes it was lent. Only the piece touched is copied, so a large file read and
// written at once does not copy the whole file on every write.
// A write handed bytes that are held (a received call's buffer) that cover whole pieces, overwriting or
// growing the content, keeps them as those pieces, held, instead of copying them; such a piece is
// copied only once something writes into part of it.
//
// Not thread-safe by itself: the store calls it under its own lock. Lent pieces may be released on
// any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/HeldBytes.h"

namespace ferrovel {

class DriveFileContent {
public:
    static constexpr uint64_t pieceBytes = 1'048'576;

    DriveFileContent() = default;
    // Pieces are never shared between two files: a copy copies the bytes.
    DriveFileContent(const DriveFileContent& other);
    DriveFileContent& operator=(const DriveFileContent& other);
    DriveFileContent(DriveFileContent&&) noexcept = default;
    DriveFileContent& operator=(DriveFileContent&&) noexcept = default;

    uint64_t size() const { return size_; }
    // Zero-fills what it adds.
    void resize(uint64_t size);
    // Grows the content first when the bytes reach past its end.
    void write(uint64_t offset, ByteView data);
    // The same, keeping the held bytes as the full pieces they cover whole. The pieces this
    // replaces go to `released`, for the caller to let go of once it has left its lock.
    void write(uint64_t offset, const HeldBytes& data, std::vector<std::shared_ptr<const void>>& released);
    // The bytes of [offset, offset + count) that exist, copied.
    Bytes copy(uint64_t offset, uint64_t count) const;
    // The same bytes as views of the pieces, one per piece touched; each stays as it is while held.
    std::vector<HeldBytes> lend(uint64_t offset, uint64_t count) const;

private:
    struct Piece {
        Bytes bytes;      // the piece's own bytes, unless it is held
        HeldBytes held;   // bytes kept as they were written, never changed while here
        std::atomic<int64_t> lent{0};
        const uint8_t* data() const { return held.holder ? held.view.data() : bytes.data(); }
        size_t size() const { return held.holder ? held.view.size() : bytes.size(); }
    };
    // The piece's own bytes, made private first when a reader holds it or the bytes are held.
    Bytes& writable(size_t index);
    // Adds the bytes at the end.
    void append(ByteView data);

    std::vector<std::shared_ptr<Piece>> pieces_;  // every piece is full but the last
    uint64_t size_ = 0;
};

}  // namespace ferrovel
