/*
 * Builds a ghost drag proxy around test doubles and lets a test drive it step by step, without a
 * screen or real time. The rig hands the doubles to the proxy and keeps shared pointers to those a
 * test needs, so answers are scripted before a call and records are read after it. The helpers
 * armed, pressing and dragging build on one another and take the proxy from prepare and activate
 * through launch to a running session. The hit tester reads its time from the same manual queues
 * that run the proxy's retries and deadlines, so its timestamps follow a test's advances exactly.
 * What the proxy reports back lands in the owner journal.
 */
#pragma once
// The ghost drag over inert collaborators that record what they are asked, on manual queues: a panel
// that never shows, a hit tester, press and input posters, an icon renderer and a landing describer.
#include <QImage>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/RemoteDragProxy/GhostDragProxy.h"
#include "FerrovelApp/RemoteDragProxy/ValueFilePromiseDelegate.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/ProcessRunner.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel::ghostproxyrig {

// The identity manifestOf puts on a manifest. A test makes a foreign drag by changing this or the
// generation, since the proxy compares both.
inline const DragSessionID session{0xAB, 0xCD};
// Must not be zero: prepare refuses a manifest of generation 0.
inline constexpr uint64_t generation = 5;

// Settings keep just their latest value, while session starts are kept as a list. Ids and requests
// are pushed together, so the same index in both vectors belongs to the same start.
class RecordingPanel final : public GhostDragPanel {
public:
    void setFrameOrigin(Point appKitOrigin) override { origin = appKitOrigin; }
    void setIgnoresMouseEvents(bool value) override { ignores = value; }
    void orderFrontRegardless() override { shown = true; }
    void orderOut() override { shown = false; }
    uint64_t windowNumber() const override { return number; }
    void beginDraggingSession(uint64_t id, GhostDragSessionRequest request) override {
        sessions.push_back(id);
        requests.push_back(std::move(request));
    }

    // The hit tester has to answer this number before the proxy posts a press. Anything else, such
    // as 999 or no window, counts as the seam being routed elsewhere.
    uint64_t number = 77;
    // Empty until the panel is placed, which tells an unplaced panel from one placed at 0,0.
    std::optional<Point> origin;
    // Starts as true, so a false read after a launch can only come from a call by the proxy.
    bool ignores = true;
    bool shown = false;
    std::vector<uint64_t> sessions;
    std::vector<GhostDragSessionRequest> requests;
};

class RecordingPanelMaker final : public GhostDragPanelMaking {
public:
    std::shared_ptr<GhostDragPanel> makePanel(std::weak_ptr<GhostDragViewOwning> viewOwner) override {
        owner = std::move(viewOwner);
        // Counted before the refusal below, so an attempt that yields no panel is counted too.
        ++made;
        if (makesNone)
            return nullptr;
        return panel;
    }
    bool makesNone = false;
    // Built up front and returned by each successful makePanel, so a test can read its number
    // before the proxy has asked for a panel.
    std::shared_ptr<RecordingPanel> panel = std::make_shared<RecordingPanel>();
    std::weak_ptr<GhostDragViewOwning> owner;
    int made = 0;
};

// Gives the same answer until a test changes it, and stamps each question with the manual clock.
// With no advance since the start the stamp is 0; a retry 16 ms later is stamped 16 ms.
class ScriptedHitTester final : public DragProxyHitTesting {
public:
    explicit ScriptedHitTester(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}
    std::optional<uint64_t> windowNumber(Point appKitPoint) override {
        askedAt.push_back(clock_->uptimeNanos());
        points.push_back(appKitPoint);
        return answer;
    }
    // Empty means no window at the point, which is also the state before a test sets it.
    std::optional<uint64_t> answer;
    std::vector<uint64_t> askedAt;
    std::vector<Point> points;

private:
    std::shared_ptr<platform::Clock> clock_;
};

class RecordingPressPoster final : public DragProxyPressPosting {
public:
    void postPress(Point global) override {
        // Throws before recording, so a failed attempt leaves presses empty and cannot be mistaken
        // for a posted one.
        if (fails)
            throw AppKitRemoteDragProxyError(AppKitRemoteDragProxyError::Kind::unavailableMouseEvent);
        presses.push_back(global);
    }
    bool fails = false;
    std::vector<Point> presses;
};

class RecordingInputPoster final : public SeamCaptureInputPosting {
public:
    void postMouseEvent(platform::InputEventType type, Point at) override {
        if (fails)
            throw AppKitRemoteDragProxyError(AppKitRemoteDragProxyError::Kind::unavailableMouseEvent);
        // Coordinates are cut to whole numbers, not rounded: a release at 600.9,400 reads "up
        // 600,400". An event other than a left button release reads "mouse ", so an unexpected
        // type shows up in the comparison.
        posts.push_back((type == platform::InputEventType::leftMouseUp ? "up " : "mouse ") +
                        std::to_string(static_cast<int>(at.x)) + "," +
                        std::to_string(static_cast<int>(at.y)));
    }
    void postEscape() override {
        if (fails)
            throw AppKitRemoteDragProxyError(AppKitRemoteDragProxyError::Kind::unavailableMouseEvent);
        posts.push_back("escape");
    }
    bool fails = false;
    std::vector<std::string> posts;
};

class RecordingIcons final : public DragProxyIconRendering {
public:
    QImage icon(const DragProxyItemPresentation& presentation, QSize size) override {
        asked.push_back(presentation);
        // The image has exactly the requested size, so the frames the proxy computes depend on its
        // own layout and not on a real icon.
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::red);
        return image;
    }
    std::vector<DragProxyItemPresentation> asked;
};

class FixedLanding final : public DragProxyLandingDescribing {
public:
    std::optional<std::string> landingDescription(Point appKitPoint) override {
        points.push_back(appKitPoint);
        return text;
    }
    // Reset it to stand for a point that cannot be described; the proxy then traces "unknown".
    std::optional<std::string> text = std::string("Target layer=0");
    std::vector<Point> points;
};

// Returns at once: values that are not there yet are not waited for.
class NoWait final : public DragDeferredValueWaiting {
public:
    void wait(const Wait&) override {}
};

// What the owner was told: each start as "began", each end as "ended none -" or "ended copy 100,880".
struct OwnerJournal {
    std::vector<std::string> began;
    std::vector<std::string> lines;
    // The active flag as it was reported, in order: a drag that ran to its end leaves true, then
    // false.
    std::vector<bool> active;
};

inline std::string operationText(DragOperation operation) {
    // Whatever is not a copy reads "none", so the text cannot tell other operations apart.
    return operation == DragOperation::copy ? "copy" : "none";
}

// Members are initialised in the order they are declared and destroyed in reverse. The queues must
// therefore stand above the hit tester, which takes their clock, and the proxy stands last so that
// its reference is dropped while the state its callbacks use still exists. Those callbacks hold
// the address of the rig, so a rig must stay where it was built.
struct ProxyRig {
    testsupport::TemporaryFolder temporary{"ferrovel-ghost-proxy"};
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    // The constructor's initialiser replaces this default with a probe of the mode it is given.
    std::shared_ptr<DragHostAccessProbe> probe =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<DragRepresentationCache> cache = DragRepresentationCache::make();
    std::shared_ptr<platform::PosixFileCalls> files = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<RecordingPanelMaker> panels = std::make_shared<RecordingPanelMaker>();
    std::shared_ptr<ScriptedHitTester> hitTester = std::make_shared<ScriptedHitTester>(queues->clock());
    std::shared_ptr<RecordingPressPoster> pressPoster = std::make_shared<RecordingPressPoster>();
    std::shared_ptr<RecordingInputPoster> inputPoster = std::make_shared<RecordingInputPoster>();
    std::shared_ptr<RecordingIcons> icons = std::make_shared<RecordingIcons>();
    std::shared_ptr<FixedLanding> landing = std::make_shared<FixedLanding>();
    std::shared_ptr<LocalGhostDragPasteboardStamp> stamp = std::make_shared<LocalGhostDragPasteboardStamp>();
    std::shared_ptr<platform::SimulatedDragSelection> dragPasteboard =
        std::make_shared<platform::SimulatedDragSelection>();
    // Used to turn global points, with y growing downwards, into AppKit points: y 400 becomes 1080
    // - 400 = 680. Zero means there is no height to flip by.
    double mainHeight = 1080;
    std::vector<DragRepresentationRequest> requests;
    OwnerJournal owner;
    DragManifest manifest;
    std::shared_ptr<DragRepresentationProviderRegistry> registry;
    std::shared_ptr<GhostDragProxy> proxy;

    // stagedFiles, materializations and sourceOrigins are left out unless given.
    explicit ProxyRig(DragManifest dragManifest,
                      DragHostAccessProbe::Mode mode = DragHostAccessProbe::Mode::allowAndRecord,
                      std::shared_ptr<DragStagedFileStore> staged = nullptr,
                      std::shared_ptr<DropMaterializationCoordinator> coordinator = nullptr)
        : probe(DragHostAccessProbe::make(mode)), manifest(std::move(dragManifest)) {
        // Made before the parts because they need it, and on the same manifest, cache, probe and
        // file calls the rig holds, so both sides work on the same objects.
        registry = DragRepresentationProviderRegistry::make({manifest, cache,
                                                             std::make_shared<SystemDragIDGenerator>(probe),
                                                             nullptr, std::nullopt, nullptr, files});
        GhostDragProxy::Parts parts;
        parts.cache = cache;
        parts.providerRegistry = registry;
        parts.hostAccess = probe;
        parts.requestHandler = [this](const DragRepresentationRequest& request) {
            requests.push_back(request);
        };
        parts.iconRenderer = icons;
        parts.inputPoster = inputPoster;
        parts.pressPoster = pressPoster;
        parts.hitTester = hitTester;
        parts.landingSite = landing;
        parts.panels = panels;
        parts.stagedFiles = std::move(staged);
        parts.materializations = std::move(coordinator);
        parts.stamp = stamp;
        parts.dragPasteboard = dragPasteboard;
        parts.queues = queues;
        // Reads the member at the time of the call, so a test may still change mainHeight after
        // the rig is built.
        parts.mainDisplayHeight = [this] { return mainHeight; };
        parts.waiter = std::make_shared<NoWait>();
        parts.files = files;
        parts.processRunner = std::make_shared<platform::ScriptedProcessRunner>();
        parts.valuePromiseQueue = ValueFilePromiseDelegate::makeSharedQueue();
        parts.receiveFolder = temporary.path() / "Ferrovel";
        parts.onProxyDragActiveChanged = [this](bool active) { owner.active.push_back(active); };
        proxy = GhostDragProxy::make(std::move(parts));
        proxy->setOnSessionBegan([this](const DragSessionID& id, uint64_t gen) {
            // Compares both halves of the identity, so a start reported for a wrong session or
            // generation fails any test that expects plain "began".
            owner.began.push_back(id == session && gen == generation ? "began" : "began (another drag)");
        });
        // As the drag owner has it.
        usePolicy(DragNativeLaunchAcknowledgementPolicy::nativeLaunch);
        proxy->setOnSessionEnded(
            [this](const DragSessionID&, uint64_t, DragOperation operation, std::optional<Point> point) {
                // The point is written as the proxy hands it over, cut to whole numbers; the dash
                // marks an end without a point.
                owner.lines.push_back("ended " + operationText(operation) + " " +
                                      (point ? std::to_string(static_cast<int>(point->x)) + "," +
                                                   std::to_string(static_cast<int>(point->y))
                                             : std::string("-")));
            });
    }
    void usePolicy(DragNativeLaunchAcknowledgementPolicy policy) {
        // Changes a copy and sets it back, so the other fields keep their values. Choose the
        // policy before armed, because the activation policy reports the start during activate.
        auto acknowledgement = proxy->launchAcknowledgement();
        acknowledgement.policy = policy;
        proxy->setLaunchAcknowledgement(acknowledgement);
    }
    void armed() {
        // The order matters: activate throws manifestNotPrepared when nothing was prepared.
        proxy->prepare(manifest);
        proxy->activate(manifest);
    }
    // Armed, launched at the point, the seam routed to the panel and the press posted.
    void pressing(Point at = {600, 400}) {
        armed();
        // Set before launch, because the first hit test happens inside that call. With the panel's
        // own number as the answer the press goes out at once, without advancing the queues.
        hitTester->answer = panels->panel->number;
        proxy->launch(at);
    }
    // Pressing, and the press arrived: the drag session began.
    void dragging() {
        pressing();
        // The panel is placed 67 left of and below the seam point, so 67,67 in the view lies under
        // the pointer. This call makes the panel record a session, and the next line needs its id.
        proxy->viewPressed({67, 67});
        proxy->draggingSessionBegan(panels->panel->sessions.back());
    }
    // Needs a session that has begun: with an empty list back() is undefined.
    uint64_t liveSession() const { return panels->panel->sessions.back(); }
};

inline DragRepresentationDescriptor representation(uint32_t id, const char* uti, DragStorageClass storage,
                                                   std::optional<uint64_t> declared = std::nullopt) {
    DragRepresentationDescriptor d;
    d.id = DragRepresentationID{id};
    d.uti = uti;
    d.storage = storage;
    d.declaredByteCount = declared;
    return d;
}

inline DragManifest manifestOf(std::vector<DragManifestItem> items) {
    DragManifest manifest;
    manifest.sessionID = session;
    manifest.generation = generation;
    manifest.sourceMachineID = MachineID{"source-mac"};
    // Counted before the list is moved away below. The field has 16 bits, so more than 65535 items
    // would wrap.
    manifest.preview.itemCount = static_cast<uint16_t>(items.size());
    manifest.preview.primaryUTI = "public.data";
    manifest.items = std::move(items);
    return manifest;
}

// One promised file and one text value.
inline DragManifest fileAndText() {
    // Both representations have id 1, under items 1 and 2. The tests prepare this manifest without
    // an error, so the id need not be unique across items.
    return manifestOf(
        {DragManifestItem{1,
                          std::string("Report.pdf"),
                          {representation(1, "public.data", DragStorageClass::promisedFile, 2048)}},
         DragManifestItem{
             2,
             std::nullopt,
             {representation(1, "public.utf8-plain-text", DragStorageClass::boundedValue, 12)}}});
}

}  // namespace ferrovel::ghostproxyrig
