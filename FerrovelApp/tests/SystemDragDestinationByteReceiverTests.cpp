/*
 * Streams promised files through the receiver and its real sink into temporary folders, and checks
 * what is on disk after each outcome. A stream is begin with an announced length, any number of
 * receive calls, then finish with a SHA-256, or abort. Bytes gather in a partial file and reach
 * the destination's name after length and digest agree. When a materialization is supplied, its
 * staged file takes the bytes instead and its watermark reports progress and outcome. Injected
 * file call failures and inotify events expose the steps in between.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragAtomicFileWriteError.h"
#include "FerrovelApp/CrossedDrop/DropMaterialization.h"
#include "FerrovelApp/CrossedDrop/SystemDragDestinationByteReceiver.h"
#include "FerrovelApp/CrossedDrop/SystemDragPartialFileSink.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Process.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
namespace fs = std::filesystem;
using Kind = DragAtomicFileWriteError::Kind;
using platform::FileCalls;

namespace {

Bytes receiverBytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes sha256Of(const Bytes& bytes) {
    const auto digest = platform::SHA256::hash(bytes);
    return Bytes(digest.begin(), digest.end());
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// care about existence check it separately.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// One promised file "report.txt" in a drop folder, received through the real sink.
struct ReceiverRig {
    // Initialization follows declaration order: the drop folder is built from the temporary one
    // and the destination from the drop folder, so these three lines cannot be reordered.
    testsupport::TemporaryFolder temporary{"ferrovel-byte-receiver"};
    fs::path folder = temporary.path() / "Drop";
    fs::path destination = folder / "report.txt";
    std::shared_ptr<DragHostAccessProbe> probe =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    // Shared with the sink, so a test can make a chosen file call fail or count the calls after
    // the sink has been built.
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
    std::shared_ptr<platform::ScriptedProcessRunner> runner =
        std::make_shared<platform::ScriptedProcessRunner>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<SystemDragPartialFileSink> sink;
    std::shared_ptr<SystemDragDestinationByteReceiver> receiver;

    explicit ReceiverRig(std::shared_ptr<DropMaterialization> materialization = nullptr) {
        fs::create_directories(folder);
        // The folder has to exist by now, since the sink creates its files in it. Sink and
        // receiver are given the same materialization, or null in both for a plain drop.
        sink = SystemDragPartialFileSink::make(
            {probe, destination, false, materialization, files, runner, clock, {}, {}});
        receiver = SystemDragDestinationByteReceiver::make(sink, materialization);
    }
    // Everything in the drop folder but the destination.
    std::set<std::string> leftovers() const {
        auto names = namesIn(folder);
        // Erasing a name that is not there does nothing, so this works both before and after the
        // file lands.
        names.erase(destination.filename().string());
        return names;
    }
};

// Turns the expected error type into a value that can be compared. Any other exception passes
// through and fails the test instead of being mistaken for a refusal.
std::optional<DragAtomicFileWriteError> thrownBy(const std::function<void()>& body) {
    try {
        body();
    } catch (const DragAtomicFileWriteError& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace

TEST(SystemDragDestinationByteReceiver, LandsOnlyWhatMatchesTheAnnouncedLengthAndDigest) {
    struct Case {
        const char* what;
        uint64_t announced;
        std::vector<std::string> chunks;
        std::string digestOf;  // the bytes whose SHA-256 finish is given
        std::optional<DragAtomicFileWriteError> expected;
    };
    // In the two length cases the digest is that of the bytes really sent, so the length alone is
    // at fault: 5 announced and "abcd" sent gives lengthMismatch(5, 4). The flipped byte case has
    // the right length, 5, and a digest of other bytes, which isolates the digest check.
    const Case cases[] = {
        {"zero bytes", 0, {}, "", std::nullopt},
        {"chunks with an empty one between", 11, {"hello", "", " world"}, "hello world", std::nullopt},
        {"one byte short", 5, {"abcd"}, "abcd", DragAtomicFileWriteError::lengthMismatch(5, 4)},
        {"one byte over", 5, {"abc", "def"}, "abcdef", DragAtomicFileWriteError::lengthMismatch(5, 6)},
        {"a flipped byte", 5, {"abcde"}, "abcdf", DragAtomicFileWriteError(Kind::digestMismatch)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReceiverRig rig;
        rig.receiver->begin(c.announced);
        std::string landed;
        for (const auto& chunk : c.chunks) {
            // An excess chunk is still accepted in full: with 5 announced, "abc" and "def" each
            // return 3, and the surplus is reported by finish.
            EXPECT_EQ(rig.receiver->receive(receiverBytesOf(chunk)), chunk.size());
            landed += chunk;
        }
        // Checked before finish, so that a file showing up early under its final name is caught
        // even where the stream later succeeds.
        EXPECT_FALSE(fs::exists(rig.destination));
        const auto thrown = thrownBy([&] { rig.receiver->finish(sha256Of(receiverBytesOf(c.digestOf))); });
        EXPECT_EQ(thrown, c.expected);
        EXPECT_EQ(rig.receiver->isComplete(), !c.expected);
        if (c.expected) {
            EXPECT_FALSE(fs::exists(rig.destination));
        } else {
            EXPECT_EQ(contentsOf(rig.destination), landed);
        }
        EXPECT_EQ(rig.leftovers(), std::set<std::string>{});  // no ".partial" either way
    }
}

TEST(SystemDragDestinationByteReceiver, AFailedWriteKeepsFailingUntilTheNextBegin) {
    ReceiverRig rig;
    rig.receiver->begin(6);
    EXPECT_EQ(rig.receiver->receive(receiverBytesOf("abc")), 3u);
    // The first chunk is already written, so the injected full disk hits a stream with a partial
    // file to clean up.
    rig.files->failCall(FileCalls::Call::write, ENOSPC);
    EXPECT_EQ(thrownBy([&] { rig.receiver->receive(receiverBytesOf("def")); }),
              DragAtomicFileWriteError(Kind::writeFailed));
    // The failing receive removes the partial file itself; no abort has been called yet.
    EXPECT_EQ(rig.leftovers(), std::set<std::string>{});
    // Taken after the failure, as a baseline: the two calls below have to report the stored error
    // without trying the disk again.
    const int writes = rig.files->count(FileCalls::Call::write);
    EXPECT_EQ(thrownBy([&] { rig.receiver->receive(receiverBytesOf("def")); }),
              DragAtomicFileWriteError(Kind::writeFailed));
    // The digest is the right one for all six bytes, so what finish reports is the earlier write
    // failure and not a mismatch of its own.
    EXPECT_EQ(thrownBy([&] { rig.receiver->finish(sha256Of(receiverBytesOf("abcdef"))); }),
              DragAtomicFileWriteError(Kind::writeFailed));
    EXPECT_EQ(rig.files->count(FileCalls::Call::write), writes);  // nothing more was written
    EXPECT_FALSE(fs::exists(rig.destination));

    // A new begin clears the stored error and starts from nothing, so all six bytes are sent
    // again, including the "abc" accepted before the failure.
    rig.receiver->begin(6);
    rig.receiver->receive(receiverBytesOf("abcdef"));
    rig.receiver->finish(sha256Of(receiverBytesOf("abcdef")));
    EXPECT_EQ(contentsOf(rig.destination), "abcdef");
}

TEST(SystemDragDestinationByteReceiver, NoPartialFileFailsEveryCallWithPartialUnavailable) {
    ReceiverRig rig;
    rig.files->failCall(FileCalls::Call::openAt, EACCES);
    // begin does not throw although the file could not be opened. The failure is kept and surfaces
    // from receive and from finish, so callers have to handle it there.
    rig.receiver->begin(1);
    EXPECT_EQ(thrownBy([&] { rig.receiver->receive(receiverBytesOf("a")); }),
              DragAtomicFileWriteError(Kind::partialUnavailable));
    EXPECT_EQ(thrownBy([&] { rig.receiver->finish(sha256Of(receiverBytesOf("a"))); }),
              DragAtomicFileWriteError(Kind::partialUnavailable));
    EXPECT_EQ(rig.leftovers(), std::set<std::string>{});
}

TEST(SystemDragDestinationByteReceiver, ReplacesAnExistingDestinationAndAbortKeepsWhatWasPromoted) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
    };
    // The folder case is the harder one, since a plain rename cannot put a file over a directory,
    // and this directory is not empty.
    const Case cases[] = {
        {"a file", [](const fs::path& at) { std::ofstream(at) << "old contents"; }},
        {"a folder",
         [](const fs::path& at) {
             fs::create_directories(at / "inside");
             std::ofstream(at / "inside" / "old.txt") << "old";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReceiverRig rig;
        c.plant(rig.destination);
        rig.receiver->begin(3);
        rig.receiver->receive(receiverBytesOf("new"));
        rig.receiver->finish(sha256Of(receiverBytesOf("new")));
        // symlink_status does not follow links, so a link pointing at a regular file would not
        // pass.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rig.destination)));
        EXPECT_EQ(contentsOf(rig.destination), "new");
        // The replaced item must not stay behind under a temporary name either.
        EXPECT_EQ(rig.leftovers(), std::set<std::string>{});
        EXPECT_TRUE(rig.receiver->isComplete());

        // Abort after a successful finish resets the receiver's state but leaves the landed file
        // alone, so a late cleanup cannot delete a delivered drop.
        rig.receiver->abort();
        EXPECT_FALSE(rig.receiver->isComplete());
        EXPECT_EQ(contentsOf(rig.destination), "new");
    }
}

TEST(SystemDragDestinationByteReceiver, AChunkAfterAbortWritesNothing) {
    ReceiverRig rig;
    rig.receiver->begin(4);
    rig.receiver->receive(receiverBytesOf("ab"));
    rig.receiver->abort();
    // After abort the late chunk is refused. Opening a new partial file for it would leave one in
    // the folder with nobody to finish it.
    EXPECT_EQ(thrownBy([&] { rig.receiver->receive(receiverBytesOf("cd")); }),
              DragAtomicFileWriteError(Kind::partialUnavailable));
    EXPECT_EQ(rig.leftovers(), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(rig.destination));
}

TEST(SystemDragDestinationByteReceiver, WritesAMaterializationsStagedFileAndSettlesIt) {
    testsupport::TemporaryFolder temporary{"ferrovel-byte-receiver-staged"};
    // No test code advances this queue, so timers placed on it do not fire and the states below
    // result from the receiver calls alone.
    platform::ManualDispatchQueueFactory dispatch;
    auto timers = dispatch.makeQueue("app.ferrovel.drop-watermark");
    auto files = std::make_shared<platform::PosixFileCalls>();
    auto probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    auto admission = DropAdmissionController::make([] { return std::optional<uint64_t>(); });
    // Builds an item whose staged file lies outside any rig's drop folder, so the two places can
    // be checked separately. The watermark and the admission ticket are both made for 5 bytes, the
    // length every stream below announces.
    auto materialize = [&](const std::string& name) {
        DropMaterialization::Parts parts;
        parts.key = DragRepresentationKey{DragSessionID{1, 2}, 1, DragRepresentationID{1}};
        parts.stagedFile = DropNameReservation::reserve(name, temporary.path() / "staged", *probe, *files);
        parts.watermark = DropWatermark::make(5, timers);
        parts.ticket = admission->admit(5, false);
        parts.driveSession = "00000000000000010000000000000002";
        parts.name = name;
        parts.admission = admission;
        parts.hostAccess = probe;
        parts.files = files;
        return DropMaterialization::make(std::move(parts));
    };
    {
        SCOPED_TRACE("verified bytes complete it");
        auto item = materialize("a.txt");
        ReceiverRig rig(item);
        EXPECT_EQ(rig.receiver->materialization(), item);
        rig.receiver->begin(5);
        rig.receiver->receive(receiverBytesOf("hel"));
        // Progress is published per chunk: after "hel" 3 of the 5 bytes count as durable, before
        // finish has verified anything.
        EXPECT_EQ(item->watermark()->snapshot().durable, 3u);
        rig.receiver->receive(receiverBytesOf("lo"));
        rig.receiver->finish(sha256Of(receiverBytesOf("hello")));
        EXPECT_EQ(item->watermark()->snapshot().state, DropTransferState::complete);
        EXPECT_EQ(contentsOf(item->stagedFile().url), "hello");
        EXPECT_FALSE(fs::exists(rig.destination));  // the promise moves it out, not the receiver
        EXPECT_EQ(rig.leftovers(), std::set<std::string>{});
    }
    {
        SCOPED_TRACE("a wrong digest fails it");
        auto item = materialize("b.txt");
        ReceiverRig rig(item);
        rig.receiver->begin(5);
        rig.receiver->receive(receiverBytesOf("hello"));
        // "jello" has the same length as "hello", so the stream passes the length check and fails
        // on the digest.
        EXPECT_EQ(thrownBy([&] { rig.receiver->finish(sha256Of(receiverBytesOf("jello"))); }),
                  DragAtomicFileWriteError(Kind::digestMismatch));
        EXPECT_EQ(item->watermark()->snapshot().state, DropTransferState::failed);
        // Unverified bytes do not stay in the staged file: the failure deletes it and settles the
        // item.
        EXPECT_FALSE(fs::exists(item->stagedFile().url));
        EXPECT_TRUE(item->isSettled());
    }
    {
        // The item pulled again while its first stream is under way, and once more after it settled:
        // neither later stream may truncate or write into the staged file, nor fail the first, or a
        // copy reported complete holds other bytes than the ones verified.
        SCOPED_TRACE("one writer per staged file");
        auto item = materialize("c.txt");
        // Three rigs, each with its own sink, receiver and drop folder, share one item; the staged
        // file and the watermark are what they compete for.
        ReceiverRig first(item), second(item), late(item);
        first.receiver->begin(5);
        first.receiver->receive(receiverBytesOf("hel"));
        // The second begin does not throw; its refusal shows up at the first chunk, as with a
        // partial file that could not be opened.
        second.receiver->begin(5);
        EXPECT_EQ(thrownBy([&] { second.receiver->receive(receiverBytesOf("hello")); }),
                  DragAtomicFileWriteError(Kind::partialUnavailable));
        second.receiver->abort();  // as the registry does with a stream whose chunk failed
        // Still streaming: aborting a stream that did not own the staged file must leave the
        // owner's transfer running, or the "lo" below would have nowhere to go.
        EXPECT_EQ(item->watermark()->snapshot().state, DropTransferState::streaming);
        first.receiver->receive(receiverBytesOf("lo"));
        first.receiver->finish(sha256Of(receiverBytesOf("hello")));
        EXPECT_EQ(item->watermark()->snapshot().state, DropTransferState::complete);
        EXPECT_EQ(contentsOf(item->stagedFile().url), "hello");

        late.receiver->begin(5);
        // Same length as the stored "hello", so the size would not reveal an overwrite; the
        // content check below does.
        EXPECT_EQ(thrownBy([&] { late.receiver->receive(receiverBytesOf("jello")); }),
                  DragAtomicFileWriteError(Kind::partialUnavailable));
        late.receiver->abort();
        EXPECT_EQ(item->watermark()->snapshot().state, DropTransferState::complete);
        EXPECT_EQ(contentsOf(item->stagedFile().url), "hello");
    }
}

// Many chunks (64 MiB: the size shows nothing more past a few dozen, and the suite runs on small
// machines) land under the destination's name only once, after the digest matched.
TEST(SystemDragDestinationByteReceiver, SixtyFourMebibytesLandOnlyAfterTheirDigestMatches) {
    ReceiverRig rig;
    // Nonblocking, so that the read loop at the end stops when the queue is empty instead of
    // waiting for another event.
    const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    // The three masks separate the ways a name can appear: created in place, renamed into place,
    // or closed after writing. The watch has to exist before begin to see the whole stream.
    ASSERT_GE(::inotify_add_watch(watcher, rig.folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE), 0);

    constexpr size_t chunkBytes = 1 << 20;
    constexpr size_t chunks = 64;
    Bytes chunk(chunkBytes);
    platform::SHA256 digest;
    rig.receiver->begin(uint64_t(chunkBytes) * chunks);
    for (size_t n = 0; n < chunks; ++n) {
        // Stamps one byte in every 4096, 256 per chunk, which is cheap and still makes the chunks
        // differ: the first byte is 0 in chunk 0, 31 in chunk 1 and 62 in chunk 2. A lost,
        // repeated or swapped chunk therefore changes the digest.
        for (size_t i = 0; i < chunk.size(); i += 4096)
            chunk[i] = static_cast<uint8_t>(n * 31 + i / 4096);
        digest.update(chunk);
        ASSERT_EQ(rig.receiver->receive(chunk), chunkBytes);
    }
    EXPECT_FALSE(fs::exists(rig.destination));
    const auto sum = digest.finalize();
    rig.receiver->finish(Bytes(sum.begin(), sum.end()));

    // Every event that named the destination, in order: only the rename into place.
    std::vector<uint32_t> destinationEvents;
    // Events are read in place through a cast pointer, so the buffer needs the alignment of the
    // event struct.
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
        const ssize_t got = ::read(watcher, buffer, sizeof buffer);
        // With the queue drained, the nonblocking read returns -1, which ends the loop.
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // The name is padded with NUL bytes and len counts the padding, so the comparison goes
            // through a C string that stops at the first NUL. Events without a name have len 0 and
            // are skipped.
            if (event->len > 0 && std::string(event->name) == rig.destination.filename().string())
                destinationEvents.push_back(event->mask);
            // Records vary in size: a fixed header plus len bytes of name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watcher);
    // A file created or written under its final name would add other masks to this list, even if
    // its content ended up right.
    EXPECT_EQ(destinationEvents, std::vector<uint32_t>{IN_MOVED_TO});

    platform::ProcessOptions slowDisk;
    slowDisk.timeout = std::chrono::minutes(10);  // reading a gibibyte back on a busy machine
    // Hashing the landed file with a separate program checks the bytes on disk, and does not rely
    // on the SHA-256 class that produced the expected sum.
    const auto result = platform::runProcess({"sha256sum", rig.destination.string()}, slowDisk);
    ASSERT_TRUE(result.succeeded()) << result.error;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : sum) {
        // High half first, then the low half: 0xa7 becomes "a7".
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    // sha256sum prints the file name after the digest, so the first 64 characters, two per byte of
    // the 32, are compared.
    EXPECT_EQ(result.standardOutput.substr(0, 64), hex);
    EXPECT_EQ(fs::file_size(rig.destination), uint64_t(chunkBytes) * chunks);
    EXPECT_EQ(rig.leftovers(), std::set<std::string>{});
}
