/*
 * Passes share requests straight to the adapter of the share they name, while a manifest request
 * starts an Answer that two jobs race to finish. gather asks the stores one after another on the
 * serving pool, and watchDeadline checks the clock from the timer queue. Whichever calls finish
 * first sends the reply; the other finds it answered and stops. Both hold only the Answer, which
 * carries copies of what they need, so they can outlive the object that started them. The share
 * list is const and read without a lock; mutex_ guards just the generation.
 */
#include "FerrovelDrive/Serving/MultiShareDriveStoreAdapter.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelDrive/Client/DefaultDriveCapacity.h"
#include "FerrovelDrive/Wire/DriveStoreWireMapping.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"

namespace ferrovel {

namespace {

// The longest single wait of the deadline watch: it re-reads the continuous clock at least this
// often, so time spent asleep is noticed within one step after waking.
constexpr uint64_t deadlineStepNanos = 250'000'000;

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty())
            out += ", ";
        out += name;
    }
    return out;
}

}  // namespace

// One manifest answer in progress, shared by its gathering job and its deadline watch.
struct MultiShareDriveStoreAdapter::Answer {
    std::vector<Entry> sorted;
    uint64_t generation = 0;
    std::string deviceDisplayName;
    uint64_t deadlineNanos = 0;    // the aggregation deadline, for the trace line
    uint64_t deadlineAtNanos = 0;  // on the continuous clock
    DriveServingEnvironment environment;
    Reply reply;

    std::mutex collectedMutex;
    // Three states per share: no entry while its store has not reported, an empty optional when
    // the store threw, a value when it answered. finish treats each differently.
    std::map<UUID, std::optional<DriveManifestShare>> collected;
    std::mutex answeredMutex;
    // Set once, by the call to finish that gets to send the reply.
    bool answered = false;
};

std::shared_ptr<MultiShareDriveStoreAdapter> MultiShareDriveStoreAdapter::make(
    std::vector<Share> shares, std::string deviceDisplayName, uint64_t aggregationDeadlineNanos,
    DriveServingEnvironment environment, Reply reply) {
    // One budget across the shares, so that a peer's handles count once whichever share they open.
    if (!environment.handleBudget)
        environment.handleBudget =
            std::make_shared<DriveHandleBudget>(maxHandlesPerPeer, std::numeric_limits<int64_t>::max());
    std::vector<Entry> entries;
    entries.reserve(shares.size());
    for (auto& share : shares) {
        // Each adapter gets its own copy of the environment, but the copies point to the same
        // handle budget, which is why the budget is filled in before this loop.
        auto adapter = DriveStoreAdapter::make(
            std::move(share.store), share.shareID, share.displayName, share.readOnly, maxHandlesPerPeer,
            maxInFlightPerPeer, DriveWireLimits::maximumReadBytes, DriveWireLimits::maximumWriteBytes,
            DriveWireLimits::maxDirectoryPageSize, std::nullopt, environment, reply);
        entries.push_back(Entry{share.shareID, share.displayName, std::move(adapter)});
    }
    return std::shared_ptr<MultiShareDriveStoreAdapter>(
        new MultiShareDriveStoreAdapter(std::move(entries), std::move(deviceDisplayName),
                                        aggregationDeadlineNanos, std::move(environment), std::move(reply)));
}

namespace {
// Takes the adapter type through decltype, which evaluates nothing, so an empty list is fine.
// Assignment lets a later entry with the same ID replace an earlier one.
template <typename Entries>
auto indexByID(const Entries& entries) {
    std::map<UUID, decltype(entries.front().adapter)> byID;
    for (const auto& entry : entries)
        byID[entry.shareID] = entry.adapter;
    return byID;
}
}  // namespace

// The index is built from the member entries_, since the parameter has been moved from by then.
// This relies on entries_ being declared before adaptersByID_ in the class.
MultiShareDriveStoreAdapter::MultiShareDriveStoreAdapter(std::vector<Entry> entries,
                                                         std::string deviceDisplayName,
                                                         uint64_t aggregationDeadlineNanos,
                                                         DriveServingEnvironment environment, Reply reply)
    : entries_(std::move(entries)),
      adaptersByID_(indexByID(entries_)),
      deviceDisplayName_(std::move(deviceDisplayName)),
      reply_(std::move(reply)),
      aggregationDeadlineNanos_(aggregationDeadlineNanos),
      environment_(std::move(environment)) {}

void MultiShareDriveStoreAdapter::handle(const DriveMessage& message, const std::string& peer) {
    if (const auto* request = message.as<DriveManifestRequest>()) {
        answerManifest(request->generation);
        return;
    }
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            // Decided at compile time, because only share requests need to have the shareID and
            // operationID used here. Other payloads are dropped without a reply.
            if constexpr (isShareRequest<T>) {
                // An unknown share gets an error under the request's own operationID, so the peer
                // can match it. With no shares at all, nothing is sent.
                const auto found = adaptersByID_.find(payload.shareID);
                if (found != adaptersByID_.end())
                    found->second->handle(message, peer);
                else if (!entries_.empty())
                    reply_(DriveMessage(DriveError{payload.operationID, DriveRPCErrorCode::shareNotFound,
                                                   "share not found"}));
            }
        },
        message.payload);
}

void MultiShareDriveStoreAdapter::invalidateAll(const DriveStoreError& reason) {
    for (const auto& entry : entries_)
        entry.adapter->invalidateAll(reason);
}

uint64_t MultiShareDriveStoreAdapter::currentGeneration() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

// Takes the number as given, without comparing it to the old one. Manifest answers already under
// way keep the generation they started with.
void MultiShareDriveStoreAdapter::adoptGeneration(uint64_t generation) {
    std::lock_guard lock(mutex_);
    generation_ = generation;
}

void MultiShareDriveStoreAdapter::adoptHandleGeneration(uint64_t generation) {
    for (const auto& entry : entries_)
        entry.adapter->setAdapterGeneration(generation);
}

// MARK: the manifest

void MultiShareDriveStoreAdapter::answerManifest(uint64_t requestedGeneration) {
    const uint64_t generation = currentGeneration();
    // The peer is already up to date, so it gets the current number with an empty list and no
    // store is asked. At the initial generation 1, a request carrying 1 ends here, while one
    // carrying 0 gathers the shares.
    if (requestedGeneration >= generation) {
        reply_(DriveMessage(DriveManifest{generation, deviceDisplayName_, {}}));
        return;
    }
    auto answer = std::make_shared<Answer>();
    answer->sorted = entries_;
    // A fixed order by ID makes the cut in finish keep the same shares each time, however the
    // shares were given.
    std::sort(answer->sorted.begin(), answer->sorted.end(),
              [](const Entry& a, const Entry& b) { return a.shareID.uuidString() < b.shareID.uuidString(); });
    answer->generation = generation;
    answer->deviceDisplayName = deviceDisplayName_;
    answer->deadlineNanos = aggregationDeadlineNanos_;
    answer->deadlineAtNanos = environment_.clock->continuousNanos() + aggregationDeadlineNanos_;
    answer->environment = environment_;
    answer->reply = reply_;
    if (answer->sorted.empty()) {
        finish(answer, false);  // nothing to gather: the empty list goes out at once
        return;
    }

    // A pool that has stopped gathers nothing: the deadline answers with stand-by shares.
    environment_.submit([answer] { gather(answer); });
    watchDeadline(answer);
}

// A store that hangs holds up the ones after it, which then also count as unheard at the deadline.
// Results that come in after the reply are still stored, but no longer sent.
void MultiShareDriveStoreAdapter::gather(const std::shared_ptr<Answer>& answer) {
    for (const auto& entry : answer->sorted) {
        std::optional<DriveManifestShare> share;
        try {
            const DriveCapacity capacity = entry.adapter->store()->capacity();
            DriveCapacityWire wire = DriveStoreWireMapping::wireCapacity(capacity);
            // Clamped at zero before the cast to unsigned: a limit of -1 becomes 0 instead of
            // 4294967295.
            const int64_t adapterLimit = std::max<int64_t>(0, entry.adapter->maximumWriteBytes());
            wire.maximumWriteBytes =
                static_cast<uint32_t>(std::min<int64_t>(wire.maximumWriteBytes, adapterLimit));
            share = DriveManifestShare{entry.adapter->shareID(), entry.adapter->displayName(),
                                       entry.adapter->readOnly(), wire};
        } catch (...) {
            // Left out of the manifest.
        }
        // Locked only to store the result, not during the capacity call, so a stuck store cannot
        // block finish.
        std::lock_guard lock(answer->collectedMutex);
        answer->collected[entry.shareID] = std::move(share);
    }
    finish(answer, false);
}

// Re-arms itself until the answer is out or the deadline has passed, and occupies no thread
// between looks.
void MultiShareDriveStoreAdapter::watchDeadline(const std::shared_ptr<Answer>& answer) {
    {
        std::lock_guard lock(answer->answeredMutex);
        if (answer->answered)
            return;
    }
    const uint64_t now = answer->environment.clock->continuousNanos();
    if (now >= answer->deadlineAtNanos) {
        finish(answer, true);
        return;
    }
    // With a 3 s deadline and 2.9 s gone, the wait is the remaining 100 ms; earlier on it is the
    // full 250 ms step.
    const uint64_t wait = std::min(answer->deadlineAtNanos - now, deadlineStepNanos);
    answer->environment.timerQueue->asyncAfter(wait, [answer] { watchDeadline(answer); });
}

// May be called by both jobs, in either order. The flag is tested and set under one lock, so
// exactly one call goes on to reply.
void MultiShareDriveStoreAdapter::finish(const std::shared_ptr<Answer>& answer, bool timedOut) {
    {
        std::lock_guard lock(answer->answeredMutex);
        if (answer->answered)
            return;
        answer->answered = true;
    }
    std::map<UUID, std::optional<DriveManifestShare>> collected;
    {
        std::lock_guard lock(answer->collectedMutex);
        // Copied, not moved, since gather may still be adding results after a timeout.
        collected = answer->collected;
    }
    std::vector<DriveManifestShare> shares;
    std::vector<std::string> unheard;
    for (const auto& entry : answer->sorted) {
        const auto found = collected.find(entry.shareID);
        // A share not heard from is still listed, but as read-only with default capacity and no
        // writes, so the peer keeps seeing it. One whose store threw is left out.
        if (found == collected.end()) {
            DriveCapacityWire standBy = DriveStoreWireMapping::wireCapacity(defaultDriveCapacity());
            standBy.maximumWriteBytes = 0;
            shares.push_back(DriveManifestShare{entry.shareID, entry.displayName, true, standBy});
            unheard.push_back(entry.displayName);
        } else if (found->second) {
            shares.push_back(*found->second);
        }
    }
    if (timedOut) {
        const size_t listed = shares.size();
        DebugTrace::log("drive", [&] {
            return "manifest aggregation hit its " +
                   LegacyMountError::durationText(std::chrono::nanoseconds(answer->deadlineNanos)) +
                   " deadline — answering with " + std::to_string(listed) +
                   " share(s); never heard back from [" + joined(unheard) + "]";
        });
    }
    // A manifest of more shares than the wire carries would be refused whole by the peer's decoder.
    const auto limit = static_cast<size_t>(DriveWireLimits::maxShares);
    if (shares.size() > limit) {
        const size_t total = shares.size();
        shares.resize(limit);
        DebugTrace::log("drive", [&] {
            return "serve manifest lists " + std::to_string(total) + " shares; sending the first " +
                   std::to_string(limit) + " in share order";
        });
    }
    answer->reply(
        DriveMessage(DriveManifest{answer->generation, answer->deviceDisplayName, std::move(shares)}));
}

}  // namespace ferrovel
