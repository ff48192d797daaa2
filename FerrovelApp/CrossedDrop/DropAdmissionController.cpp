/*
 * Admits or refuses items of a drop by counting tickets and adding up the bytes they declared.
 * admit reads the free space before locking, then checks the cap and the sum and adds the ticket
 * under one hold of mutex_, so two callers cannot both take the last place. Each ticket counts in
 * full until release erases it, so an admitted item must give its ticket back however its staging
 * ends.
 */
#include "FerrovelApp/CrossedDrop/DropAdmissionController.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <limits>
#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

constexpr const char* admissionTraceCategory = "drag-proxy";

// a + b, or none when the sum does not fit 64 bits.
std::optional<uint64_t> checkedSum(uint64_t a, uint64_t b) {
    // Compares by subtraction, which cannot wrap, whereas a + b could wrap to a small number and
    // pass as fitting.
    if (b > std::numeric_limits<uint64_t>::max() - a)
        return std::nullopt;
    return a + b;
}

}  // namespace

const char* DropAdmissionRefusal::caseName(Kind kind) {
    switch (kind) {
        case Kind::directoryPayload:
            return "directoryPayload";
        case Kind::notEnoughFreeSpace:
            return "notEnoughFreeSpace";
        case Kind::tooManyConcurrentTransfers:
            return "tooManyConcurrentTransfers";
    }
    // Reached only by a value outside the enumerators; what() still gets a valid string.
    return "dropAdmissionRefusal";
}

DropAdmissionController::DropAdmissionController(AvailableBytes availableBytes)
    : availableBytes_(std::move(availableBytes)) {}

DropAdmissionController::Ticket DropAdmissionController::admit(uint64_t declaredBytes, bool isDirectory) {
    if (isDirectory)
        throw DropAdmissionRefusal(DropAdmissionRefusal::Kind::directoryPayload);
    // No callback and a failed reading both count as unknown space: the space check is then
    // skipped, but the cap still holds.
    const std::optional<uint64_t> reading = availableBytes_ ? availableBytes_() : std::nullopt;
    const bool spaceKnown = reading.has_value();
    const uint64_t available = reading.value_or(0);

    std::string refusedTrace;
    DropAdmissionRefusal::Kind refusal{};
    {
        std::lock_guard lock(mutex_);
        if (state_.inFlight.size() >= maximumConcurrentTickets) {
            refusal = DropAdmissionRefusal::Kind::tooManyConcurrentTransfers;
            refusedTrace = "drop admission refused — " + std::to_string(state_.inFlight.size()) +
                           " transfers already in flight, cap is " + std::to_string(maximumConcurrentTickets);
        } else if (spaceKnown) {
            // The in-flight sum can itself overflow when earlier admissions had no reading to check.
            std::optional<uint64_t> inFlight = 0;
            // Once the sum overflows it stays none for the remaining tickets, and the total below
            // is then none as well, which refuses the item.
            for (const auto& [id, bytes] : state_.inFlight)
                inFlight = inFlight ? checkedSum(*inFlight, bytes) : std::nullopt;
            const std::optional<uint64_t> total =
                inFlight ? checkedSum(*inFlight, declaredBytes) : std::nullopt;
            // An exact fit is admitted. With 100 B available and 60 B in flight, 40 B more gives
            // 100 and passes, while 50 B gives 110 and is refused.
            if (!total || available < *total) {
                refusal = DropAdmissionRefusal::Kind::notEnoughFreeSpace;
                const uint64_t shownInFlight = inFlight.value_or(std::numeric_limits<uint64_t>::max());
                refusedTrace = "drop admission refused — " + std::to_string(declaredBytes) + " B declared, " +
                               std::to_string(shownInFlight) + " B already in flight, " +
                               std::to_string(available) + " B available";
            }
        }
        // An empty trace text means that no check refused, as both refusals fill it.
        if (refusedTrace.empty()) {
            const Ticket ticket{state_.nextID++, declaredBytes};
            state_.inFlight.emplace(ticket.id, ticket.declaredBytes);
            return ticket;
        }
    }
    // Tracing and throwing happen after the lock is released, with nothing added to the state.
    DebugTrace::log(admissionTraceCategory, [&] { return std::move(refusedTrace); });
    throw DropAdmissionRefusal(refusal);
}

void DropAdmissionController::release(const Ticket& ticket) {
    std::lock_guard lock(mutex_);
    // IDs start at 1, so a default-made ticket with id 0 matches nothing here.
    state_.inFlight.erase(ticket.id);
}

std::optional<uint64_t> DropAdmissionController::volumeAvailableBytes(platform::FileCalls& files,
                                                                      const std::filesystem::path& folder) {
    const int fd = files.openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    struct statvfs info {};
    // The result is kept so that the descriptor is closed on both paths.
    const bool read = files.fstatvfs(fd, &info) == 0;
    files.close(fd);
    if (!read)
        return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. The zero test below protects the division.
    const auto blocks = static_cast<uint64_t>(info.f_bavail);
    const auto fragment = static_cast<uint64_t>(info.f_frsize);
    // A volume larger than 2^64 bytes still has more room than any drop can declare.
    if (fragment != 0 && blocks > std::numeric_limits<uint64_t>::max() / fragment)
        return std::numeric_limits<uint64_t>::max();
    return blocks * fragment;
}

}  // namespace ferrovel
