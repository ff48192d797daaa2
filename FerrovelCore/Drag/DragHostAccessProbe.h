#pragma once
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovel {

// The one gate every host resource touch of the drag stack passes first: it journals the resource class
// and, in deny mode, refuses the touch. One instance is shared by the whole drag stack.
class DragHostAccessProbe {
public:
    enum class Mode : uint8_t { allowAndRecord, denyAndRecord };

    // The resource class a caller is about to use.
    enum class Boundary : uint8_t {
        pasteboard,
        appKitUI,
        input,
        cursor,
        network,
        filesystem,
        keychain,
        preferences,
        notifications,
        powerSession,
        clock,
        entropy,
        subprocess,
    };

    // A refused access, naming its boundary.
    class Denied : public std::exception {
    public:
        explicit Denied(Boundary boundary);
        Boundary boundary() const { return boundary_; }
        const char* what() const noexcept override { return text_.c_str(); }
        bool operator==(const Denied& other) const { return boundary_ == other.boundary_; }

    private:
        Boundary boundary_;
        std::string text_;
    };

    // Most boundaries the journal keeps; older entries slide out.
    static constexpr size_t maximumEntries = 256;

    static std::shared_ptr<DragHostAccessProbe> make(Mode mode);
    explicit DragHostAccessProbe(Mode mode) : mode_(mode) {}

    Mode mode() const { return mode_; }
    // Journals the boundary; throws Denied in denyAndRecord mode (the refusal is journalled too).
    void authorize(Boundary boundary);
    // A copy of the journal, oldest first.
    std::vector<Boundary> entries() const;

    // The boundary's text form (its case name) and the exact, case-sensitive reverse mapping.
    static std::string rawValue(Boundary boundary);
    static std::optional<Boundary> boundaryFromRaw(std::string_view raw);

private:
    const Mode mode_;
    mutable std::mutex mutex_;
    std::deque<Boundary> journal_;
};

}  // namespace ferrovel
