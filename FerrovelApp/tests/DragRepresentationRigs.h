#pragma once
// Shared pieces of the representation pull tests: a manifest of one item, a receiver that records what
// it is told, a recording completion, the real receive path of a promised file (partial file sink and
// byte receiver in a temporary folder), the records a source Mac sends for one bulk transfer, and
// deadlines held for the test to fire. The bodies are in DragRepresentationRigs.cpp: every drag test
// batch includes this.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragRepresentationProviderRegistry.h"
#include "FerrovelApp/CrossedDrop/SystemDragDestinationByteReceiver.h"
#include "FerrovelApp/CrossedDrop/SystemDragPartialFileSink.h"
#include "FerrovelApp/DragGestureOwner/DragDeadlineScheduler.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Process.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel::representation_rigs {

inline const DragSessionID session{0x11, 0x22};
inline constexpr uint64_t generation = 3;
inline constexpr uint32_t itemID = 1;

Bytes digestOf(const Bytes& bytes);
Bytes bytesOf(const std::string& text);
// Bytes that differ from one offset to the next, so a moved or lost chunk shows.
Bytes patternBytes(size_t count);
DragRepresentationDescriptor descriptor(uint32_t id, DragStorageClass storage,
                                        std::optional<uint64_t> declared = std::nullopt,
                                        std::optional<Bytes> sha256 = std::nullopt);
// One item holding the given representations.
DragManifest manifestOf(std::vector<DragRepresentationDescriptor> representations);

// What each completion was given, as "<label> <case>" lines ("ok" for a lease), and the leases.
class RecordingAnswers {
public:
    DragRepresentationProviderRegistry::Completion completion(std::string label);
    std::vector<std::string> lines() const;
    std::vector<DragPayloadLease> leases() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<DragPayloadLease> leases_;
};

// A receiver that keeps the bytes in memory and records every call; finish checks length and digest
// as the real one does, and a chosen call can throw.
class RecordingReceiver final : public DragDestinationByteReceiving {
public:
    void begin(uint64_t expectedBytes) override;
    uint64_t receive(ByteView chunk) override;
    void finish(ByteView sha256) override;
    void abort() override;
    bool isComplete() const override;

    void markComplete();
    std::vector<std::string> calls() const;
    Bytes bytes() const;
    bool throwOnReceive = false;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    uint64_t expected_ = 0;
    Bytes bytes_;
    bool complete_ = false;
};

// One promised file "payload.bin" received through the real partial file sink and byte receiver.
struct PromisedFileRig {
    testsupport::TemporaryFolder temporary{"ferrovel-representation-pull"};
    std::filesystem::path folder = temporary.path() / "Drop";
    std::filesystem::path destination = folder / "payload.bin";
    std::shared_ptr<DragHostAccessProbe> probe;
    std::shared_ptr<platform::PosixFileCalls> files;
    std::shared_ptr<platform::ScriptedProcessRunner> runner;
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<SystemDragDestinationByteReceiver> receiver;

    explicit PromisedFileRig(std::shared_ptr<DropMaterialization> materialization = nullptr);
    // Every name in the drop folder: the destination once it landed, and any partial file left over.
    std::set<std::string> names() const;
    Bytes landed() const;
};

// The bulk records a source Mac sends for one representation: start, chunks of `chunk` bytes, end
// with the digest given (the bytes' own when none).
std::vector<BulkRecord> peerStream(uint64_t transferID, const Bytes& bytes, size_t chunk,
                                   std::optional<Bytes> endDigest = std::nullopt);

// Keeps each armed deadline for the test to fire, on whichever thread it likes, when it chooses (as the
// scheduler's queue would).
class HeldDeadlines final : public DragDeadlineScheduling {
public:
    void schedule(uint64_t token, uint64_t, std::function<void()> fire) override;
    void cancel(uint64_t token) override;
    uint64_t nextToken() override;
    // The handler armed first, fired.
    void fireOldest();
    // The handler armed last, taken out.
    std::function<void()> takeLatest();
    void clear();

private:
    std::mutex mutex_;
    std::map<uint64_t, std::function<void()>> armed_;
    std::atomic<uint64_t> lastToken_{0};
};

}  // namespace ferrovel::representation_rigs
