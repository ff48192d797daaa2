#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "FerrovelApp/RemoteDragProxy/GhostMimeData.h"
#include "FerrovelApp/RemoteDragProxy/RegistryFilePromiseDelegate.h"
#include "FerrovelApp/tests/DragRepresentationRigs.h"
#include "FerrovelApp/tests/DragStackDoubles.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;
using namespace ferrovel::representation_rigs;
using ferrovel::drag_doubles::CountingDragIDs;
namespace fs = std::filesystem;

namespace {

using ferrovel::nanoseconds::second;
const DragRepresentationKey textKey{session, itemID, DragRepresentationID{1}};

// A drag of one text value whose source answers when the test says, read through the ghost drag's
// mime data with waits in virtual time. `duringSlice` runs in every 10 ms slice of a wait.
struct MimeRig {
    platform::ManualDispatchQueueFactory dispatch;
    std::shared_ptr<platform::ManualClock> clock = dispatch.manualClock();
    std::shared_ptr<DragRepresentationCache> cache = DragRepresentationCache::make();
    std::shared_ptr<DragRepresentationProviderRegistry> registry = DragRepresentationProviderRegistry::make(
        {manifestOf({descriptor(1, DragStorageClass::boundedValue)}), cache,
         std::make_shared<CountingDragIDs>(), nullptr, std::nullopt, nullptr,
         std::make_shared<platform::PosixFileCalls>()});
    std::function<void()> duringSlice;
    std::shared_ptr<DragDeferredValueWaiting> waiter = std::make_shared<RunLoopDragDeferredValueWaiter>(
        RunLoopDragDeferredValueWaiter::Parts{clock, [] { return false; }, [](uint64_t) {},
                                              [this](uint64_t nanos) {
                                                  dispatch.advance(nanos);
                                                  if (duringSlice)
                                                      duringSlice();
                                              }});
    std::vector<DragRepresentationRequest> requests;
    std::shared_ptr<DragValueProviderRetention> retention = DragValueProviderRetention::make();
    std::shared_ptr<DeferredDragValueLoader> loader = DeferredDragValueLoader::make(
        {cache, registry, textKey, generation,
         [this](const DragRepresentationRequest& request) { requests.push_back(request); }, waiter, clock});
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

TEST(GhostMimeData, OffersEachTypeUnderItsMimeNamesAndItsOwn) {
    MimeRig rig;
    GhostMimeData mime(rig.offer);
    EXPECT_EQ(mime.formats(),
              (QStringList{"text/plain", "text/plain;charset=utf-8", "public.utf8-plain-text"}));
    EXPECT_TRUE(mime.hasFormat("text/plain"));
    EXPECT_FALSE(mime.hasFormat("text/uri-list"));
    EXPECT_EQ(ghostDragMimeTypes("public.url"),
              (std::vector<std::string>{"text/uri-list", "text/x-moz-url", "public.url"}));
    EXPECT_EQ(ghostDragMimeTypes("public.png"), (std::vector<std::string>{"image/png", "public.png"}));
    EXPECT_EQ(ghostDragMimeTypes("com.example.thing"), std::vector<std::string>{"com.example.thing"});
}

TEST(GhostMimeData, AnAnswerWithinTheBoundIsRead) {
    MimeRig rig;
    rig.loader->requestIfNeeded();
    rig.answerAt(2 * second, "two seconds late");
    GhostMimeData mime(rig.offer);
    EXPECT_EQ(mime.data("text/plain").toStdString(), "two seconds late");
    EXPECT_EQ(mime.text().toStdString(), "two seconds late");
    EXPECT_EQ(rig.requests.size(), 1u);
}

TEST(GhostMimeData, AnAnswerPastTheBoundStaysCachedForTheNextDrag) {
    MimeRig rig;
    rig.loader->requestIfNeeded();
    rig.answerAt(9 * second, "nine seconds late");
    auto mime = std::make_unique<GhostMimeData>(rig.offer);
    EXPECT_TRUE(mime->data("text/plain").isEmpty());
    EXPECT_GE(rig.clock->uptimeNanos(), 8'000'000'000u);
    EXPECT_LT(rig.clock->uptimeNanos(), 8'100'000'000u);
    rig.dispatch.advance(9 * second - rig.clock->uptimeNanos());
    GhostMimeData next(rig.offer);
    const uint64_t before = rig.clock->uptimeNanos();
    EXPECT_EQ(next.data("text/plain").toStdString(), "nine seconds late");
    EXPECT_EQ(rig.clock->uptimeNanos(), before);
}

TEST(GhostMimeData, AWaitEndsAtOnceWhenTheMimeDataIsDestroyedDuringIt) {
    MimeRig rig;
    rig.loader->requestIfNeeded();
    auto* mime = new AskedMimeData(rig.offer);
    const auto alive = mime->liveness();
    rig.duringSlice = [&] {
        if (rig.clock->uptimeNanos() >= 1 * second && mime) {
            delete mime;  // as the toolkit does when the target gives up
            mime = nullptr;
        }
    };
    AskedMimeData* asked = mime;
    const QVariant answer = asked->retrieveData("text/plain", QMetaType(QMetaType::QByteArray));
    EXPECT_FALSE(answer.isValid());
    EXPECT_FALSE(alive->load());
    EXPECT_LT(rig.clock->uptimeNanos(), 1'100'000'000u);
}

TEST(GhostMimeData, AFileWithoutAURLIsWrittenIntoAFolderOfTheDrop) {
    testsupport::TemporaryFolder temporary{"ferrovel-ghost-mime"};
    const fs::path staged = temporary.path() / "staged.bin";
    const Bytes bytes = patternBytes(100'000);
    {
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
    RegistryFilePromiseDelegate::Parts parts;
    parts.registry = registry;
    parts.hostAccess = probe;
    parts.sessionID = session;
    parts.generation = generation;
    parts.itemID = itemID;
    parts.representationID = DragRepresentationID{1};
    parts.filename = "Report.pdf";
    parts.stagedURL = staged;
    parts.requestHandler = [](const DragRepresentationRequest&) {};
    parts.files = files;
    parts.processRunner = std::make_shared<platform::ScriptedProcessRunner>();
    parts.clock = clock;
    auto delegate = RegistryFilePromiseDelegate::make(std::move(parts));
    auto provider = std::make_shared<StagedFileURLPromiseProvider>("com.adobe.pdf", delegate);
    const fs::path receive = temporary.path() / "Ferrovel";
    auto offer = GhostDragOffer::make({{},
                                       {{delegate, provider, nullptr, "Report.pdf"}},
                                       receive,
                                       dragSessionHex(session),
                                       waiter,
                                       clock,
                                       probe,
                                       files});
    GhostMimeData mime(offer);
    EXPECT_EQ(mime.formats(), QStringList{"text/uri-list"});
    const QList<QUrl> urls = mime.urls();
    ASSERT_EQ(urls.size(), 1);
    const fs::path written = receive / dragSessionHex(session) / "Report.pdf";
    EXPECT_EQ(urls[0].toLocalFile().toStdString(), written.string());
    std::ifstream in(written, std::ios::binary);
    EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(in), {}) == bytes);

    // A drive node is answered as it stands, without a write.
    auto advertised = std::make_shared<StagedFileURLPromiseProvider>("com.adobe.pdf", delegate);
    advertised->setAdvertisedURL(fs::path("/mnt/Ferrovel/Incoming/Report.pdf"));
    auto driveOffer = GhostDragOffer::make({{},
                                            {{delegate, advertised, nullptr, "Report.pdf"}},
                                            receive,
                                            dragSessionHex(session),
                                            waiter,
                                            clock,
                                            probe,
                                            files});
    GhostMimeData driveMime(driveOffer);
    EXPECT_EQ(driveMime.data("text/uri-list").toStdString(), "file:///mnt/Ferrovel/Incoming/Report.pdf\r\n");
}

TEST(GhostMimeData, AStagedFileIsAnsweredOnceCompleteWhileItsBytesKeepMoving) {
    enum class Arrival { oneSecond, twentySecondSteps, stops };
    for (const Arrival arrival : {Arrival::oneSecond, Arrival::twentySecondSteps, Arrival::stops}) {
        SCOPED_TRACE(static_cast<int>(arrival));
        MimeRig rig;
        auto watermark = DropWatermark::make(10, rig.dispatch.makeQueue("app.ferrovel.drop-watermark"));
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
        rig.duringSlice = [&] {
            const uint64_t now = rig.clock->uptimeNanos();
            const auto durable = watermark->snapshot().durable;
            if (watermark->snapshot().state != DropTransferState::streaming)
                return;
            if (arrival == Arrival::oneSecond && now >= 1 * second) {
                watermark->recordAccepted(10);
                watermark->markComplete();
            } else if (arrival == Arrival::twentySecondSteps && now >= (durable / 2 + 1) * 20 * second) {
                // 100 s in all, never 30 s without a byte
                if (watermark->recordAccepted(2) == 10)
                    watermark->markComplete();
            } else if (arrival == Arrival::stops && durable == 0 && now >= 1 * second) {
                watermark->recordAccepted(3);
            }
        };
        GhostMimeData mime(offer);
        const QByteArray answer = mime.data("text/uri-list");
        QCoreApplication::processEvents();
        if (arrival != Arrival::stops) {
            EXPECT_EQ(answer.toStdString(), "file:///staging/payload.bin\r\n");
            EXPECT_TRUE(notDelivered.empty());
            // An answer later than a target may wait names the copy to the user as well, once; one
            // within it does not.
            using Told = std::vector<std::pair<std::string, fs::path>>;
            EXPECT_EQ(answeredLate, (arrival == Arrival::oneSecond ? Told() : Told{{"payload.bin", "/staging"}}));
            GhostMimeData again(offer);
            EXPECT_EQ(again.data("text/uri-list"), answer);
            QCoreApplication::processEvents();
            EXPECT_EQ(answeredLate.size(), arrival == Arrival::oneSecond ? 0u : 1u);
        } else {
            // Given up 30 s after the last byte, and the user is told; with no promise to write it
            // afresh, no copy is kept.
            EXPECT_TRUE(answer.isEmpty());
            EXPECT_GE(rig.clock->uptimeNanos(), 31 * second);
            EXPECT_LT(rig.clock->uptimeNanos(), 32 * second);
            EXPECT_EQ(notDelivered, (std::vector<std::pair<std::string, std::optional<fs::path>>>{
                                        {"payload.bin", std::nullopt}}));
            EXPECT_TRUE(answeredLate.empty());
        }
    }
}
