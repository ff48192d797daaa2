/*
 * Builds fixed, repeatable drag inputs (byte patterns, descriptors, manifests, bulk record
 * streams) and the recording doubles that observe what becomes of them. The recorders append to
 * mutex-guarded logs and hand back copies, so a test can read them while callbacks still arrive. A
 * receiver expects begin, then receive calls, then finish, which checks the gathered bytes.
 * PromisedFileRig instead wires a real sink and receiver to a folder on disk, and HeldDeadlines
 * keeps timer callbacks until a test releases them.
 */
#include "FerrovelApp/tests/DragRepresentationRigs.h"

#include <fstream>
#include <iterator>

#include "platform/CryptoKit/Crypto.h"

namespace ferrovel::representation_rigs {

Bytes digestOf(const Bytes& bytes) {
    const auto digest = platform::SHA256::hash(bytes);
    return Bytes(digest.begin(), digest.end());
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A shift-and-xor generator restarted from the same nonzero state on each call, keeping the low 8
// bits of each step. Equal counts give equal bytes, and a shorter pattern is a prefix of a longer
// one.
Bytes patternBytes(size_t count) {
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

DragRepresentationDescriptor descriptor(uint32_t id, DragStorageClass storage, std::optional<uint64_t> declared,
                                        std::optional<Bytes> sha256) {
    DragRepresentationDescriptor d;
    d.id = DragRepresentationID{id};
    d.uti = storage == DragStorageClass::boundedValue ? "public.utf8-plain-text" : "public.data";
    d.storage = storage;
    d.declaredByteCount = declared;
    d.sha256 = std::move(sha256);
    return d;
}

DragManifest manifestOf(std::vector<DragRepresentationDescriptor> representations) {
    DragManifest manifest;
    manifest.sessionID = session;
    manifest.generation = generation;
    manifest.sourceMachineID = MachineID{"source-mac"};
    // Must match the single item pushed below; extra representations go inside that item and don't
    // raise the count.
    manifest.preview.itemCount = 1;
    manifest.items.push_back(DragManifestItem{itemID, std::string("Item"), std::move(representations)});
    return manifest;
}

// The returned callback captures this, so the recorder must outlive every completion it hands out.
// With label "a", a lease logs "a ok" and is kept; an error logs "a " plus its what() text.
DragRepresentationProviderRegistry::Completion RecordingAnswers::completion(std::string label) {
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

std::vector<std::string> RecordingAnswers::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<DragPayloadLease> RecordingAnswers::leases() const {
    std::lock_guard lock(mutex_);
    return leases_;
}

void RecordingReceiver::begin(uint64_t expectedBytes) {
    std::lock_guard lock(mutex_);
    calls_.push_back("begin " + std::to_string(expectedBytes));
    expected_ = expectedBytes;
    // A repeated begin drops earlier bytes, while the call log keeps growing.
    bytes_.clear();
}

uint64_t RecordingReceiver::receive(ByteView chunk) {
    std::lock_guard lock(mutex_);
    // Logged before the throw, so a refused chunk shows in calls() but adds nothing to bytes().
    calls_.push_back("receive " + std::to_string(chunk.size()));
    if (throwOnReceive)
        throw DragAtomicFileWriteError(DragAtomicFileWriteError::Kind::writeFailed);
    bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
    return chunk.size();
}

void RecordingReceiver::finish(ByteView sha256) {
    std::lock_guard lock(mutex_);
    calls_.push_back("finish");
    // Length is tested before the digest, so a short transfer reports lengthMismatch even though
    // its digest would differ too.
    if (bytes_.size() != expected_)
        throw DragAtomicFileWriteError::lengthMismatch(expected_, bytes_.size());
    if (digestOf(bytes_) != Bytes(sha256.begin(), sha256.end()))
        throw DragAtomicFileWriteError(DragAtomicFileWriteError::Kind::digestMismatch);
    complete_ = true;
}

void RecordingReceiver::abort() {
    std::lock_guard lock(mutex_);
    calls_.push_back("abort");
    // The bytes gathered so far stay readable after an abort.
    complete_ = false;
}

bool RecordingReceiver::isComplete() const {
    std::lock_guard lock(mutex_);
    return complete_;
}

// Sets the flag without finish's checks and without a log entry.
void RecordingReceiver::markComplete() {
    std::lock_guard lock(mutex_);
    complete_ = true;
}

std::vector<std::string> RecordingReceiver::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

Bytes RecordingReceiver::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

PromisedFileRig::PromisedFileRig(std::shared_ptr<DropMaterialization> materialization)
    : probe(DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord)),
      files(std::make_shared<platform::PosixFileCalls>()),
      runner(std::make_shared<platform::ScriptedProcessRunner>()),
      clock(std::make_shared<platform::ManualClock>()) {
    // The folder has to exist before anything is written to it or names() iterates it.
    std::filesystem::create_directories(folder);
    // The sink takes a copy of materialization; the receiver gets the moved original, so this
    // order matters.
    auto sink = SystemDragPartialFileSink::make(
        {probe, destination, false, materialization, files, runner, clock, {}, {}});
    receiver = SystemDragDestinationByteReceiver::make(sink, std::move(materialization));
}

std::set<std::string> PromisedFileRig::names() const {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        out.insert(entry.path().filename().string());
    return out;
}

// A missing file reads as empty bytes, just like an empty one; names() tells them apart.
Bytes PromisedFileRig::landed() const {
    std::ifstream in(destination, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Ten bytes with chunk 4 give a start, chunks 0-4, 4-8 and 8-10 numbered 0 to 2, then an end.
// Empty input gives only start and end. chunk must be above zero for the loop to advance. Passing
// endDigest replaces the computed digest, which allows a mismatching end record.
std::vector<BulkRecord> peerStream(uint64_t transferID, const Bytes& bytes, size_t chunk,
                                   std::optional<Bytes> endDigest) {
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

// The delay is ignored: nothing fires until a test asks. Reusing a token replaces its callback.
void HeldDeadlines::schedule(uint64_t token, uint64_t, std::function<void()> fire) {
    std::lock_guard lock(mutex_);
    armed_[token] = std::move(fire);
}

void HeldDeadlines::cancel(uint64_t token) {
    std::lock_guard lock(mutex_);
    armed_.erase(token);
}

uint64_t HeldDeadlines::nextToken() {
    return ++lastToken_;
}

void HeldDeadlines::fireOldest() {
    std::function<void()> fire;
    {
        std::lock_guard lock(mutex_);
        if (armed_.empty())
            return;
        // Tokens are ordered and nextToken counts up, so the first entry is the oldest. It is
        // moved out and erased under the lock, then run after release, so the callback may itself
        // call schedule or cancel.
        fire = std::move(armed_.begin()->second);
        armed_.erase(armed_.begin());
    }
    fire();
}

// Hands over the highest token's callback without running it. Once taken, cancel and clear can't
// reach it, so a test can fire it late; the result is empty when nothing is armed.
std::function<void()> HeldDeadlines::takeLatest() {
    std::lock_guard lock(mutex_);
    if (armed_.empty())
        return nullptr;
    auto latest = std::move(armed_.rbegin()->second);
    armed_.erase(std::prev(armed_.end()));
    return latest;
}

void HeldDeadlines::clear() {
    std::lock_guard lock(mutex_);
    armed_.clear();
}

}  // namespace ferrovel::representation_rigs
