#include "FerrovelApp/RemoteDragProxy/GhostDragProxy.h"

#include <stdexcept>

#include "FerrovelApp/CrossedDrop/SafeDropFilename.h"
#include "FerrovelApp/RemoteDragProxy/RegistryFilePromiseDelegate.h"
#include "FerrovelApp/RemoteDragProxy/ValueFilePromiseDelegate.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UniformTypeTable.h"

namespace ferrovel {

namespace {

void trace(const std::string& message) {
    DebugTrace::log(GhostDragProxy::traceCategory, message);
}

// The moved-sample counts worth a trace line.
bool isTracedSampleCount(int64_t count) {
    switch (count) {
        case 1:
        case 2:
        case 5:
        case 10:
        case 25:
        case 50:
        case 100:
        case 250:
        case 500:
            return true;
        default:
            return count > 0 && count % 1000 == 0;
    }
}

std::string safeNameOr(const std::optional<std::string>& candidate) {
    if (candidate)
        if (auto safe = safeDropFilename(*candidate))
            return *safe;
    return GhostDragProxy::fallbackFilename;
}

}  // namespace

const char* dragProxyRefusalTraceWord(DragProxyRefusal refusal) {
    switch (refusal) {
        case DragProxyRefusal::notActivated:
            return "notActivated";
        case DragProxyRefusal::alreadyActivated:
            return "alreadyActivated";
        case DragProxyRefusal::alreadyLaunching:
            return "alreadyLaunching";
        case DragProxyRefusal::alreadyDragging:
            return "alreadyDragging";
        case DragProxyRefusal::unsolicitedPress:
            return "unsolicitedPress";
        case DragProxyRefusal::stalePressDeadline:
            return "stalePressDeadline";
        case DragProxyRefusal::retired:
            return "retired";
    }
    return "unknown";
}

DragProxyRefusal seamEntryRefusal(DragProxyLaunchPhase phase) {
    switch (phase) {
        case DragProxyLaunchPhase::pressing:
            return DragProxyRefusal::alreadyLaunching;
        case DragProxyLaunchPhase::dragging:
            return DragProxyRefusal::alreadyDragging;
        case DragProxyLaunchPhase::retired:
            return DragProxyRefusal::retired;
        case DragProxyLaunchPhase::inert:
        case DragProxyLaunchPhase::armed:
            break;
    }
    return DragProxyRefusal::notActivated;
}

std::shared_ptr<GhostDragProxy> GhostDragProxy::make(Parts parts) {
    if (!parts.cache || !parts.providerRegistry || !parts.hostAccess || !parts.requestHandler ||
        !parts.iconRenderer || !parts.inputPoster || !parts.pressPoster || !parts.hitTester ||
        !parts.landingSite || !parts.panels || !parts.stamp || !parts.dragPasteboard || !parts.queues ||
        !parts.mainDisplayHeight || !parts.waiter || !parts.files || !parts.processRunner ||
        !parts.valuePromiseQueue)
        throw std::invalid_argument("a ghost drag needs every one of its collaborators");
    return std::shared_ptr<GhostDragProxy>(new GhostDragProxy(std::move(parts)));
}

GhostDragProxy::GhostDragProxy(Parts parts) : parts_(std::move(parts)) {}

GhostDragProxy::~GhostDragProxy() {
    if (pressDeadline_)
        pressDeadline_->cancel();
    if (aimTask_)
        aimTask_->cancel();
}

std::vector<DragNativeItemProjection> GhostDragProxy::project(const DragManifest& manifest) const {
    manifest.validate();
    std::vector<DragNativeItemProjection> projections;
    projections.reserve(manifest.items.size());
    for (const auto& item : manifest.items)
        projections.emplace_back(item);
    return projections;
}

double GhostDragProxy::mainHeight() const {
    return parts_.mainDisplayHeight();
}

void GhostDragProxy::refuse(const char* step, DragProxyRefusal refusal) const {
    trace(std::string(step) + " refused — " + dragProxyRefusalTraceWord(refusal));
}

void GhostDragProxy::activeChanged(bool active) const {
    if (parts_.onProxyDragActiveChanged)
        parts_.onProxyDragActiveChanged(active);
}

// ---- prepare and activate ----

void GhostDragProxy::prepare(const DragManifest& manifest) {
    auto projections = project(manifest);
    preparedManifest_ = manifest;
    preparedProjections_ = std::move(projections);
}

void GhostDragProxy::activate(const DragManifest& manifest) {
    if (!preparedManifest_)
        throw AppKitRemoteDragProxyError(AppKitRemoteDragProxyError::Kind::manifestNotPrepared);
    if (manifest.sessionID != preparedManifest_->sessionID ||
        manifest.generation != preparedManifest_->generation)
        throw AppKitRemoteDragProxyError(AppKitRemoteDragProxyError::Kind::manifestChanged);
    auto projections = project(manifest);
    preparedProjections_ = projections;

    std::unordered_set<DragRepresentationKey> cachedKeys;
    for (const auto& item : manifest.items)
        for (const auto& representation : item.representations) {
            const DragRepresentationKey key{manifest.sessionID, item.itemID, representation.id};
            if (representation.storage == DragStorageClass::boundedValue && parts_.cache->value(key))
                cachedKeys.insert(key);
        }

    parts_.hostAccess->authorize(DragHostAccessProbe::Boundary::appKitUI);

    switch (phase_) {
        case DragProxyLaunchPhase::armed:
        case DragProxyLaunchPhase::pressing:
        case DragProxyLaunchPhase::dragging:
            refuse("activate", DragProxyRefusal::alreadyActivated);
            return;
        case DragProxyLaunchPhase::retired:
            throw AppKitRemoteDragProxyError::launchOutOfOrder(DragProxyLaunchPhase::retired);
        case DragProxyLaunchPhase::inert:
            break;
    }

    phase_ = DragProxyLaunchPhase::armed;
    if (!panel_)
        panel_ = parts_.panels->makePanel(weak_from_this());
    preparedItems_ = buildDraggingItems(manifest, projections, cachedKeys);
    activeChanged(true);

    const auto loaders = loaders_;
    for (const auto& loader : loaders)
        loader->requestIfNeeded();

    if (!acknowledgement_.retired) {
        acknowledgement_.isActivated = true;
        if (acknowledgement_.policy == DragNativeLaunchAcknowledgementPolicy::activation &&
            !acknowledgement_.consumed) {
            acknowledgement_.consumed = true;
            if (const auto began = onSessionBegan_)
                began(manifest.sessionID, manifest.generation);
        }
    }
}

// ---- the dragging items ----

std::vector<PreparedDragItem> GhostDragProxy::buildDraggingItems(
    const DragManifest& manifest, const std::vector<DragNativeItemProjection>& projections,
    const std::unordered_set<DragRepresentationKey>& cachedKeys) {
    retention_->reset();
    // Let go of the idle promises after the store's lock.
    { const auto idle = lifetimes_->removeIdleEntries(); }
    loaders_.clear();
    advertisesAFileURL_ = false;
    stagedWithNothingToAdvertise_ = false;

    const auto clock = parts_.queues->clock();
    const auto makeLoader = [&](const DragRepresentationKey& key) {
        auto loader =
            DeferredDragValueLoader::make({parts_.cache, parts_.providerRegistry, key, manifest.generation,
                                           parts_.requestHandler, parts_.waiter, clock});
        loaders_.push_back(loader);
        return loader;
    };

    std::vector<PreparedDragItem> items;
    for (size_t index = 0; index < projections.size(); ++index) {
        const auto& projection = projections[index];
        const DragManifestItem& item = projection.item();
        PreparedDragItem prepared;
        if (const auto* values = std::get_if<DragNativeItemProjection::CachedValues>(&projection.value)) {
            PreparedDragItem::PasteboardItem pasteboardItem;
            for (const auto& representation : values->item.representations) {
                const DragRepresentationKey key{manifest.sessionID, item.itemID, representation.id};
                std::shared_ptr<DragValueProviding> provider;
                if (cachedKeys.count(key))
                    provider =
                        CachedDragValueProvider::make(parts_.cache, key, representation.uti, retention_);
                else
                    provider =
                        DeferredDragValueProvider::make(makeLoader(key), representation.uti, retention_);
                retention_->keep(provider);
                pasteboardItem.values.push_back({representation.uti, provider});
            }
            prepared.writer = std::move(pasteboardItem);
        } else if (const auto* value =
                       std::get_if<DragNativeItemProjection::ValueAsFilePromise>(&projection.value)) {
            const DragRepresentationKey key{manifest.sessionID, item.itemID, value->representation.id};
            const std::string filename = safeNameOr(item.suggestedName);
            auto loader = cachedKeys.count(key) ? nullptr : makeLoader(key);
            auto delegate =
                ValueFilePromiseDelegate::make({parts_.cache, key, loader, filename, parts_.hostAccess,
                                                parts_.files, parts_.valuePromiseQueue});
            auto provider =
                std::make_shared<StagedFileURLPromiseProvider>(value->representation.uti, delegate);
            lifetimes_->insert({provider, delegate, manifest.sessionID, manifest.generation});
            prepared.writer = PreparedDragItem::PromisedFile{provider, delegate, nullptr, filename, nullptr};
        } else {
            const auto& file = std::get<DragNativeItemProjection::File>(projection.value);
            const auto& representation = file.representation;
            const DragRepresentationKey key{manifest.sessionID, item.itemID, representation.id};
            auto materialization =
                parts_.materializations ? parts_.materializations->materialization(key) : nullptr;
            const auto staged =
                parts_.stagedFiles ? parts_.stagedFiles->existingStagedFile(key) : std::nullopt;
            const std::string filename = safeNameOr(
                representation.suggestedFilename ? representation.suggestedFilename : item.suggestedName);
            RegistryFilePromiseDelegate::Parts delegateParts;
            delegateParts.registry = parts_.providerRegistry;
            delegateParts.hostAccess = parts_.hostAccess;
            delegateParts.lifetimeStore = lifetimes_;
            delegateParts.sessionID = manifest.sessionID;
            delegateParts.generation = manifest.generation;
            delegateParts.itemID = item.itemID;
            delegateParts.representationID = representation.id;
            delegateParts.filename = filename;
            delegateParts.expandsArchive = UniformTypeTable::conforms(representation.uti, "public.directory");
            delegateParts.stagedURL = staged;
            delegateParts.stagedFiles = parts_.stagedFiles;
            delegateParts.materialization = materialization;
            if (parts_.sourceOrigins) {
                delegateParts.sourceOrigin = parts_.sourceOrigins->origin(manifest, item.itemID);
                delegateParts.probes = parts_.sourceOrigins->probes();
            } else {
                delegateParts.probes = DragFilesystemIdentityProbes::standard(parts_.files);
            }
            delegateParts.requestHandler = parts_.requestHandler;
            delegateParts.files = parts_.files;
            delegateParts.processRunner = parts_.processRunner;
            delegateParts.clock = clock;
            auto delegate = RegistryFilePromiseDelegate::make(std::move(delegateParts));
            auto provider = std::make_shared<StagedFileURLPromiseProvider>(representation.uti, delegate);
            std::optional<std::filesystem::path> advertised =
                materialization && materialization->advertisedURL() ? materialization->advertisedURL()
                                                                    : staged;
            std::shared_ptr<DropWatermark> stagedWatermark;
            if (advertised && materialization && !materialization->advertisedURL())
                stagedWatermark = materialization->watermark();
            provider->setAdvertisedURL(advertised);
            if (advertised) {
                advertisesAFileURL_ = true;
            } else if (materialization) {
                stagedWithNothingToAdvertise_ = true;
                trace("ghost item " + std::to_string(item.itemID) +
                      " staged but has no Drive path to advertise — promise-only. Ferrovel Drive refused the "
                      "drop or is not mounted on this Mac (the drive category says which)");
            }
            lifetimes_->insert({provider, delegate, manifest.sessionID, manifest.generation});
            prepared.writer = PreparedDragItem::PromisedFile{provider, delegate, stagedWatermark, filename,
                                                             materialization ? materialization->watermark()
                                                                             : nullptr};
        }
        prepared.presentation = DragProxyItemPresentation::of(item, index, manifest.preview.primaryUTI);
        const double offset = itemOrigin + prepared.presentation.cascade;
        prepared.frame = Rect(offset, offset, imageSide, imageSide);
        prepared.image = parts_.iconRenderer->icon(
            prepared.presentation, QSize(static_cast<int>(imageSide), static_cast<int>(imageSide)));
        items.push_back(std::move(prepared));
    }
    return items;
}

// ---- launch ----

void GhostDragProxy::launch(Point at) {
    if (phase_ != DragProxyLaunchPhase::armed) {
        refuse("seam entry", seamEntryRefusal(phase_));
        return;
    }
    phase_ = DragProxyLaunchPhase::pressing;
    try {
        parts_.hostAccess->authorize(DragHostAccessProbe::Boundary::appKitUI);
    } catch (const DragHostAccessProbe::Denied&) {
        launchFailed();
        return;
    }
    if (!panel_) {
        launchFailed();
        return;
    }
    launchPoint_ = at;
    appKitLaunchPoint_ = flippedAgainstMainDisplay(at, mainHeight());
    panel_->setFrameOrigin(
        {appKitLaunchPoint_.x - GhostDragPanel::side / 2, appKitLaunchPoint_.y - GhostDragPanel::side / 2});
    panel_->setIgnoresMouseEvents(false);
    panel_->orderFrontRegardless();
    aim(0);
}

void GhostDragProxy::launchFailed() {
    log_.error("native drag proxy: could not launch the ghost at the seam");
    trace("seam entry — launch failed before the drag");
    retire(true);
}

void GhostDragProxy::aim(int attempt) {
    if (phase_ != DragProxyLaunchPhase::pressing || !panel_)
        return;
    const auto hit = parts_.hitTester->windowNumber(appKitLaunchPoint_);
    const uint64_t own = panel_->windowNumber();
    if (hit && *hit == own) {
        postPress(attempt);
        return;
    }
    if (attempt >= aimAttempts - 1) {
        trace("seam entry — the window server routes the seam to window " +
              (hit ? std::to_string(*hit) : "none") + " not the ghost host " + std::to_string(own) +
              "; press withheld");
        retire(true);
        return;
    }
    const std::weak_ptr<GhostDragProxy> weak = weak_from_this();
    aimTask_ = parts_.queues->mainQueue()->makeTimer(aimRetryNanos, 0, 0, [weak, attempt] {
        if (auto self = weak.lock())
            self->aim(attempt + 1);
    });
}

void GhostDragProxy::postPress(int attempt) {
    try {
        parts_.pressPoster->postPress(launchPoint_);
    } catch (const std::exception&) {
        log_.error("native drag proxy: could not post the press at the seam");
        trace("seam entry — launch failed before the drag");
        retire(true);
        return;
    }
    postedPressPoint_ = launchPoint_;
    armPressDeadline();
    trace("seam entry — real press posted after " + std::to_string(attempt) +
          (attempt == 1 ? " retry" : " retries") + ", awaiting AppKit delivery");
}

void GhostDragProxy::armPressDeadline() {
    if (pressDeadline_)
        pressDeadline_->cancel();
    const std::weak_ptr<GhostDragProxy> weak = weak_from_this();
    pressDeadline_ = parts_.queues->mainQueue()->makeTimer(pressDeadlineNanos, 0, 0, [weak] {
        if (auto self = weak.lock())
            self->pressDeadlinePassed();
    });
}

void GhostDragProxy::pressDeadlinePassed() {
    if (phase_ == DragProxyLaunchPhase::pressing) {
        phase_ = DragProxyLaunchPhase::retired;
        trace("press deadline — AppKit never delivered the press; releasing it");
        releaseStrandedPress();
        finish(true);
        return;
    }
    refuse("press deadline", phase_ == DragProxyLaunchPhase::retired ? DragProxyRefusal::retired
                                                                     : DragProxyRefusal::stalePressDeadline);
    hidePanel();
}

void GhostDragProxy::releaseStrandedPress() {
    if (didReleaseStuckPress_ || !postedPressPoint_)
        return;
    didReleaseStuckPress_ = true;
    try {
        parts_.inputPoster->postMouseEvent(platform::InputEventType::leftMouseUp, *postedPressPoint_);
    } catch (const std::exception&) {
        log_.error("native drag proxy: could not release a stranded destination press");
    }
}

// ---- the drag session ----

void GhostDragProxy::viewPressed(Point location) {
    if (phase_ != DragProxyLaunchPhase::pressing) {
        refuse("real press", phase_ == DragProxyLaunchPhase::retired ? DragProxyRefusal::retired
                                                                     : DragProxyRefusal::unsolicitedPress);
        return;
    }
    if (!panel_ || preparedItems_.empty()) {
        retire(true);
        return;
    }
    phase_ = DragProxyLaunchPhase::dragging;
    if (pressDeadline_)
        pressDeadline_->cancel();
    pressDeadline_.reset();
    if (aimTask_)
        aimTask_->cancel();
    aimTask_.reset();

    GhostDragSessionRequest request;
    request.pressLocation = location;
    for (auto& item : preparedItems_) {
        const double cascade = item.presentation.cascade;
        item.frame = Rect(location.x - imageSide / 2 + cascade, location.y - imageSide / 2 + cascade,
                          imageSide, imageSide);
        request.images.push_back({item.image, item.frame});
    }
    trackedMotionSamples_ = 0;
    request.offer = makeOffer();
    const uint64_t session = ++lastSession_;
    activeSession_ = session;
    sessionBegun_ = false;
    // Keeps the panel (and so this step's caller) alive for as long as the toolkit's drag loop runs.
    const auto panel = panel_;
    const auto self = shared_from_this();
    panel->beginDraggingSession(session, std::move(request));
}

std::shared_ptr<GhostDragOffer> GhostDragProxy::makeOffer() const {
    GhostDragOffer::Parts parts;
    for (const auto& item : preparedItems_) {
        if (const auto* pasteboardItem = std::get_if<PreparedDragItem::PasteboardItem>(&item.writer)) {
            parts.values.insert(parts.values.end(), pasteboardItem->values.begin(),
                                pasteboardItem->values.end());
        } else {
            const auto& file = std::get<PreparedDragItem::PromisedFile>(item.writer);
            parts.files.push_back({file.delegate,
                                   std::dynamic_pointer_cast<StagedFileURLPromiseProvider>(file.provider),
                                   file.stagedWatermark, file.filename, file.progress});
        }
    }
    parts.receiveFolder = parts_.receiveFolder;
    parts.sessionHex = preparedManifest_ ? dragSessionHex(preparedManifest_->sessionID) : std::string();
    parts.waiter = parts_.waiter;
    parts.clock = parts_.queues->clock();
    parts.hostAccess = parts_.hostAccess;
    parts.fileCalls = parts_.files;
    parts.onNotDelivered = parts_.onFileNotDelivered;
    parts.directSave = parts_.directSave;
    parts.hostName = parts_.hostName;
    parts.onAnsweredLate = parts_.onFileAnsweredLate;
    return GhostDragOffer::make(std::move(parts));
}

std::string GhostDragProxy::boardDescription(const GhostDragOffer& offer) const {
    std::string types;
    for (const QString& format : offer.formats())
        types += (types.empty() ? "\"" : ", \"") + format.toStdString() + "\"";
    return "ghost board items=" + std::to_string(preparedItems_.size()) + " types=[" + types +
           "] advertisedURL=" + (advertisesAFileURL_ ? "present" : "absent") +
           " staged=" + (stagedWithNothingToAdvertise_ ? "yes-but-no-mount" : "n/a");
}

void GhostDragProxy::draggingSessionBegan(uint64_t session) {
    if (activeSession_ != session || sessionBegun_)
        return;
    sessionBegun_ = true;
    parts_.stamp->claim(parts_.dragPasteboard->changeCount());
    if (panel_)
        panel_->setIgnoresMouseEvents(true);
    trace("ghost launched from a real press at the seam");
    trace(boardDescription(*makeOffer()));
    if (acknowledgement_.isActivated && !acknowledgement_.retired &&
        acknowledgement_.policy == DragNativeLaunchAcknowledgementPolicy::nativeLaunch &&
        !acknowledgement_.consumed) {
        acknowledgement_.consumed = true;
        if (preparedManifest_)
            if (const auto began = onSessionBegan_)
                began(preparedManifest_->sessionID, preparedManifest_->generation);
    }
}

void GhostDragProxy::draggingSessionMoved(uint64_t session) {
    if (activeSession_ != session)
        return;
    ++trackedMotionSamples_;
    if (isTracedSampleCount(trackedMotionSamples_))
        trace("session tracked " + std::to_string(trackedMotionSamples_) + " samples");
}

void GhostDragProxy::draggingSessionEnded(uint64_t session, Point appKitPoint, bool accepted) {
    if (activeSession_ != session || !preparedManifest_)
        return;
    // The owner may let go of the ghost when it hears of the end.
    const auto self = shared_from_this();
    const DragOperation operation = accepted ? DragOperation::copy : DragOperation::none;
    activeSession_.reset();
    acknowledgement_.retired = true;
    phase_ = DragProxyLaunchPhase::retired;
    if (pressDeadline_)
        pressDeadline_->cancel();
    pressDeadline_.reset();
    activeChanged(false);
    didRequestTermination_ = false;
    preparedItems_.clear();
    retention_->retireAll();
    loaders_.clear();
    if (operation == DragOperation::none)
        removeSessionLifetimes();
    hidePanel();
    const DragManifest manifest = *preparedManifest_;
    if (const auto ended = onSessionEnded_)
        ended(manifest.sessionID, manifest.generation, operation,
              flippedAgainstMainDisplay(appKitPoint, mainHeight()));
    trace("proxy session ended — AppKit tracked " + std::to_string(trackedMotionSamples_) + " samples");
    // Diagnostic only, a turn later: the window list is not asked inside the drag's end.
    parts_.queues->mainQueue()->async([landing = parts_.landingSite, appKitPoint] {
        const auto description = landing->landingDescription(appKitPoint);
        trace("drop landed over " + description.value_or("unknown"));
    });
}

// ---- ending ----

void GhostDragProxy::end(const DragSessionID& sessionID, uint64_t generation, bool animatesToStart) {
    if (!preparedManifest_ || preparedManifest_->sessionID != sessionID ||
        preparedManifest_->generation != generation)
        return;
    if (activeSession_) {
        animatesToStart_ = animatesToStart;
        activeChanged(false);
        if (!didRequestTermination_) {
            didRequestTermination_ = true;
            trace("cancelling live ghost with Escape — pasteboard left intact");
            try {
                parts_.inputPoster->postEscape();
            } catch (const std::exception&) {
                log_.error("native drag proxy: could not cancel a stranded destination session");
            }
        }
        return;
    }
    retire(false);
    removeSessionLifetimes();
}

void GhostDragProxy::retire(bool notify) {
    switch (phase_) {
        case DragProxyLaunchPhase::pressing:
            phase_ = DragProxyLaunchPhase::retired;
            releaseStrandedPress();
            finish(notify);
            return;
        case DragProxyLaunchPhase::retired:
            hidePanel();
            return;
        default:
            phase_ = DragProxyLaunchPhase::retired;
            finish(notify);
            return;
    }
}

void GhostDragProxy::finish(bool notify) {
    acknowledgement_.retired = true;
    if (pressDeadline_)
        pressDeadline_->cancel();
    pressDeadline_.reset();
    if (aimTask_)
        aimTask_->cancel();
    aimTask_.reset();
    activeChanged(false);
    hidePanel();
    preparedItems_.clear();
    retention_->retireAll();
    loaders_.clear();
    if (notify && preparedManifest_) {
        removeSessionLifetimes();
        const DragManifest manifest = *preparedManifest_;
        if (const auto ended = onSessionEnded_)
            ended(manifest.sessionID, manifest.generation, DragOperation::none, std::nullopt);
    }
}

void GhostDragProxy::hidePanel() {
    if (!panel_)
        return;
    panel_->setIgnoresMouseEvents(true);
    panel_->orderOut();
}

void GhostDragProxy::removeSessionLifetimes() {
    if (!preparedManifest_)
        return;
    // Let go of them after the store's lock.
    const auto removed =
        lifetimes_->removeEntries(preparedManifest_->sessionID, preparedManifest_->generation);
}

}  // namespace ferrovel
