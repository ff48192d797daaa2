#pragma once
// Shared pieces of the representation pull tests: a manifest of one item, a receiver that records what
// it is told, a recording completion, the real receive path of a promised file (partial file sink and
// byte receiver in a temporary folder), the records a source Mac sends for one bulk transfer, and
// deadlines held for the test to fire.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <iterator>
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
#include "platform/CryptoKit/Crypto.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Process.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel::representation_rigs {

inline const DragSessionID session{0x11, 0x22};
inline constexpr uint64_t generation = 3;
inline constexpr uint32_t itemID = 1;

inline Bytes digestOf(const Bytes& bytes) {
    const auto digest = platform::SHA256::hash(bytes);
    return Bytes(digest.begin(), digest.end());
}

inline Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Bytes that differ from one offset to the next, so a moved or lost chunk shows.
inline Bytes patternBytes(size_t count) {
    Bytes bytes(count);
    uint32_t x = 0x9e3779b9;
    for (auto& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    return bytes;
}

inline DragRepresentationDescriptor descriptor(uint32_t id, DragStorageClass storage,
                                               std::optional<uint64_t> declared = std::nullopt,
                                               std::optional<Bytes> sha256 = std::nullopt) {
    DragRepresentationDescriptor d;
    d.id = DragRepresentationID{id};
    d.uti = storage == DragStorageClass::boundedValue ? "public.utf8-plain-text" : "public.data";
    d.storage = storage;
    d.declaredByteCount = declared;
    d.sha256 = std::move(sha256);
    return d;
}

// One item holding the given representations.
inline DragManifest manifestOf(std::vector<DragRepresentationDescriptor> representations) {
    DragManifest manifest;
    manifest.sessionID = session;
    manifest.generation = generation;
    manifest.sourceMachineID = MachineID{"source-mac"};
    manifest.preview.itemCount = 1;
    manifest.items.push_back(DragManifestItem{itemID, std::string("Item"), std::move(representations)});
    return manifest;
}

// What each completion was given, as "<label> <case>" lines ("ok" for a lease), and the leases.
class RecordingAnswers {
public:
    DragRepresentationProviderRegistry::Completion completion(std::string label) {
        return [this, label](const DragRepresentationProviderResult& result) {
            std::lock_guard lock(mutex_);
            if (const auto* lease = std::get_if<DragPayloadLease>(&result)) {
                lines_.push_back(label + " ok");
                leases_.push_back(*lease);
            } else {
                lines_.push_back(label + " " + std::get<DragRepresentationProviderError>(result).what());
            }
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<DragPayloadLease> leases() const {
        std::lock_guard lock(mutex_);
        return leases_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<DragPayloadLease> leases_;
};

// A receiver that keeps the bytes in memory and records every call; finish checks length and digest
// as the real one does, and a chosen call can throw.
class RecordingReceiver final : public DragDestinationByteReceiving {
public:
    void begin(uint64_t expectedBytes) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("begin " + std::to_string(expectedBytes));
        expected_ = expectedBytes;
        bytes_.clear();
    }
    uint64_t receive(ByteView chunk) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("receive " + std::to_string(chunk.size()));
        if (throwOnReceive)
            throw DragAtomicFileWriteError(DragAtomicFileWriteError::Kind::writeFailed);
        bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
        return chunk.size();
    }
    void finish(ByteView sha256) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("finish");
        if (bytes_.size() != expected_)
            throw DragAtomicFileWriteError::lengthMismatch(expected_, bytes_.size());
        if (digestOf(bytes_) != Bytes(sha256.begin(), sha256.end()))
            throw DragAtomicFileWriteError(DragAtomicFileWriteError::Kind::digestMismatch);
        complete_ = true;
    }
    void abort() override {
        std::lock_guard lock(mutex_);
        calls_.push_back("abort");
        complete_ = false;
    }
    bool isComplete() const override {
        std::lock_guard lock(mutex_);
        return complete_;
    }

    void markComplete() {
        std::lock_guard lock(mutex_);
        complete_ = true;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    Bytes bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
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
    std::shared_ptr<DragHostAccessProbe> probe =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<platform::PosixFileCalls> files = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<platform::ScriptedProcessRunner> runner =
        std::make_shared<platform::ScriptedProcessRunner>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<SystemDragDestinationByteReceiver> receiver;

    explicit PromisedFileRig(std::shared_ptr<DropMaterialization> materialization = nullptr) {
        std::filesystem::create_directories(folder);
        auto sink = SystemDragPartialFileSink::make(
            {probe, destination, false, materialization, files, runner, clock, {}, {}});
        receiver = SystemDragDestinationByteReceiver::make(sink, std::move(materialization));
    }
    // Every name in the drop folder: the destination once it landed, and any partial file left over.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            out.insert(entry.path().filename().string());
        return out;
    }
    Bytes landed() const {
        std::ifstream in(destination, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
};

// The bulk records a source Mac sends for one representation: start, chunks of `chunk` bytes, end
// with the digest given (the bytes' own when none).
inline std::vector<BulkRecord> peerStream(uint64_t transferID, const Bytes& bytes, size_t chunk,
                                          std::optional<Bytes> endDigest = std::nullopt) {
    std::vector<BulkRecord> records;
    records.emplace_back(BulkStart{transferID, 0, 1, 0, "rep", "public.data", bytes.size(),
                                   BulkOrigin::nativeDragRepresentation, 0, 0});
    uint32_t seq = 0;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        const size_t end = std::min(bytes.size(), at + chunk);
        records.emplace_back(
            BulkChunk{transferID, seq++,
                      Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(end))});
    }
    records.emplace_back(BulkEnd{transferID, endDigest ? *endDigest : digestOf(bytes)});
    return records;
}

// Keeps each armed deadline for the test to fire, on whichever thread it likes, when it chooses (as the
// scheduler's queue would).
class HeldDeadlines final : public DragDeadlineScheduling {
public:
    void schedule(uint64_t token, uint64_t, std::function<void()> fire) override {
        std::lock_guard lock(mutex_);
        armed_[token] = std::move(fire);
    }
    void cancel(uint64_t token) override {
        std::lock_guard lock(mutex_);
        armed_.erase(token);
    }
    uint64_t nextToken() override { return ++lastToken_; }
    // The handler armed first, fired.
    void fireOldest() {
        std::function<void()> fire;
        {
            std::lock_guard lock(mutex_);
            if (armed_.empty())
                return;
            fire = std::move(armed_.begin()->second);
            armed_.erase(armed_.begin());
        }
        fire();
    }
    // The handler armed last, taken out.
    std::function<void()> takeLatest() {
        std::lock_guard lock(mutex_);
        if (armed_.empty())
            return nullptr;
        auto latest = std::move(armed_.rbegin()->second);
        armed_.erase(std::prev(armed_.end()));
        return latest;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        armed_.clear();
    }

private:
    std::mutex mutex_;
    std::map<uint64_t, std::function<void()>> armed_;
    std::atomic<uint64_t> lastToken_{0};
};

}  // namespace ferrovel::representation_rigs
