#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// Why one more item of a crossed drop may not be staged.
class DropAdmissionRefusal : public std::exception {
public:
    enum class Kind : uint8_t { directoryPayload, notEnoughFreeSpace, tooManyConcurrentTransfers };

    explicit DropAdmissionRefusal(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // The case name, as traces write it ("notEnoughFreeSpace").
    static const char* caseName(Kind kind);
    const char* what() const noexcept override { return caseName(kind_); }
    bool operator==(const DropAdmissionRefusal& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// Decides, before any staging starts, whether one more item of a crossed drop may be staged: no folder,
// at most four at a time, and only when the receiving volume has room for it beside everything
// already being received. Safe from any thread; one per crossed drag.
class DropAdmissionController {
public:
    // Free bytes on the receiving volume now, or none when they cannot be read. Called from any thread,
    // never under the controller's lock.
    using AvailableBytes = std::function<std::optional<uint64_t>()>;

    // Held by an admitted item until its staging has ended one way or the other.
    struct Ticket {
        uint64_t id = 0;
        uint64_t declaredBytes = 0;
        bool operator==(const Ticket&) const = default;
    };

    // Tickets that may be in flight together; one more is refused.
    static constexpr size_t maximumConcurrentTickets = 4;

    // Shared by the drag's materialization coordinator and each of its materializations.
    static std::shared_ptr<DropAdmissionController> make(AvailableBytes availableBytes) {
        return std::make_shared<DropAdmissionController>(std::move(availableBytes));
    }
    explicit DropAdmissionController(AvailableBytes availableBytes);

    // A ticket for an item of that declared size; throws DropAdmissionRefusal (state unchanged) for a
    // folder, a fifth concurrent item, or too little free space. A free space that cannot be read
    // refuses nothing.
    Ticket admit(uint64_t declaredBytes, bool isDirectory);
    // Gives the ticket back; one that is no longer in flight is ignored.
    void release(const Ticket& ticket);

    // The free bytes of the volume that holds the folder (available to us, in fragment units), or none
    // when the folder cannot be opened or the volume read.
    static std::optional<uint64_t> volumeAvailableBytes(platform::FileCalls& files,
                                                        const std::filesystem::path& folder);

private:
    struct State {
        std::map<uint64_t, uint64_t> inFlight;  // ticket id to declared bytes
        uint64_t nextID = 1;
    };

    const AvailableBytes availableBytes_;
    std::mutex mutex_;
    State state_;
};

}  // namespace ferrovel
