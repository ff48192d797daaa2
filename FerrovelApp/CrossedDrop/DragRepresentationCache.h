#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "FerrovelApp/CrossedDrop/DragRepresentationKey.h"
#include "FerrovelCore/HeldBytes.h"

namespace ferrovel {

// Why a value was not cached; the cache is then exactly as it was.
class DragRepresentationCacheError : public std::exception {
public:
    enum class Kind : uint8_t { representationTooLarge, sessionValuesTooLarge };

    // The value alone is larger than the per-value limit.
    static DragRepresentationCacheError representationTooLarge(int64_t byteCount, int64_t limit);
    // Storing it would take the session's total past the per-session limit.
    static DragRepresentationCacheError sessionValuesTooLarge(DragSessionID session, int64_t newTotal,
                                                              int64_t limit);

    Kind kind() const { return kind_; }
    // representationTooLarge: the value's size; sessionValuesTooLarge: the would-be session total.
    int64_t byteCount() const { return byteCount_; }
    int64_t limit() const { return limit_; }
    // sessionValuesTooLarge only.
    DragSessionID sessionID() const { return sessionID_; }

    // The case and its payload, e.g. "representationTooLarge(8388609, 8388608)".
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const DragRepresentationCacheError& other) const {
        return kind_ == other.kind_ && byteCount_ == other.byteCount_ && limit_ == other.limit_ &&
               sessionID_ == other.sessionID_;
    }

private:
    DragRepresentationCacheError(Kind kind, DragSessionID session, int64_t byteCount, int64_t limit);
    Kind kind_;
    DragSessionID sessionID_;
    int64_t byteCount_ = 0;
    int64_t limit_ = 0;
    std::string text_;
};

// The bytes of a crossed drag's small representations, pulled ahead of the drop so that a pasteboard
// provider can answer at once. A plain map with two hard size caps, safe from any thread; values are
// shared, never copied, and stay until the cache ends with its owner.
class DragRepresentationCache {
public:
    // Largest single value, inclusive.
    static constexpr int64_t maximumValueBytes = 8388608;
    // Largest sum of one session's values, inclusive.
    static constexpr int64_t maximumSessionBytes = 33554432;

    // Empty; shared by the drag's provider registry, its pasteboard providers and its destination session.
    static std::shared_ptr<DragRepresentationCache> make() {
        return std::make_shared<DragRepresentationCache>();
    }

    // The bytes stored under the key (the same buffer that was stored), or none.
    std::optional<HeldBytes> value(const DragRepresentationKey& key) const;
    // Stores the bytes under the key, replacing what was there; throws DragRepresentationCacheError
    // and changes nothing when a limit would be broken.
    void store(HeldBytes bytes, const DragRepresentationKey& key);

private:
    struct State {
        std::unordered_map<DragRepresentationKey, HeldBytes> values;
        // Sum of the sizes of each session's values now held; a session without values has no entry.
        std::unordered_map<DragSessionID, int64_t> sessionByteCounts;
    };
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace ferrovel
