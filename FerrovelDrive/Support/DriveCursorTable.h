#pragma once
// The resumable positions of paged directory listings, under cursor numbers handed to the reader.
// Bounded: beyond `limit` cursors the least recently used one is forgotten, so a reader that abandons
// listings cannot make its store grow. A forgotten cursor simply stops being found.
//
// A plain value with no lock: its owner keeps it inside its own guarded state.

#include <algorithm>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace ferrovel {

template <typename Position>
class DriveCursorTable {
public:
    explicit DriveCursorTable(int64_t limit) : limit_(limit) {}
    // A table whose search for the next number starts at `next` rather than 1.
    DriveCursorTable(int64_t limit, uint64_t next) : limit_(limit), next_(next) {}

    // Stores the position under a number not in use (never 0), marks it most recently used and
    // forgets the least recently used cursors beyond the limit. Returns the number.
    uint64_t insert(Position position) {
        uint64_t candidate = next_;
        for (uint64_t i = 0;; ++i) {
            candidate = next_ + i;  // unsigned: wraps past 2^64-1
            if (candidate == 0)
                continue;
            // Past `limit` + 1 candidates, a number in use is taken over rather than searched on.
            if (positions_.contains(candidate) && limit_ >= 0 && i <= static_cast<uint64_t>(limit_))
                continue;
            break;
        }
        next_ = candidate + 1;
        positions_.insert_or_assign(candidate, std::move(position));
        touch(candidate);
        while (static_cast<int64_t>(positions_.size()) > limit_ && !recency_.empty()) {
            const uint64_t oldest = recency_.front();
            recency_.pop_front();
            positions_.erase(oldest);
        }
        return candidate;
    }

    // The number of a position already stored (marked most recently used), or a new one as `insert`
    // gives. A position listed again keeps its number, so a reader holding it still finds it however
    // often the folder is listed, and one folder costs the table one cursor per position in it.
    uint64_t numberFor(Position position) {
        for (const auto& [number, stored] : positions_)
            if (stored == position) {
                touch(number);
                return number;
            }
        return insert(std::move(position));
    }

    // Marks the cursor most recently used; owners call it after every successful lookup.
    void touch(uint64_t cursor) {
        const auto found = std::find(recency_.begin(), recency_.end(), cursor);
        if (found != recency_.end())
            recency_.erase(found);
        recency_.push_back(cursor);
    }

    // Forgets the position under the cursor; nothing for no cursor or an unknown one.
    void remove(std::optional<uint64_t> cursor) {
        if (!cursor || positions_.erase(*cursor) == 0)
            return;
        const auto found = std::find(recency_.begin(), recency_.end(), *cursor);
        if (found != recency_.end())
            recency_.erase(found);
    }

    // The position under the cursor; null when it is unknown or was forgotten.
    const Position* lookup(uint64_t cursor) const {
        const auto found = positions_.find(cursor);
        return found == positions_.end() ? nullptr : &found->second;
    }
    Position* lookup(uint64_t cursor) {
        const auto found = positions_.find(cursor);
        return found == positions_.end() ? nullptr : &found->second;
    }

    // Forgets every cursor; numbers handed out afterwards go on from where they stopped.
    void removeAll() {
        positions_.clear();
        recency_.clear();
    }

    int64_t limit() const { return limit_; }
    size_t count() const { return positions_.size(); }

private:
    int64_t limit_;
    std::unordered_map<uint64_t, Position> positions_;
    std::list<uint64_t> recency_;  // least recently used first
    uint64_t next_ = 1;
};

}  // namespace ferrovel
