// The ghost drag's mime data on a real X server: a window of this process starts a QDrag from an
// XTest press and drops it on a foreign Qt program, which reads one format in its drop handler (or
// takes the file by Direct Save). The values behind the mime data answer late, as a source Mac does,
// through the real registry.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDrag>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QRasterWindow>
#include <QStyleHints>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragRepresentationProviderRegistry.h"
#include "FerrovelApp/RemoteDragProxy/GhostMimeData.h"
#include "FerrovelApp/RemoteDragProxy/RegistryFilePromiseDelegate.h"
#include "FerrovelApp/tests/RegistryPromiseRig.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "FerrovelApp/tests/X11/XTestPointer.h"
#include "platform/AppKit/DirectSave.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/HostName.h"
#include "platform/Foundation/Process.h"
#include "testsupport/LineProcess.h"
#include "testsupport/QtEventPump.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace ghostmimex11 {
namespace {

using Clock = std::chrono::steady_clock;
// A bound, not a delay.
constexpr auto mimeBound = std::chrono::seconds(30);
const DragSessionID mimeSession{0x11, 0x22};
constexpr uint64_t mimeGeneration = 3;

const testsupport::QtEventPump mimePumpUntil{mimeBound};

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Our drag source: a press and a move in it start one QDrag of the mime data `makeMime` gives.
class SourceWindow final : public QRasterWindow {
public:
    std::function<QMimeData*()> makeMime;
    std::atomic<int> drags{0};

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton)
            pressedAt_ = event->position().toPoint();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!(event->buttons() & Qt::LeftButton) || dragging_)
            return;
        if ((event->position().toPoint() - pressedAt_).manhattanLength() <
            QGuiApplication::styleHints()->startDragDistance())
            return;
        dragging_ = true;
        auto* drag = new QDrag(this);
        drag->setMimeData(makeMime());
        drag->exec(Qt::CopyAction);
        dragging_ = false;
        ++drags;
    }

private:
    QPoint pressedAt_;
    bool dragging_ = false;
};

class GhostMimeDataX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x11test::XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        std::string why;
        display = x11test::QtDisplay::get(&why);
        ASSERT_TRUE(display) << why;
        window = std::make_unique<SourceWindow>();
        window->setGeometry(0, 0, 300, 300);
        window->show();
        ASSERT_TRUE(mimePumpUntil([&] { return window->isExposed(); }));
    }
    void TearDown() override {
        window.reset();
        target.reset();
    }

    void startTarget(const std::string& mode, const std::vector<std::string>& more = {}) {
        std::vector<std::string> arguments{FERROVEL_DROP_TARGET, mode};
        arguments.insert(arguments.end(), more.begin(), more.end());
        target = testsupport::LineProcess::start(
            FERROVEL_DROP_TARGET, arguments,
            {"DISPLAY=" + display->name(), "QT_QPA_PLATFORM=xcb",
             "HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp")});
        ASSERT_TRUE(target);
        ASSERT_TRUE(
            target->waitForLine([](const std::string& line) { return line == "ready"; }, 0, mimeBound))
            << target->tail();
    }

    // Presses in our window, drags onto the target and about inside it until it has seen the drag
    // (its lines from `from` on), and releases there, on a thread of its own; `released` is set then.
    std::thread driveOntoTarget(size_t from, std::atomic<bool>& released) {
        return std::thread([this, from, &released] {
            x11test::XTestPointer pointer(display->name());
            pointer.moveTo(100, 100);
            pointer.button(true);
            const auto deadline = Clock::now() + mimeBound;
            // Over to the target and about inside it until it has seen the drag.
            while (Clock::now() < deadline) {
                if (pointer.at().x < 750)
                    pointer.moveBy(10, 1);
                else
                    pointer.moveBy(0, pointer.at().y % 2 ? 3 : -3);
                if (pointer.at().x >= 750 &&
                    target->waitForLine([](const std::string& line) { return line == "over"; }, from,
                                        std::chrono::milliseconds(10)))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing the moves
            }
            pointer.moveBy(0, 2);
            pointer.button(false);
            released = true;
        });
    }

    // Drags from our window onto the target and drops there; the bytes the target read (none when it
    // read nothing), once it reported the drop.
    std::optional<Bytes> dragOntoTarget() {
        const size_t from = target->lines().size();
        const int before = window->drags.load();
        std::atomic<bool> released{false};
        std::thread driver = driveOntoTarget(from, released);
        const bool ended = mimePumpUntil([&] { return released.load() && window->drags.load() > before; });
        driver.join();
        if (!ended)
            return std::nullopt;
        std::optional<size_t> dropped;
        mimePumpUntil([&] {
            dropped =
                target->waitForLine([](const std::string& line) { return line.rfind("dropped ", 0) == 0; },
                                    from, std::chrono::milliseconds(1));
            return dropped.has_value();
        });
        if (!dropped) {
            ADD_FAILURE() << "the target reported no drop\n" << target->tail();
            return std::nullopt;
        }
        const std::string hex = target->lines().at(*dropped).substr(8);
        if (hex == "-")
            return std::nullopt;
        const QByteArray raw = QByteArray::fromHex(QByteArray::fromStdString(hex));
        return Bytes(raw.begin(), raw.end());
    }

    const x11test::QtDisplay* display = nullptr;
    std::unique_ptr<SourceWindow> window;
    std::unique_ptr<testsupport::LineProcess> target;
};

DragRepresentationDescriptor descriptorOf(uint32_t id, DragStorageClass storage, const char* uti) {
    DragRepresentationDescriptor d;
    d.id = DragRepresentationID{id};
    d.uti = uti;
    d.storage = storage;
    return d;
}

// One drag's registry and live waits; the source answers `delay` after each request.
struct LiveDrag {
    std::shared_ptr<platform::SystemClock> clock = std::make_shared<platform::SystemClock>();
    std::shared_ptr<DragDeferredValueWaiting> waiter =
        std::make_shared<RunLoopDragDeferredValueWaiter>(RunLoopDragDeferredValueWaiter::live(clock));
    std::shared_ptr<DragRepresentationCache> cache = DragRepresentationCache::make();
    std::shared_ptr<platform::PosixFileCalls> files = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<DragHostAccessProbe> probe =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<DragRepresentationProviderRegistry> registry;
    std::vector<DragRepresentationRequest> requests;

    explicit LiveDrag(DragRepresentationDescriptor representation) {
        DragManifest manifest;
        manifest.sessionID = mimeSession;
        manifest.generation = mimeGeneration;
        manifest.sourceMachineID = MachineID{"source-mac"};
        manifest.preview.itemCount = 1;
        manifest.items.push_back(DragManifestItem{1, std::string("Item"), {std::move(representation)}});
        registry = DragRepresentationProviderRegistry::make({manifest, cache,
                                                             std::make_shared<SystemDragIDGenerator>(probe),
                                                             nullptr, std::nullopt, nullptr, files});
    }
    // Answers each request with the bytes after the delay, on the GUI thread.
    DragRepresentationRequestHandler answering(Bytes bytes, std::chrono::milliseconds delay) {
        return [this, bytes, delay](const DragRepresentationRequest& request) {
            requests.push_back(request);
            QTimer::singleShot(delay, qApp, [registry = registry, id = request.requestID, bytes] {
                registry->completeInline(id, bytes);
            });
        };
    }
    std::shared_ptr<GhostDragOffer> textOffer(std::shared_ptr<DeferredDragValueLoader> loader) {
        return GhostDragOffer::make({{{"public.utf8-plain-text",
                                       DeferredDragValueProvider::make(loader, "public.utf8-plain-text",
                                                                       DragValueProviderRetention::make())}},
                                     {},
                                     {},
                                     "",
                                     waiter,
                                     clock,
                                     probe,
                                     files});
    }
};

}  // namespace

TEST_F(GhostMimeDataX11, ATextAnsweredTwoSecondsLateIsReadExactly) {
    startTarget("text");
    LiveDrag drag(descriptorOf(1, DragStorageClass::boundedValue, "public.utf8-plain-text"));
    const Bytes text = bytesOf("h\xc3\xa9llo from the other Mac");
    auto loader = DeferredDragValueLoader::make({drag.cache,
                                                 drag.registry,
                                                 {mimeSession, 1, DragRepresentationID{1}},
                                                 mimeGeneration,
                                                 drag.answering(text, std::chrono::seconds(2)),
                                                 drag.waiter,
                                                 drag.clock});
    auto offer = drag.textOffer(loader);
    window->makeMime = [&] { return new GhostMimeData(offer); };
    const auto read = dragOntoTarget();
    EXPECT_EQ(read, std::optional<Bytes>(text));
    EXPECT_EQ(drag.requests.size(), 1u);
}

TEST_F(GhostMimeDataX11, AnAnswerPastTheTargetsPatienceIsServedToTheNextDrag) {
    startTarget("text");
    LiveDrag drag(descriptorOf(1, DragStorageClass::boundedValue, "public.utf8-plain-text"));
    const Bytes text = bytesOf("seven seconds late");
    auto loader = DeferredDragValueLoader::make({drag.cache,
                                                 drag.registry,
                                                 {mimeSession, 1, DragRepresentationID{1}},
                                                 mimeGeneration,
                                                 drag.answering(text, std::chrono::seconds(7)),
                                                 drag.waiter,
                                                 drag.clock});
    auto offer = drag.textOffer(loader);
    std::vector<std::shared_ptr<const std::atomic<bool>>> liveness;
    window->makeMime = [&] {
        auto* mime = new GhostMimeData(offer);
        liveness.push_back(mime->liveness());
        return mime;
    };
    EXPECT_EQ(dragOntoTarget(), std::nullopt);
    ASSERT_EQ(liveness.size(), 1u);
    // The late value lands in the cache.
    EXPECT_TRUE(mimePumpUntil([&] {
        return drag.cache->value({mimeSession, 1, DragRepresentationID{1}}).has_value();
    }));

    // Served from the cache: no second request goes to the source.
    EXPECT_EQ(dragOntoTarget(), std::optional<Bytes>(text));
    EXPECT_EQ(drag.requests.size(), 1u);

    // Whenever the toolkit lets go of the drags (at the latest with their window), their mime data
    // goes with them and is seen gone; nothing of ours touches it afterwards.
    window.reset();
    ASSERT_EQ(liveness.size(), 2u);
    EXPECT_FALSE(liveness[0]->load());
    EXPECT_FALSE(liveness[1]->load());
    EXPECT_TRUE(mimePumpUntil([] { return true; }));
}

namespace {

// A promised file without a URL: the source answers `delay` after the request (at once for zero) with a
// file of this Mac, as a pull of a local file does, and the offer writes it into the drop's folder
// under `receive`. What the offer tells of a late answer lands in `late`.
struct LatePromisedFile {
    std::filesystem::path receive;
    Bytes payload = Bytes(200'000);
    std::vector<std::pair<std::string, std::filesystem::path>> late;
    std::shared_ptr<GhostDragOffer> offer;

    LatePromisedFile(LiveDrag& drag, const std::filesystem::path& folder, std::chrono::milliseconds delay)
        : receive(folder / "Ferrovel") {
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>((i * 131) ^ (i >> 7));
        const std::filesystem::path source = folder / "source.bin";
        {
            std::ofstream out(source, std::ios::binary);
            out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
        }
        auto parts = registry_promise_rig::promiseParts(drag.registry, drag.probe, drag.files, drag.clock,
                                                        mimeSession, mimeGeneration, "Payload.bin");
        // Asked from the promise's own queue; a late answer is timed on the GUI thread.
        parts.requestHandler = [registry = drag.registry, source,
                                delay](const DragRepresentationRequest& request) {
            const auto deliver = [registry, source, id = request.requestID] {
                registry->deliverFile(id, source, std::nullopt);
            };
            if (delay.count() == 0)
                return deliver();
            QMetaObject::invokeMethod(
                qApp, [deliver, delay] { QTimer::singleShot(delay, qApp, deliver); }, Qt::QueuedConnection);
        };
        auto delegate = RegistryFilePromiseDelegate::make(std::move(parts));
        auto provider = std::make_shared<StagedFileURLPromiseProvider>("public.data", delegate);
        GhostDragOffer::Parts offerParts{{},
                                         {{delegate, provider, nullptr, "Payload.bin", nullptr}},
                                         receive,
                                         dragSessionHex(mimeSession),
                                         drag.waiter,
                                         drag.clock,
                                         drag.probe,
                                         drag.files};
        offerParts.onAnsweredLate = [this](const std::string& name, const std::filesystem::path& copyFolder) {
            late.emplace_back(name, copyFolder);
        };
        offer = GhostDragOffer::make(std::move(offerParts));
    }
    std::filesystem::path written() const { return receive / dragSessionHex(mimeSession) / "Payload.bin"; }
};

}  // namespace

TEST_F(GhostMimeDataX11, AFileWithoutAURLArrivesAsTheURIOfAByteIdenticalFile) {
    startTarget("uri-list");
    LiveDrag drag(descriptorOf(1, DragStorageClass::promisedFile, "public.data"));
    testsupport::TemporaryFolder temporary{"ferrovel-ghost-x11"};
    LatePromisedFile file(drag, temporary.path(), std::chrono::milliseconds(0));
    window->makeMime = [&] { return new GhostMimeData(file.offer); };
    const auto read = dragOntoTarget();
    ASSERT_TRUE(read);
    const QString list =
        QString::fromUtf8(reinterpret_cast<const char*>(read->data()), static_cast<qsizetype>(read->size()));
    const QUrl url(list.split("\r\n").value(0));
    const std::filesystem::path landed = url.toLocalFile().toStdString();
    EXPECT_EQ(landed, file.written());
    std::ifstream in(landed, std::ios::binary);
    EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(in), {}) == file.payload);
    EXPECT_TRUE(mimePumpUntil([] { return true; }));
    EXPECT_TRUE(file.late.empty());
}

// A Qt program waits 5 s for a drop's data and then takes nothing. A file whose copy comes later is
// answered all the same, into a target that no longer listens: the user is told where the copy is,
// and the copy there is whole.
TEST_F(GhostMimeDataX11, AFileAnsweredPastTheTargetsPatienceIsNamedToTheUserWithItsCopy) {
    startTarget("uri-list");
    LiveDrag drag(descriptorOf(1, DragStorageClass::promisedFile, "public.data"));
    testsupport::TemporaryFolder temporary{"ferrovel-ghost-x11"};
    LatePromisedFile file(drag, temporary.path(), std::chrono::seconds(7));
    window->makeMime = [&] { return new GhostMimeData(file.offer); };
    EXPECT_EQ(dragOntoTarget(), std::nullopt) << "the target waited for the late answer";
    ASSERT_TRUE(mimePumpUntil([&] { return !file.late.empty(); })) << "the late file was not named to the user";
    EXPECT_EQ(file.late, (std::vector<std::pair<std::string, std::filesystem::path>>{
                             {"Payload.bin", file.written().parent_path()}}));
    std::ifstream in(file.written(), std::ios::binary);
    EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(in), {}) == file.payload);
}

namespace {

// The ghost drag's mime data counting the answers the toolkit asked of it and those it was given.
class CountedMimeData final : public GhostMimeData {
public:
    CountedMimeData(std::shared_ptr<GhostDragOffer> offer, std::atomic<int>& asked,
                    std::atomic<int>& answered)
        : GhostMimeData(std::move(offer)), asked_(&asked), answered_(&answered) {}

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        // The toolkit may let go of this mime data during the wait: locals only afterwards.
        std::atomic<int>* const answered = answered_;
        ++*asked_;
        QVariant answer = GhostMimeData::retrieveData(mimeType, type);
        ++*answered;
        return answer;
    }

private:
    std::atomic<int>* const asked_;
    std::atomic<int>* const answered_;
};

}  // namespace

// The program quits (a SIGTERM, the menu's Quit) while a drop target waits for a file whose copy is
// still arriving: the wait ends at once, and the program's loop with it; until then the loop kept
// turning, its timers running as the drag's progress does, and the user is told the file did not
// arrive.
TEST_F(GhostMimeDataX11, AQuitWhileAFilesCopyIsStillArrivingEndsItsWaitAndTheLoop) {
    startTarget("uri-list");
    LiveDrag drag(descriptorOf(1, DragStorageClass::promisedFile, "public.data"));
    testsupport::TemporaryFolder temporary{"ferrovel-ghost-x11"};
    platform::ManualDispatchQueueFactory timers;
    const auto watermark = DropWatermark::make(1'000'000, timers.makeQueue("app.ferrovel.drop-watermark"));
    auto provider =
        std::make_shared<StagedFileURLPromiseProvider>("public.data", std::weak_ptr<FilePromiseDelegate>());
    provider->setAdvertisedURL(temporary.path() / "staged.bin");
    std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> notDelivered;
    GhostDragOffer::Parts parts{{},
                                {{nullptr, provider, watermark, "Payload.bin", watermark}},
                                temporary.path() / "Ferrovel",
                                dragSessionHex(mimeSession),
                                drag.waiter,
                                drag.clock,
                                drag.probe,
                                drag.files};
    parts.onNotDelivered = [&](const std::string& name, const std::optional<std::filesystem::path>& folder) {
        notDelivered.emplace_back(name, folder);
    };
    const auto offer = GhostDragOffer::make(std::move(parts));
    std::atomic<int> asked{0};
    std::atomic<int> answered{0};
    window->makeMime = [&] { return new CountedMimeData(offer, asked, answered); };

    // While an answer waits the copy's bytes keep coming, and half a second into the wait the
    // program is asked to quit, as its SIGTERM handler does.
    // The GUI thread's processor time over that half second tells a wait that sleeps between its
    // slices from one that spins.
    const auto threadCPU = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    int turnsWhileWaiting = 0;
    std::optional<Clock::time_point> quitAsked;
    std::pair<Clock::time_point, std::chrono::nanoseconds> firstTurn;
    std::chrono::nanoseconds busy{0};
    std::chrono::nanoseconds waited{0};
    QTimer progress;
    progress.setInterval(20);
    QObject::connect(&progress, &QTimer::timeout, [&] {
        if (quitAsked || asked.load() == answered.load())
            return;
        watermark->recordAccepted(1000);
        if (++turnsWhileWaiting == 1)
            firstTurn = {Clock::now(), threadCPU()};
        if (turnsWhileWaiting == 25) {
            quitAsked = Clock::now();
            busy = threadCPU() - firstTurn.second;
            waited = *quitAsked - firstTurn.first;
            QCoreApplication::exit(0);
        }
    });
    progress.start();
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    bound.start(mimeBound);

    std::atomic<bool> released{false};
    std::thread driver = driveOntoTarget(target->lines().size(), released);
    // The program's own loop, as it runs; the drag starts in it and the target's request comes in it.
    const int status = QCoreApplication::exec();
    const auto ended = Clock::now();
    progress.stop();
    bound.stop();
    driver.join();
    ASSERT_TRUE(quitAsked) << "no answer waited for half a second within the bound";
    EXPECT_EQ(status, 0) << "the program's loop did not end with its quit";
    EXPECT_LT(ended - *quitAsked, std::chrono::seconds(3)) << "the wait went on after the quit";
    EXPECT_EQ(turnsWhileWaiting, 25);
    EXPECT_LT(busy, waited / 2) << "the GUI thread spun through the wait";
    EXPECT_EQ(answered.load(), asked.load());
    EXPECT_TRUE(drag.waiter->ending());
    EXPECT_EQ(notDelivered, (std::vector<std::pair<std::string, std::optional<std::filesystem::path>>>{
                                {"Payload.bin", std::nullopt}}));
}

namespace {

Bytes xdsReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void xdsWriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The names in a folder, sorted; none for a folder that is not there.
std::vector<std::string> xdsNamesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_F(GhostMimeDataX11, ADirectSaveTargetGetsTheFileInTheFolderItNamesAndNowhereElse) {
    testsupport::TemporaryFolder temporary{"ferrovel-ghost-xds"};
    Bytes payload(300'000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>((i * 167) ^ (i >> 5));
    const std::filesystem::path source = temporary.path() / "source.bin";
    xdsWriteBytes(source, payload);
    const std::filesystem::path folder = temporary.path() / "Target Folder";
    const std::string folderURI =
        QUrl::fromLocalFile(QString::fromStdString(folder.string())).toEncoded().toStdString();
    const std::string host = platform::networkHostName().value_or("");
    ASSERT_FALSE(host.empty());
    const Bytes other = bytesOf("already here");
    // One for the process, as the application has: a drag's mime data may go after the next drag began.
    const auto directSave = std::make_shared<platform::XcbDirectSaveSource>();

    struct Case {
        const char* name;
        std::string mode;
        std::string argument;
        bool nameTaken;
        // What the target hears, and the file that holds the payload afterwards (none: no file in the
        // target's folder but those there before).
        char answer;
        std::optional<std::string> landedAs;
    };
    const std::vector<Case> cases{
        {"the folder it names", "direct-save", folder.string(), false, 'S', "Payload.bin"},
        {"a name already taken", "direct-save", folder.string(), true, 'S', "Payload 2.bin"},
        {"no host named", "direct-save-uri", folderURI + "/Payload.bin", false, 'S', "Payload.bin"},
        {"another host", "direct-save-uri", "file://elsewhere.example" + folderURI.substr(7) + "/Payload.bin",
         false, 'E', std::nullopt},
        {"a name leaving its folder", "direct-save-uri", folderURI + "/../Payload.bin", false, 'E',
         std::nullopt},
        {"an escaped way out", "direct-save-uri", folderURI + "/%2E%2E/Payload.bin", false, 'E',
         std::nullopt},
        {"another scheme", "direct-save-uri", "sftp://" + host + folderURI.substr(7) + "/Payload.bin", false,
         'E', std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        if (c.nameTaken)
            xdsWriteBytes(folder / "Payload.bin", other);
        const std::filesystem::path receive = temporary.path() / ("Ferrovel " + std::string(c.name));
        startTarget(c.mode, {c.argument});
        if (HasFatalFailure())
            return;

        LiveDrag drag(descriptorOf(1, DragStorageClass::promisedFile, "public.data"));
        auto parts = registry_promise_rig::promiseParts(drag.registry, drag.probe, drag.files, drag.clock,
                                                        mimeSession, mimeGeneration, "Payload.bin");
        auto registry = drag.registry;
        parts.requestHandler = [registry, source](const DragRepresentationRequest& request) {
            registry->deliverFile(request.requestID, source, std::nullopt);
        };
        auto delegate = RegistryFilePromiseDelegate::make(std::move(parts));
        auto provider = std::make_shared<StagedFileURLPromiseProvider>("public.data", delegate);
        std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> notDelivered;
        GhostDragOffer::Parts offerParts{{},          {{delegate, provider, nullptr, "Payload.bin", nullptr}},
                                         receive,     dragSessionHex(mimeSession),
                                         drag.waiter, drag.clock,
                                         drag.probe,  drag.files};
        offerParts.onNotDelivered = [&](const std::string& name,
                                        const std::optional<std::filesystem::path>& at) {
            notDelivered.emplace_back(name, at);
        };
        offerParts.directSave = directSave;
        offerParts.hostName = host;
        auto offer = GhostDragOffer::make(std::move(offerParts));
        window->makeMime = [&] { return new GhostMimeData(offer); };

        const auto read = dragOntoTarget();
        EXPECT_EQ(read, std::optional<Bytes>(Bytes{static_cast<uint8_t>(c.answer)})) << target->tail();
        EXPECT_TRUE(
            target->waitForLine([](const std::string& line) { return line == "suggested Payload.bin"; }, 0,
                                std::chrono::milliseconds(1)))
            << target->tail();
        std::vector<std::string> expected =
            c.nameTaken ? std::vector<std::string>{"Payload.bin"} : std::vector<std::string>{};
        if (c.landedAs)
            expected.push_back(*c.landedAs);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(xdsNamesIn(folder), expected);
        // Nothing beside the folder either: only the source and the folders of the cases.
        EXPECT_FALSE(std::filesystem::exists(temporary.path() / "Payload.bin"));
        if (c.nameTaken) {
            EXPECT_TRUE(xdsReadBytes(folder / "Payload.bin") == other);
        }
        if (c.landedAs) {
            EXPECT_TRUE(xdsReadBytes(folder / *c.landedAs) == payload);
            EXPECT_TRUE(notDelivered.empty());
        } else {
            // Refused: the user is told, and the copy is in the receive folder.
            const std::filesystem::path kept = receive / dragSessionHex(mimeSession);
            EXPECT_TRUE(mimePumpUntil([&] { return !notDelivered.empty(); }));
            EXPECT_EQ(notDelivered,
                      (std::vector<std::pair<std::string, std::optional<std::filesystem::path>>>{
                          {"Payload.bin", kept}}));
            EXPECT_TRUE(xdsReadBytes(kept / "Payload.bin") == payload);
        }
        target.reset();
    }
}

}  // namespace ghostmimex11
}  // namespace ferrovel
