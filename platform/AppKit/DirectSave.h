#pragma once
// The drag source's side of the XDND Direct Save exchange: the source names the dragged file in the
// "XdndDirectSave0" property of its drag window (the window that holds the drag selection) and offers
// the "XdndDirectSave0" target; a drop target that takes the offer writes the URI of where the file
// is to go over the name and asks the drag selection for that target, whose answer is one byte: 'S'
// (saved), 'F' (failed, the target may fetch the bytes as application/octet-stream) or 'E' (failed,
// the source has told the user).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace ferrovel::platform {

namespace DirectSaveType {
// The property, the selection target and the format it is offered under.
inline constexpr const char* name = "XdndDirectSave0";
inline constexpr char saved = 'S';
inline constexpr char failed = 'F';
inline constexpr char error = 'E';
}  // namespace DirectSaveType

// The property of the drag window that carries the exchange. GUI thread.
class DirectSaveSource {
public:
    virtual ~DirectSaveSource() = default;
    // Writes the file name on the window that holds the drag selection now, which must be one of this
    // process. Returns the ticket of this drag's exchange, or none when no window of ours holds it.
    virtual std::optional<uint64_t> nameFile(const std::string& filename) = 0;
    // What the property of the ticket's window holds now: the name as it was written, or what the
    // drop target put in its place. None for a ticket that is not the latest, a property gone, or one
    // that is not 8-bit text or is longer than `maximumBytes`.
    virtual std::optional<std::string> read(uint64_t ticket) = 0;
    // Removes the property, unless a later drag has named its own file since.
    virtual void withdraw(uint64_t ticket) = 0;

    static constexpr size_t maximumBytes = 65536;
};

// The property on Qt's connection to the X server: the drag window is the owner of XdndSelection,
// which Qt sets as the drag starts (and before it reads the drag's formats). One for the process:
// every drag of the process has the same drag window, and a drag's data may go only after the next
// drag began.
class XcbDirectSaveSource final : public DirectSaveSource {
public:
    std::optional<uint64_t> nameFile(const std::string& filename) override;
    std::optional<std::string> read(uint64_t ticket) override;
    void withdraw(uint64_t ticket) override;

private:
    uint64_t latest_ = 0;
    uint32_t window_ = 0;
};

// The property in memory, for tests: `dragWindow` says whether a drag of ours holds the selection,
// and `targetWrites` stands in for the drop target. Any thread.
class InMemoryDirectSaveSource final : public DirectSaveSource {
public:
    std::optional<uint64_t> nameFile(const std::string& filename) override;
    std::optional<std::string> read(uint64_t ticket) override;
    void withdraw(uint64_t ticket) override;

    // Whether a window of ours holds the drag selection (true at first).
    void setDragWindow(bool held);
    // The drop target writes the property (a URI, or anything else).
    void targetWrites(std::string value);
    // The property now; none while it is absent.
    std::optional<std::string> property() const;

private:
    mutable std::mutex lock_;
    bool held_ = true;
    uint64_t latest_ = 0;
    std::optional<std::string> property_;
};

}  // namespace ferrovel::platform
