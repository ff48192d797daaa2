/*
 * Runs a ghost drag's mime data end to end: a test builds an offer from a waiter, clock, registry
 * and files, wraps it in GhostMimeData, and reads it as a drop target would. Deferred text and
 * streamed files are read in virtual time, where a blocked read itself moves the clock and the
 * test's hook acts between slices. File promises and Direct Save run on the system clock against
 * real temporary folders, with the target's side of Direct Save played by an in-memory source.
 * Outcomes are checked through the bytes returned, the files left on disk, the clock reading and
 * the notices meant for the user. A separate table covers how a Direct Save URI is split into
 * folder and name.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "FerrovelApp/RemoteDragProxy/DirectSaveDestination.h"
#include "FerrovelApp/RemoteDragProxy/GhostMimeData.h"
#include "FerrovelApp/RemoteDragProxy/RegistryFilePromiseDelegate.h"
#include "FerrovelApp/tests/DragRepresentationRigs.h"
#include "FerrovelApp/tests/DragStackDoubles.h"
#include "FerrovelApp/tests/RegistryPromiseRig.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/QtEventPump.h"

using namespace ferrovel;
using namespace ferrovel::representation_rigs;
using ferrovel::drag_doubles::CountingDragIDs;
namespace fs = std::filesystem;

namespace {

using ferrovel::nanoseconds::second;
// Representation 1 here has to match descriptor(1, ...) in the rig's manifest, since the loader
// looks its value up in the registry and cache by this key.
const DragRepresentationKey textKey{session, itemID, DragRepresentationID{1}};

// A drag of one text value whose source answers when the test says, read through the ghost drag's
// mime data with waits on the main thread in virtual time. `duringSlice` runs in every 10 ms slice of
// a wait; the program's loop is told to end once the clock reaches `quitAt`.
struct MimeRig {
    // Members are built in declaration order and later ones use earlier ones: the clock comes from
    // dispatch, the registry takes the cache, and the offer takes the loader and waiter. Lambdas
    // below capture this, so a rig has to stay where it was built.
    platform::ManualDispatchQueueFactory dispatch;
    std::shared_ptr<platform::ManualClock> clock = dispatch.manualClock();
    std::shared_ptr<DragRepresentationCache> cache = DragRepresentationCache::make();
    std::shared_ptr<DragRepresentationProviderRegistry> registry = DragRepresentationProviderRegistry::make(
        {manifestOf({descriptor(1, DragStorageClass::boundedValue)}), cache,
         std::make_shared<CountingDragIDs>(), nullptr, std::nullopt, nullptr,
         std::make_shared<platform::PosixFileCalls>()});
    // May be left empty, in which case slices only move the clock. It runs inside the read being
    // tested, so it can change state, or even destroy the mime data, while that read is still on
    // the stack.
    std::function<void()> duringSlice;
    // Without a value the loop goes on for as long as the waiter asks for slices.
    std::optional<uint64_t> quitAt;
    std::shared_ptr<DragDeferredValueWaiting> waiter = std::make_shared<RunLoopDragDeferredValueWaiter>(
        RunLoopDragDeferredValueWaiter::Parts{clock, [] { return true; },
                                              [this](uint64_t nanos) {
                                                  // The clock moves first, so an answer due in this
                                                  // slice has already run when the hook looks at the
                                                  // state.
                                                  dispatch.advance(nanos);
                                                  if (duringSlice)
                                                      duringSlice();
                                                  // False tells the waiter that the program's loop has
                                                  // ended. With quitAt at 5 s, a slice ending at 4.99
                                                  // s goes on and one ending at 5 s stops; the hook
                                                  // has still run for that last slice.
                                                  return !quitAt || clock->uptimeNanos() < *quitAt;
                                              },
                                              [](uint64_t) {}});
    // Filled by the loader's request handler. Its size shows how often the source was asked, and
    // its first entry carries the ID an answer must name.
    std::vector<DragRepresentationRequest> requests;
    std::shared_ptr<DragValueProviderRetention> retention = DragValueProviderRetention::make();
    std::shared_ptr<DeferredDragValueLoader> loader = DeferredDragValueLoader::make(
        {cache, registry, textKey, generation,
         [this](const DragRepresentationRequest& request) { requests.push_back(request); }, waiter, clock});
    // One text value, no files and no receive folder, so the offer gives text formats but no file
    // list.
    std::shared_ptr<GhostDragOffer> offer =
        GhostDragOffer::make({{{"public.utf8-plain-text", DeferredDragValueProvider::make(
                                                              loader, "public.utf8-plain-text", retention)}},
                              {},
                              {},
                              "",
                              waiter,
                              clock,
                              DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord),
                              std::make_shared<platform::PosixFileCalls>()});

    // Completes the first request at virtual time `at`, from the main queue, which moves only when
    // dispatch is advanced. The request ID is looked up when the block runs, not when it is
    // queued; if no request was made by then, at(0) throws.
    void answerAt(uint64_t at, const std::string& text) {
        dispatch.mainQueue()->asyncAfter(
            at, [this, text] { registry->completeInline(requests.at(0).requestID, bytesOf(text)); });
    }
};

// Asks the way the toolkit's selection code does, straight through retrieveData.
class AskedMimeData final : public GhostMimeData {
public:
    using GhostMimeData::GhostMimeData;
    using GhostMimeData::retrieveData;
};

}  // namespace

// A type is listed under its mime names first and its own name last, so a target that knows only
// mime names and one that knows the original type both find it. A type with no mime name, such as
// com.example.thing, is listed under its own name alone.
TEST(GhostMimeData, OffersEachTypeUnderItsMimeNamesAndItsOwn) {
    MimeRig rig;
    GhostMimeData mime(rig.offer);
    EXPECT_EQ(mime.formats(),
              (QStringList{"text/plain", "text/plain;charset=utf-8", "public.utf8-plain-text"}));
    EXPECT_TRUE(mime.hasFormat("text/plain"));
    // The rig's offer has no files, so no file list may be advertised.
    EXPECT_FALSE(mime.hasFormat("text/uri-list"));
    EXPECT_EQ(ghostDragMimeTypes("public.url"),
              (std::vector<std::string>{"text/uri-list", "text/x-moz-url", "public.url"}));
    EXPECT_EQ(ghostDragMimeTypes("public.png"), (std::vector<std::string>{"image/png", "public.png"}));
    EXPECT_EQ(ghostDragMimeTypes("com.example.thing"), std::vector<std::string>{"com.example.thing"});
}

// The read blocks in virtual time: data() pumps slices until the answer queued for 2 s lands in
// the cache, well inside the 8 s bound.
TEST(GhostMimeData, AnAnswerWithinTheBoundIsRead) {
    MimeRig rig;
    // The request goes out before the read, so the handler has recorded an ID for answerAt to
    // complete.
    rig.loader->requestIfNeeded();
    rig.answerAt(2 * second, "two seconds late");
    GhostMimeData mime(rig.offer);
    EXPECT_EQ(mime.data("text/plain").toStdString(), "two seconds late");
    // The second read goes by another accessor and is met by the value already held, which is why
    // the request count below stays at one.
    EXPECT_EQ(mime.text().toStdString(), "two seconds late");
    EXPECT_EQ(rig.requests.size(), 1u);
}

// Giving up on a wait does not cancel the request: the late answer still fills the cache, and a
// later read gets it without waiting.
TEST(GhostMimeData, AnAnswerPastTheBoundStaysCachedForTheNextDrag) {
    MimeRig rig;
    rig.loader->requestIfNeeded();
    rig.answerAt(9 * second, "nine seconds late");
    auto mime = std::make_unique<GhostMimeData>(rig.offer);
    EXPECT_TRUE(mime->data("text/plain").isEmpty());
    // The read gives up at 8 s. The upper limit leaves a tenth of a second, as the clock moves in
    // slices and can pass the bound slightly.
    EXPECT_GE(rig.clock->uptimeNanos(), 8'000'000'000u);
    EXPECT_LT(rig.clock->uptimeNanos(), 8'100'000'000u);
    // Moves the clock on by what is left, about 1 s from 8 s to 9 s, so the queued answer runs
    // while no read is waiting for it.
    rig.dispatch.advance(9 * second - rig.clock->uptimeNanos());
    GhostMimeData next(rig.offer);
    const uint64_t before = rig.clock->uptimeNanos();
    EXPECT_EQ(next.data("text/plain").toStdString(), "nine seconds late");
    // An unmoved clock proves the value came straight from the cache, since a single slice of
    // waiting would have advanced it.
    EXPECT_EQ(rig.clock->uptimeNanos(), before);
}

// The object is deleted while its own retrieveData is on the stack. After the wait returns, that
// call has to learn from the liveness flag that its object is gone, and must not touch a member.
TEST(GhostMimeData, AWaitEndsAtOnceWhenTheMimeDataIsDestroyedDuringIt) {
    MimeRig rig;
    rig.loader->requestIfNeeded();
    // Held by a raw pointer because the hook deletes it in the middle of the call; a local object
    // or an owning pointer would destroy it a second time.
    auto* mime = new AskedMimeData(rig.offer);
    // Taken before the call, as the object can't be asked for its flag once it is deleted.
    const auto alive = mime->liveness();
    rig.duringSlice = [&] {
        // The null test keeps later slices from deleting twice, and the hook sets the pointer to
        // null right after the delete.
        if (rig.clock->uptimeNanos() >= 1 * second && mime) {
            delete mime;  // as the toolkit does when the target gives up
            mime = nullptr;
        }
    };
    AskedMimeData* asked = mime;
    const QVariant answer = asked->retrieveData("text/plain", QMetaType(QMetaType::QByteArray));
    // An invalid QVariant, not an empty byte array, is what a read cut short by destruction
    // returns.
    EXPECT_FALSE(answer.isValid());
    EXPECT_FALSE(alive->load());
    // No answer was ever queued, so an unnoticed deletion would keep the wait going to the 8 s
    // bound. Ending below 1.1 s means it stopped within a tenth of a second of the delete at 1 s.
    EXPECT_LT(rig.clock->uptimeNanos(), 1'100'000'000u);
}

// With no advertised URL, asking for the file list is what makes the promise write: the staged
// bytes are copied to receive folder / session in hex / file name, and that path is the answer.
TEST(GhostMimeData, AFileWithoutAURLIsWrittenIntoAFolderOfTheDrop) {
    testsupport::TemporaryFolder temporary{"ferrovel-ghost-mime"};
    const fs::path staged = temporary.path() / "staged.bin";
    const Bytes bytes = patternBytes(100'000);
    {
        // The inner scope closes the stream, so all 100,000 bytes have left its buffer before the
        // delegate reads the staged file.
        std::ofstream out(staged, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    auto clock = std::make_shared<platform::SystemClock>();
    auto waiter =
        std::make_shared<RunLoopDragDeferredValueWaiter>(RunLoopDragDeferredValueWaiter::live(clock));
    auto files = std::make_shared<platform::PosixFileCalls>();
    auto probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    auto registry = DragRepresentationProviderRegistry::make(
        {manifestOf({descriptor(1, DragStorageClass::promisedFile)}), DragRepresentationCache::make(),
         std::make_shared<CountingDragIDs>(), nullptr, std::nullopt, nullptr, files});
    auto parts =
        registry_promise_rig::promiseParts(registry, probe, files, clock, session, generation, "Report.pdf");
    parts.stagedURL = staged;
    // Does nothing, so the bytes can come only from the staged copy; a pull from the source would
    // go unanswered.
    parts.requestHandler = [](const DragRepresentationRequest&) {};
    auto delegate = RegistryFilePromiseDelegate::make(std::move(parts));
    auto provider = std::make_shared<StagedFileURLPromiseProvider>("com.adobe.pdf", delegate);
    const fs::path receive = temporary.path() / "Ferrovel";
    auto offer = GhostDragOffer::make({{},
                                       {{delegate, provider, nullptr, "Report.pdf", nullptr}},
                                       receive,
                                       dragSessionHex(session),
                                       waiter,
                                       clock,
                                       probe,
                                       files});
    GhostMimeData mime(offer);
    EXPECT_EQ(mime.formats(), QStringList{"text/uri-list"});
    // The write happens inside this call, so the file is complete by the time the URL is handed
    // over and can be read back below.
    const QList<QUrl> urls = mime.urls();
    ASSERT_EQ(urls.size(), 1);
    const fs::path written = receive / dragSessionHex(session) / "Report.pdf";
    EXPECT_EQ(urls[0].toLocalFile().toStdString(), written.string());
    std::ifstream in(written, std::ios::binary);
    EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(in), {}) == bytes);

    // A drive node is answered as it stands, without a write.
    auto advertised = std::make_shared<StagedFileURLPromiseProvider>("com.adobe.pdf", delegate);
    // The delegate is the same one that wrote above, so the advertised URL alone decides that this
    // path is answered. Nothing exists at that path here, and the answer doesn't depend on it.
    advertised->setAdvertisedURL(fs::path("/mnt/Ferrovel/Incoming/Report.pdf"));
    auto driveOffer = GhostDragOffer::make({{},
                                            {{delegate, advertised, nullptr, "Report.pdf", nullptr}},
                                            receive,
                                            dragSessionHex(session),
                                            waiter,
                                            clock,
                                            probe,
                                            files});
    GhostMimeData driveMime(driveOffer);
    // In text/uri-list each URI ends with a carriage return and line feed, also when there is only
    // one.
    EXPECT_EQ(driveMime.data("text/uri-list").toStdString(), "file:///mnt/Ferrovel/Incoming/Report.pdf\r\n");
}

// The limit on a file still arriving is 30 s without a new byte, not a total time. The four cases
// are a quick finish, a slow but steady finish at 100 s, a stall after 3 of 10 bytes, and a quit
// at 5 s with bytes still coming.
TEST(GhostMimeData, AStagedFileIsAnsweredOnceCompleteWhileItsBytesKeepMoving) {
    // A quit asked while the bytes still move ends the wait at once, and every wait after it.
    enum class Arrival { oneSecond, twentySecondSteps, stops, quitAfterFiveSeconds };
    for (const Arrival arrival :
         {Arrival::oneSecond, Arrival::twentySecondSteps, Arrival::stops, Arrival::quitAfterFiveSeconds}) {
        SCOPED_TRACE(static_cast<int>(arrival));
        // A fresh rig for each case starts the virtual clock again and clears the quit, which
        // would otherwise carry over into the next case.
        MimeRig rig;
        if (arrival == Arrival::quitAfterFiveSeconds)
            rig.quitAt = 5 * second;
        // Expects 10 bytes in all and runs on a queue of the rig's dispatch, so its work advances
        // with the same virtual clock as the wait.
        auto watermark = DropWatermark::make(10, rig.dispatch.makeQueue("app.ferrovel.drop-watermark"));
        // Neither the provider nor the file entry below has a delegate, so nothing can write the
        // file afresh: the answer is the advertised path or nothing.
        auto provider = std::make_shared<StagedFileURLPromiseProvider>("public.data",
                                                                       std::weak_ptr<FilePromiseDelegate>());
        provider->setAdvertisedURL(fs::path("/staging/payload.bin"));
        std::vector<std::pair<std::string, std::optional<fs::path>>> notDelivered;
        std::vector<std::pair<std::string, fs::path>> answeredLate;
        GhostDragOffer::Parts parts{{},
                                    {{nullptr, provider, watermark, "payload.bin", watermark}},
                                    "/receive",
                                    dragSessionHex(session),
                                    rig.waiter,
                                    rig.clock,
                                    DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord),
                                    std::make_shared<platform::PosixFileCalls>()};
        parts.onNotDelivered = [&](const std::string& name, const std::optional<fs::path>& folder) {
            notDelivered.emplace_back(name, folder);
        };
        parts.onAnsweredLate = [&](const std::string& name, const fs::path& folder) {
            answeredLate.emplace_back(name, folder);
        };
        auto offer = GhostDragOffer::make(std::move(parts));
        // Plays the transfer, one decision per slice. Times are compared with >= because slices
        // need not land exactly on a threshold, and the durable count says which step is next.
        rig.duringSlice = [&] {
            const uint64_t now = rig.clock->uptimeNanos();
            const auto durable = watermark->snapshot().durable;
            // Once the transfer is complete or has otherwise left streaming, no more bytes may be
            // recorded.
            if (watermark->snapshot().state != DropTransferState::streaming)
                return;
            if (arrival == Arrival::oneSecond && now >= 1 * second) {
                // All 10 bytes arrive at once, and completion is marked separately: having every
                // byte isn't by itself the end of the transfer.
                watermark->recordAccepted(10);
                watermark->markComplete();
            } else if (arrival == Arrival::twentySecondSteps && now >= (durable / 2 + 1) * 20 * second) {
                // 100 s in all, never 30 s without a byte
                if (watermark->recordAccepted(2) == 10)
                    watermark->markComplete();
            } else if (arrival == Arrival::stops && durable == 0 && now >= 1 * second) {
                // The test for 0 durable bytes makes this happen once; from then on the count
                // stays at 3 and the stall begins at 1 s.
                watermark->recordAccepted(3);
            } else if (arrival == Arrival::quitAfterFiveSeconds && now >= (durable + 1) * second) {
                watermark->recordAccepted(1);  // a byte a second, never whole before the quit
            }
        };
        GhostMimeData mime(offer);
        const QByteArray answer = mime.data("text/uri-list");
        // Lets notices posted to the event loop arrive before the lists are checked. Without it,
        // an empty list would prove little.
        QCoreApplication::processEvents();
        if (arrival == Arrival::quitAfterFiveSeconds) {
            EXPECT_TRUE(answer.isEmpty());
            EXPECT_GE(rig.clock->uptimeNanos(), 5 * second);
            // One slice or so past the quit; waiting for the byte limit instead would run on to at
            // least 30 s.
            EXPECT_LT(rig.clock->uptimeNanos(), 5 * second + 100'000'000);
            EXPECT_EQ(notDelivered, (std::vector<std::pair<std::string, std::optional<fs::path>>>{
                                        {"payload.bin", std::nullopt}}));
            // The ending state stays with the waiter, which the file offer and the rig's text
            // offer share. That is why both reads below return at once.
            EXPECT_TRUE(rig.waiter->ending());
            // Nothing waits any more: neither the file list nor a value still on its way.
            const uint64_t quitAt = rig.clock->uptimeNanos();
            GhostMimeData again(offer);
            EXPECT_TRUE(again.data("text/uri-list").isEmpty());
            GhostMimeData text(rig.offer);
            EXPECT_TRUE(text.data("text/plain").isEmpty());
            // Two reads, one of a file and one of a text never answered, and the clock hasn't
            // moved: neither waited for even one slice.
            EXPECT_EQ(rig.clock->uptimeNanos(), quitAt);
        } else if (arrival != Arrival::stops) {
            EXPECT_EQ(answer.toStdString(), "file:///staging/payload.bin\r\n");
            EXPECT_TRUE(notDelivered.empty());
            // An answer later than a target may wait names the copy to the user as well, once; one
            // within it does not.
            using Told = std::vector<std::pair<std::string, fs::path>>;
            // The notice carries the folder that holds the file, /staging, not the file's full
            // path. The 1 s answer sends none, and the 100 s answer sends one.
            EXPECT_EQ(answeredLate, (arrival == Arrival::oneSecond ? Told() : Told{{"payload.bin", "/staging"}}));
            GhostMimeData again(offer);
            // The transfer is complete, so a repeated read gives the same list, and the count
            // below shows that it doesn't notify a second time.
            EXPECT_EQ(again.data("text/uri-list"), answer);
            QCoreApplication::processEvents();
            EXPECT_EQ(answeredLate.size(), arrival == Arrival::oneSecond ? 0u : 1u);
        } else {
            // Given up 30 s after the last byte, and the user is told; with no promise to write it
            // afresh, no copy is kept.
            EXPECT_TRUE(answer.isEmpty());
            // The last bytes came at 1 s, so 30 s of silence end at 31 s. Counting from the start
            // of the wait would end it at 30 s and fail here.
            EXPECT_GE(rig.clock->uptimeNanos(), 31 * second);
            EXPECT_LT(rig.clock->uptimeNanos(), 32 * second);
            EXPECT_EQ(notDelivered, (std::vector<std::pair<std::string, std::optional<fs::path>>>{
                                        {"payload.bin", std::nullopt}}));
            EXPECT_TRUE(answeredLate.empty());
        }
    }
}

// The target picks this URI, so it has to be split strictly: a local host, an absolute path, and a
// plain final name. Anything else gives nullopt instead of a corrected path.
TEST(DirectSaveDestination, TakesOnlyOneNameInAFolderOfThisComputer) {
    struct Case {
        const char* uri;
        // nullopt means the URI has to be refused.
        std::optional<DirectSaveDestination> expected;
    };
    // Scheme and host match without regard to case, and a doubled slash in the folder collapses.
    // Escapes are decoded before the checks: %20 becomes a space and %C3%A9 the two UTF-8 bytes of
    // one letter, while %2e%2E becomes \"..\" and is refused just like the plain form. A line feed
    // (%0A) or backslash (%5C) in the name is refused too.
    const std::vector<Case> cases{
        {"file:///home/ada/Docs/Report.pdf", DirectSaveDestination{"/home/ada/Docs", "Report.pdf"}},
        {"file://localhost/home/ada/Report.pdf", DirectSaveDestination{"/home/ada", "Report.pdf"}},
        {"FILE://Studio-Mac/home/ada/Report%20Final.pdf",
         DirectSaveDestination{"/home/ada", "Report Final.pdf"}},
        {"file:///home/ada//Docs/R%C3%A9sum%C3%A9.txt",
         DirectSaveDestination{"/home/ada/Docs", "R\xc3\xa9sum\xc3\xa9.txt"}},
        {"file:///Report.pdf", DirectSaveDestination{"/", "Report.pdf"}},
        // Another computer, or a host that only begins like this one's.
        {"file://elsewhere/home/ada/Report.pdf", std::nullopt},
        {"file://studio-mac.evil/home/ada/Report.pdf", std::nullopt},
        {"file://ada@studio-mac/home/ada/Report.pdf", std::nullopt},
        // Not a file URI.
        {"http://studio-mac/home/ada/Report.pdf", std::nullopt},
        {"file:/home/ada/Report.pdf", std::nullopt},
        {"/home/ada/Report.pdf", std::nullopt},
        {"Report.pdf", std::nullopt},
        {"", std::nullopt},
        // Out of the folder, plainly or escaped, or no name at all.
        {"file:///home/ada/../../etc/passwd", std::nullopt},
        {"file:///home/ada/%2e%2E/Report.pdf", std::nullopt},
        {"file:///home/ada/./Report.pdf", std::nullopt},
        {"file:///home/ada/..", std::nullopt},
        {"file:///home/ada/Docs/", std::nullopt},
        {"file://", std::nullopt},
        // Escapes that are not, a NUL, a query or fragment, a name no drop may take.
        {"file:///home/ada/Report%zz.pdf", std::nullopt},
        {"file:///home/ada/Report%4", std::nullopt},
        {"file:///home/ada/Report%00.pdf", std::nullopt},
        {"file:///home/ada/Report.pdf?version=2", std::nullopt},
        {"file:///home/ada/Report.pdf#top", std::nullopt},
        {"file:///home/ada/Re%0Aport.pdf", std::nullopt},
        {"file:///home/ada/Re%5Cport.pdf", std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the URI in a failure, since all cases share one expectation.
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(directSaveDestination(c.uri, "studio-mac"), c.expected);
    }
    // Without a host name of its own, only no host and "localhost" are this computer.
    EXPECT_EQ(directSaveDestination("file://studio-mac/home/ada/Report.pdf", ""), std::nullopt);
    // The host localhost is accepted in capitals even when this computer's name is empty.
    EXPECT_TRUE(directSaveDestination("file://LOCALHOST/home/ada/Report.pdf", ""));
}

namespace {

// A ghost drag of one file whose staged copy is on this computer, with Direct Save in memory.
struct DirectSaveRig {
    // Declared first because the paths below are built from it, and so destroyed last, after
    // everything that may still use the folder.
    testsupport::TemporaryFolder temporary{"ferrovel-ghost-xds"};
    // Kept outside the target's folder, so that a test can list that folder and see nothing but
    // what a Direct Save left there.
    const fs::path staged = temporary.path() / "staged.bin";
    const fs::path receive = temporary.path() / "Ferrovel";
    const fs::path folder = temporary.path() / "Desktop";
    const Bytes bytes = patternBytes(70'000);
    std::shared_ptr<platform::SystemClock> clock = std::make_shared<platform::SystemClock>();
    std::shared_ptr<DragDeferredValueWaiting> waiter =
        std::make_shared<RunLoopDragDeferredValueWaiter>(RunLoopDragDeferredValueWaiter::live(clock));
    std::shared_ptr<platform::PosixFileCalls> files = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<DragHostAccessProbe> probe =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<platform::InMemoryDirectSaveSource> directSave =
        std::make_shared<platform::InMemoryDirectSaveSource>();
    // The folder is where a copy was kept for the user; nullopt says that none was.
    std::vector<std::pair<std::string, std::optional<fs::path>>> notDelivered;

    DirectSaveRig() {
        std::ofstream out(staged, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closed explicitly so the bytes are on disk before a delegate reads them.
        out.close();
        // The target's folder exists beforehand, as it would for a real drop. The receive folder
        // is left for the write to create.
        fs::create_directories(folder);
    }

    // A file served from its staged copy when there is one, else pulled and failed by the source.
    std::shared_ptr<RegistryFilePromiseDelegate> delegate(
        bool hasStagedCopy, std::optional<DragSourceOrigin> origin = std::nullopt) {
        // Each delegate gets its own registry and cache, so two files in one offer, or two drags
        // in one test, share no state.
        auto registry = DragRepresentationProviderRegistry::make(
            {manifestOf({descriptor(1, DragStorageClass::promisedFile)}), DragRepresentationCache::make(),
             std::make_shared<CountingDragIDs>(), nullptr, std::nullopt, nullptr, files});
        auto parts = registry_promise_rig::promiseParts(registry, probe, files, clock, session, generation,
                                                        "Report.pdf");
        // Without a staged copy the delegate has to ask the source, and the handler below fails
        // that request.
        if (hasStagedCopy)
            parts.stagedURL = staged;
        parts.sourceOrigin = std::move(origin);
        // Used together with sourceOrigin: the origin's recorded identities can be compared with
        // what is on disk at the place the target names.
        parts.probes = DragFilesystemIdentityProbes::standard(files);
        // Holds the registry by shared pointer, as it has to outlive this function, and fails the
        // request with an I/O error before the handler returns.
        parts.requestHandler = [registry](const DragRepresentationRequest& request) {
            registry->fail(request.requestID,
                           DragRepresentationProviderError(DragRepresentationProviderError::Kind::io));
        };
        return RegistryFilePromiseDelegate::make(std::move(parts));
    }

    // Makes one file entry per delegate, all called Report.pdf, so the length of the list decides
    // whether the drag is of one file. The offer's callback captures this rig, which therefore has
    // to outlive it.
    std::shared_ptr<GhostDragOffer> offer(std::vector<std::shared_ptr<FilePromiseDelegate>> delegates) {
        GhostDragOffer::Parts parts{{}, {}, receive, dragSessionHex(session), waiter, clock, probe, files};
        for (const auto& each : delegates)
            parts.files.push_back({each,
                                   std::make_shared<StagedFileURLPromiseProvider>("com.adobe.pdf", each),
                                   nullptr, "Report.pdf", nullptr});
        parts.onNotDelivered = [this](const std::string& name, const std::optional<fs::path>& at) {
            notDelivered.emplace_back(name, at);
        };
        parts.directSave = directSave;
        // The host name that a target's URI is compared with; the URIs from uriOf have an empty
        // host and count as local.
        parts.hostName = "studio-mac";
        return GhostDragOffer::make(std::move(parts));
    }
    // Builds the URI through QUrl, so that spaces and other special characters in the name or
    // temporary path are escaped as a target would send them.
    std::string uriOf(const std::string& name) const {
        return QUrl::fromLocalFile(QString::fromStdString((folder / name).string()))
            .toEncoded()
            .toStdString();
    }
    // A file that can't be opened reads as empty, so comparing with the rig's bytes also fails
    // when the file was not written.
    Bytes contentsOf(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
};

const QString directSaveFormat = QString::fromLatin1(platform::DirectSaveType::name);
// For notices that arrive through the event loop after a read has returned. Its result has to be
// checked, as the condition may not come true in time.
const testsupport::QtEventPump directSavePumpUntil{std::chrono::seconds(30)};

}  // namespace

// Asking for formats has a side effect: it puts the file's name on the drag window, and Direct
// Save is listed only if that worked. The name belongs to the mime data that set it, which removes
// it when destroyed.
TEST(GhostMimeData, DirectSaveIsOfferedForOneFileOnceItIsNamedOnTheDragWindow) {
    DirectSaveRig rig;
    auto offer = rig.offer({rig.delegate(true)});
    {
        // No drag of ours holds the drag selection yet: nothing is named, nothing offered.
        rig.directSave->setDragWindow(false);
        // The same object is asked before and after the window appears, so the list has to be
        // worked out on each call and not remembered from the first.
        GhostMimeData early(offer);
        EXPECT_EQ(early.formats(), QStringList{"text/uri-list"});
        EXPECT_EQ(rig.directSave->property(), std::nullopt);
        rig.directSave->setDragWindow(true);
        EXPECT_EQ(early.formats(), (QStringList{"text/uri-list", directSaveFormat}));
        EXPECT_EQ(rig.directSave->property(), std::optional<std::string>("Report.pdf"));
    }
    // Its drag over, the name leaves the window.
    EXPECT_EQ(rig.directSave->property(), std::nullopt);

    // A drag of two files offers no Direct Save, which names one.
    GhostMimeData two(rig.offer({rig.delegate(true), rig.delegate(true)}));
    EXPECT_FALSE(two.hasFormat(directSaveFormat));
    EXPECT_EQ(rig.directSave->property(), std::nullopt);
    // A target that asks for the format although it wasn't offered gets empty data, not the \"E\"
    // of a failed save.
    EXPECT_TRUE(two.data(directSaveFormat).isEmpty());

    // A later drag's name stays when the earlier drag's data goes after it began.
    auto first = std::make_unique<GhostMimeData>(offer);
    ASSERT_TRUE(first->hasFormat(directSaveFormat));
    GhostMimeData second(rig.offer({rig.delegate(true)}));
    ASSERT_TRUE(second.hasFormat(directSaveFormat));
    // Both drags use the same name, so the value can't show whose it is; what counts is that
    // destroying the first does not clear it.
    first.reset();
    EXPECT_EQ(rig.directSave->property(), std::optional<std::string>("Report.pdf"));
}

// The answer is one letter: \"S\" once the file is written, \"E\" when it isn't. A name already
// taken is stepped past, so the user's Report.pdf stays and the drop becomes \"Report 2.pdf\".
TEST(GhostMimeData, ADirectSaveWritesTheFileWhereTheTargetAsksUnderAFreeName) {
    DirectSaveRig rig;
    {
        std::ofstream taken(rig.folder / "Report.pdf");
        taken << "the user's own";
    }
    GhostMimeData mime(rig.offer({rig.delegate(true)}));
    ASSERT_TRUE(mime.hasFormat(directSaveFormat));
    // A target that asks before it says where is refused; the copy is kept in the receive folder.
    EXPECT_EQ(mime.data(directSaveFormat), QByteArray("E"));
    // The notice may come after data() has returned, so events are pumped until it is there.
    EXPECT_TRUE(directSavePumpUntil([&] { return !rig.notDelivered.empty(); }));
    EXPECT_EQ(rig.notDelivered, (std::vector<std::pair<std::string, std::optional<fs::path>>>{
                                    {"Report.pdf", rig.receive / dragSessionHex(session)}}));
    EXPECT_TRUE(rig.contentsOf(rig.receive / dragSessionHex(session) / "Report.pdf") == rig.bytes);
    // Cleared so that the last check of this test covers only the second drag.
    rig.notDelivered.clear();

    GhostMimeData drop(rig.offer({rig.delegate(true)}));
    ASSERT_TRUE(drop.hasFormat(directSaveFormat));
    // Stands for the target setting its chosen place, which has to happen before the data is asked
    // for.
    rig.directSave->targetWrites(rig.uriOf("Report.pdf"));
    EXPECT_EQ(drop.data(directSaveFormat), QByteArray("S"));
    EXPECT_TRUE(rig.contentsOf(rig.folder / "Report 2.pdf") == rig.bytes);
    EXPECT_EQ(rig.contentsOf(rig.folder / "Report.pdf"), bytesOf("the user's own"));
    // Asked again for the same place, the same answer without a second write; another place is refused.
    EXPECT_EQ(drop.data(directSaveFormat), QByteArray("S"));
    rig.directSave->targetWrites(rig.uriOf("Elsewhere.pdf"));
    // The result is tied to the place that was saved, so a new URI can't reuse the \"S\" or start
    // a second save. The file was delivered, so this refusal sends no notice either.
    EXPECT_EQ(drop.data(directSaveFormat), QByteArray("E"));
    EXPECT_FALSE(fs::exists(rig.folder / "Report 3.pdf"));
    EXPECT_FALSE(fs::exists(rig.folder / "Elsewhere.pdf"));
    EXPECT_TRUE(rig.notDelivered.empty());
}

// The file list has already made the promise write once, into the receive folder. Direct Save then
// has to succeed from that result and leave the first file in place, as a target may still hold
// its URL.
TEST(GhostMimeData, ADirectSaveAfterTheFileListsWriteCopiesWhatThatWrote) {
    DirectSaveRig rig;
    GhostMimeData mime(rig.offer({rig.delegate(true)}));
    ASSERT_TRUE(mime.hasFormat(directSaveFormat));
    // As a file manager asks while the pointer moves over it, then takes the drop by Direct Save.
    const QList<QUrl> urls = mime.urls();
    ASSERT_EQ(urls.size(), 1);
    const fs::path listed = urls[0].toLocalFile().toStdString();
    rig.directSave->targetWrites(rig.uriOf("Report.pdf"));
    EXPECT_EQ(mime.data(directSaveFormat), QByteArray("S"));
    // The target's folder was empty, so the file gets the plain name, without a number.
    EXPECT_TRUE(rig.contentsOf(rig.folder / "Report.pdf") == rig.bytes);
    EXPECT_TRUE(rig.contentsOf(listed) == rig.bytes);
    EXPECT_TRUE(rig.notDelivered.empty());
}

// The source fails here, so there are no bytes to keep anywhere: the notice carries no folder,
// unlike that of a refused save with a staged copy.
TEST(GhostMimeData, AFailedDirectSaveLeavesNothingWhereTheTargetAskedAndTellsTheUser) {
    DirectSaveRig rig;
    GhostMimeData mime(rig.offer({rig.delegate(false)}));
    ASSERT_TRUE(mime.hasFormat(directSaveFormat));
    rig.directSave->targetWrites(rig.uriOf("Report.pdf"));
    EXPECT_EQ(mime.data(directSaveFormat), QByteArray("E"));
    // The name it had taken is given back.
    EXPECT_TRUE(fs::is_empty(rig.folder));
    // No events are pumped between the answer and this check, so the notice has to be there by the
    // time data() returns.
    EXPECT_EQ(rig.notDelivered,
              (std::vector<std::pair<std::string, std::optional<fs::path>>>{{"Report.pdf", std::nullopt}}));
}

// The target names the folder the file was dragged from. This is recognised by the identities of
// file and folder, and the save counts as done although nothing is written.
TEST(GhostMimeData, ADirectSaveBackIntoTheFolderTheFileCameFromWritesNothing) {
    DirectSaveRig rig;
    const fs::path original = rig.folder / "Report.pdf";
    {
        std::ofstream out(original);
        // Differs from the staged bytes, so an overwrite would show in the last check.
        out << "the original";
    }
    DragSourceOrigin origin;
    origin.sessionID = session;
    origin.itemID = itemID;
    origin.originalURL = original;
    // Both identities are read from disk and dereferenced at once, so the original has to exist
    // and be closed before this point.
    origin.itemIdentity = *itemIdentity(*rig.files, original);
    origin.parentIdentity = *directoryIdentity(*rig.files, rig.folder);
    GhostMimeData mime(rig.offer({rig.delegate(true, origin)}));
    ASSERT_TRUE(mime.hasFormat(directSaveFormat));
    rig.directSave->targetWrites(rig.uriOf("Report.pdf"));
    // \"S\" tells the target that the file is in place, which is true of the original. An \"E\"
    // would report a failure for a drop that needed no work.
    EXPECT_EQ(mime.data(directSaveFormat), QByteArray("S"));
    // Neither a copy beside it nor the free name taken for one.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(rig.folder), {}), std::vector<fs::path>{original});
    EXPECT_EQ(rig.contentsOf(original), bytesOf("the original"));
}
