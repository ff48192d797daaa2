/*
 * Decodes a controlling peer's events, places them on this machine's displays and posts them, and
 * takes control away from the peer when local input is noticed. Remote events pass through
 * decoding, then pointer resolution or a key or scroll branch, then one stamping and posting step
 * that refuses once the sink is stopped. The tag, post time and position recorded along the way
 * are what the two reclaim checks later compare against. Each piece of shared state has its own
 * mutex; no lock is held while another is taken or while the output or logger is called.
 */
#include "FerrovelPreLogin/Agent/LoginWindowSink.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelInput/InputConstants.h"
#include "FerrovelInput/Permissions.h"

namespace ferrovel {

namespace {

using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

// Compared with <=, so a repeat is suppressed up to 999,999,999 ns and due again at exactly one
// second. The cache limit below is compared with <, which puts its boundary at the same instant.
constexpr uint64_t activityIntervalNanos = 999'999'999;
constexpr uint64_t displayCacheNanos = 1'000'000'000;

// True for presses and releases alike; isButtonDown tells the two apart when the held transition
// is built.
bool isClick(InputEventType type) {
    switch (type) {
        case InputEventType::leftMouseDown:
        case InputEventType::leftMouseUp:
        case InputEventType::rightMouseDown:
        case InputEventType::rightMouseUp:
        case InputEventType::otherMouseDown:
        case InputEventType::otherMouseUp:
            return true;
        default:
            return false;
    }
}

bool isMotion(InputEventType type) {
    return type == InputEventType::mouseMoved || type == InputEventType::leftMouseDragged ||
           type == InputEventType::rightMouseDragged || type == InputEventType::otherMouseDragged;
}

bool isButtonDown(InputEventType type) {
    return type == InputEventType::leftMouseDown || type == InputEventType::rightMouseDown ||
           type == InputEventType::otherMouseDown;
}

Point pointOf(platform::InputEventLocation location) {
    return {location.x, location.y};
}

// The key a cleared modifier lets up when none of its keys is recorded down.
std::optional<uint16_t> defaultModifierKey(uint32_t flag) {
    // The match is on the exact value, so a mask combining two flags finds no key.
    switch (flag) {
        case platform::InputEventFlags::shift:
            return 56;
        case platform::InputEventFlags::control:
            return 59;
        case platform::InputEventFlags::alternate:
            return 58;
        case platform::InputEventFlags::command:
            return 55;
        case platform::InputEventFlags::secondaryFn:
            return 63;
        default:
            return std::nullopt;
    }
}

}  // namespace

// Indexed by the numeric value of Counter, so the order here must match that enum; swapping two
// entries would silently credit events to the wrong counter.
const std::array<int64_t LoginWindowSink::Stats::*, 10> LoginWindowSink::counterMembers{
    &Stats::keys,    &Stats::modifiers,   &Stats::moves,  &Stats::buttons, &Stats::scrolls,
    &Stats::dropped, &Stats::undecodable, &Stats::failed, &Stats::tapOurs, &Stats::tapHost};

bool LoginWindowSink::Stats::isEmpty() const {
    int64_t sum = 0;
    // The counters only ever grow within a period, so a zero sum means that each one is zero.
    // lastResolved is not consulted.
    for (const auto member : counterMembers)
        sum += this->*member;
    return sum == 0;
}

LoginWindowSink::LoginWindowSink(std::shared_ptr<LoginWindowOutput> output,
                                 std::shared_ptr<const PreLoginLogger> logger,
                                 std::shared_ptr<const platform::Clock> clock)
    : output_(std::move(output)), logger_(std::move(logger)), clock_(std::move(clock)) {
    // Starts the first period now. Left at 0, the age would be measured from the clock's epoch and
    // the first counted event would flush at once.
    stats_.sinceMs = clock_->wallClockMs();
}

std::string LoginWindowSink::describePoint(const std::optional<Point>& point) {
    return ferrovel::describePoint(point);
}

std::string LoginWindowSink::describeEffect(const ControlEffect& effect) {
    switch (effect.kind()) {
        case ControlEffect::Kind::claimControl:
            return "claimControl";
        case ControlEffect::Kind::cursorDecouple:
            return std::string("cursorDecouple(") +
                   (std::get<ControlEffect::CursorDecouple>(effect.value).decoupled ? "true" : "false") + ")";
        case ControlEffect::Kind::enterRemote:
            return "enterRemote";
        case ControlEffect::Kind::exitRemote:
            return "exitRemote";
        case ControlEffect::Kind::panicRelease:
            return "panicRelease";
    }
    return "unknown";
}

// ---- statistics ----

void LoginWindowSink::count(std::initializer_list<Counter> counters, std::optional<Point> resolved) {
    // Declared outside the block because the flush decision is made after the lock is released:
    // flushStats takes statsMutex_ itself, and a std::mutex must not be locked twice by one
    // thread.
    double age;
    {
        std::lock_guard lock(statsMutex_);
        // One event may raise two counters under a single lock, such as moves and failed, so a
        // reader never sees one without the other.
        for (const Counter counter : counters)
            ++(stats_.*counterMembers[static_cast<size_t>(counter)]);
        if (resolved)
            stats_.lastResolved = resolved;
        const uint64_t nowMs = clock_->wallClockMs();
        // A wall clock set back gives age 0 rather than a huge unsigned difference. With sinceMs
        // 10000, a count at 11999 gives 1.999 and keeps the period open; at 12000 it gives 2.0 and
        // flushes.
        age = nowMs >= stats_.sinceMs ? static_cast<double>(nowMs - stats_.sinceMs) / 1000.0 : 0.0;
    }
    if (age >= statsPeriodSeconds)
        flushStats();
}

void LoginWindowSink::flushStats() {
    Stats copy;
    uint64_t nowMs;
    {
        std::lock_guard lock(statsMutex_);
        // Copy and reset happen under one lock, so a count from another thread lands either in
        // this line or in the next period, not in both or neither. Formatting and logging then
        // work on the copy.
        copy = stats_;
        nowMs = clock_->wallClockMs();
        stats_ = Stats{};
        stats_.sinceMs = nowMs;
    }
    // A quiet period writes nothing, yet its start time has already moved forward, so the next
    // line does not cover the idle time.
    if (copy.isEmpty())
        return;
    const double age = nowMs >= copy.sinceMs ? static_cast<double>(nowMs - copy.sinceMs) / 1000.0 : 0.0;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", age);
    logger_->log(
        "inject",
        std::string(seconds) + "s keys=" + std::to_string(copy.keys) +
            " modifiers=" + std::to_string(copy.modifiers) + " moves=" + std::to_string(copy.moves) +
            " buttons=" + std::to_string(copy.buttons) + " scrolls=" + std::to_string(copy.scrolls) +
            " dropped=" + std::to_string(copy.dropped) + " undecodable=" + std::to_string(copy.undecodable) +
            " failed=" + std::to_string(copy.failed) + " tapOurs=" + std::to_string(copy.tapOurs) +
            " tapHost=" + std::to_string(copy.tapHost) + " sent=" + describePoint(copy.lastResolved) +
            " cursor=" + describePoint(output_->cursorLocation()));
}

LoginWindowSink::Stats LoginWindowSink::stats() const {
    std::lock_guard lock(statsMutex_);
    return stats_;
}

// ---- helpers ----

void LoginWindowSink::declareUserActivityIfDue() {
    const uint64_t t = now();
    {
        // The time is recorded under the lock before the declaration is made, so of several
        // threads posting at once only one declares. A time earlier than the recorded one counts
        // as due.
        std::lock_guard lock(activityMutex_);
        if (lastActivityDeclare_ && t >= *lastActivityDeclare_ &&
            t - *lastActivityDeclare_ <= activityIntervalNanos)
            return;
        lastActivityDeclare_ = t;
    }
    output_->declareUserActivity();
}

DisplayUnion LoginWindowSink::currentDisplayUnion(bool refresh) {
    // Read before the displays are queried, so the cached entry's age includes the time the query
    // took.
    const uint64_t t = now();
    // A refresh skips the lookup but still stores its result below, so pointer events that follow
    // use the new layout.
    if (!refresh) {
        std::lock_guard lock(displayMutex_);
        if (displayCache_ && displayCache_->second <= t && t - displayCache_->second < displayCacheNanos)
            return displayCache_->first;
    }
    auto rects = output_->displayRects();
    DisplayUnion unionOfDisplays =
        rects.size() == 1 ? DisplayUnion(rects.front()) : DisplayUnion(std::move(rects));
    std::lock_guard lock(displayMutex_);
    displayCache_ = std::make_pair(unionOfDisplays, t);
    return unionOfDisplays;
}

bool LoginWindowSink::isStopped() const {
    std::lock_guard lock(stoppedMutex_);
    return stopped_.has_value();
}

bool LoginWindowSink::stampAndPost(InputEvent& event, LoginWindowRoute route) {
    // Posts of remote input and of releases both come through here, which makes this the one place
    // where stopping takes effect on posting.
    if (isStopped())
        return false;
    event.setTimestamp(now());
    // hostInputReclaim recognises this tag; without it, an event coming back through the input
    // watch could pass for local use and end the peer's control.
    event.setIntegerField(InputEventField::sourceUserData, InputConstants::echoMagic);
    declareUserActivityIfDue();
    return output_->post(event, route);
}

std::optional<std::string> LoginWindowSink::takeController() {
    std::lock_guard lock(controllerMutex_);
    // Reads and clears in one step, so when both reclaim checks fire together only one gets the
    // peer and the other gets nullopt.
    return std::exchange(controller_, std::nullopt);
}

std::optional<std::string> LoginWindowSink::controller() const {
    std::lock_guard lock(controllerMutex_);
    return controller_;
}

std::map<uint32_t, std::set<uint16_t>> LoginWindowSink::heldModifierKeys() const {
    std::lock_guard lock(heldMutex_);
    return heldModifierKeys_;
}

void LoginWindowSink::noteModifierKey(uint16_t keyCode, uint32_t flag, bool down) {
    std::lock_guard lock(heldMutex_);
    // The flag is clear after the event, so no key of that modifier is held and the whole set
    // goes.
    if (!down) {
        heldModifierKeys_.erase(flag);
        return;
    }
    auto& keys = heldModifierKeys_[flag];
    // With the flag still set, a key seen for the second time has been let up while another holds
    // the flag. With keys 56 and 60 under one flag: 56 gives {56}, 60 gives {56, 60}, 60 again
    // gives {56}, and the clearing event removes the entry.
    if (!keys.erase(keyCode))
        keys.insert(keyCode);
    // Empty sets are not kept, so an entry in the map means at least one recorded key.
    if (keys.empty())
        heldModifierKeys_.erase(flag);
}

std::vector<uint16_t> LoginWindowSink::takeHeldModifierKeys(uint32_t flag) {
    std::lock_guard lock(heldMutex_);
    const auto found = heldModifierKeys_.find(flag);
    if (found == heldModifierKeys_.end())
        return {};
    // The set is copied before the erase, which would invalidate the iterator. Taking the keys
    // forgets them even if the releases built from them are not posted.
    std::vector<uint16_t> keys(found->second.begin(), found->second.end());
    heldModifierKeys_.erase(found);
    return keys;
}

// ---- injection ----

std::optional<HeldTransition> LoginWindowSink::injectReliable(ByteView event) {
    // Epoch and totals are zero on this path, so a pointer event arriving here is resolved with no
    // motion of its own.
    return injectRemote(event, 0, 0, 0);
}

std::optional<HeldTransition> LoginWindowSink::injectRemote(ByteView bytes, uint32_t motionEpoch,
                                                            int64_t cumulativeDX, int64_t cumulativeDY) {
    // Checked before decoding, so after the stop even malformed bytes count as dropped, not as
    // undecodable.
    if (isStopped()) {
        count({Counter::dropped});
        return std::nullopt;
    }
    InputEvent event;
    try {
        event = EventCodec::decode(bytes);
    } catch (const std::exception&) {
        count({Counter::undecodable});
        return std::nullopt;
    }
    const auto type = event.type();
    if (isClick(type) || isMotion(type))
        return injectPointer(event, isClick(type), motionEpoch, cumulativeDX, cumulativeDY);
    switch (type) {
        case InputEventType::keyDown:
        case InputEventType::keyUp: {
            // The peer's coordinates mean nothing on this display, so the event takes the local
            // cursor's position; when that is unknown, the decoded location stays.
            if (const auto at = output_->cursorLocation())
                event.setLocation({at->x, at->y});
            const bool posted = stampAndPost(event, LoginWindowRoute::key);
            if (posted)
                count({Counter::keys});
            else
                count({Counter::keys, Counter::failed});
            const auto item =
                HeldItem::key(static_cast<uint16_t>(event.integerField(InputEventField::keyboardKeycode)));
            // The transition is reported whether or not the post succeeded.
            return type == InputEventType::keyDown ? HeldTransition::down(item) : HeldTransition::up(item);
        }
        case InputEventType::flagsChanged: {
            const bool posted = stampAndPost(event, LoginWindowRoute::key);
            if (posted)
                count({Counter::modifiers});
            else
                count({Counter::modifiers, Counter::failed});
            const auto keyCode = static_cast<uint16_t>(event.integerField(InputEventField::keyboardKeycode));
            const auto flag = modifierFlag(keyCode);
            // A key with no modifier flag has been posted and counted, but there is nothing to
            // track as held.
            if (!flag)
                return std::nullopt;
            // The direction comes from the flag state the event carries, since flagsChanged has no
            // separate down and up types. Letting up one of two held shift keys therefore still
            // reads as down.
            const bool down = (event.flags() & *flag) == *flag;
            // Recorded only when posted, so a later clearModifier lets up keys this machine
            // actually received.
            if (posted)
                noteModifierKey(keyCode, *flag, down);
            const auto item = HeldItem::modifier(*flag);
            return down ? HeldTransition::down(item) : HeldTransition::up(item);
        }
        case InputEventType::scrollWheel: {
            if (const auto at = output_->cursorLocation())
                event.setLocation({at->x, at->y});
            const bool posted = stampAndPost(event, LoginWindowRoute::scroll);
            if (posted)
                count({Counter::scrolls});
            else
                count({Counter::scrolls, Counter::failed});
            return std::nullopt;
        }
        default:
            count({Counter::dropped});
            return std::nullopt;
    }
}

std::optional<HeldTransition> LoginWindowSink::injectPointer(InputEvent& event, bool click,
                                                             uint32_t motionEpoch, int64_t cumulativeDX,
                                                             int64_t cumulativeDY) {
    const Point eventLocation = pointOf(event.location());
    const DisplayUnion bounds = currentDisplayUnion(false);
    // Read before anchorMutex_ is taken, so the output is not called under that lock. The event's
    // own location serves only as the fallback here.
    const Point seed = output_->cursorLocation().value_or(eventLocation);
    MotionAnchor::Resolved resolved;
    {
        std::lock_guard lock(anchorMutex_);
        const auto seedIfUnset = [seed] { return seed; };
        // Clicks and moves go through the same anchor with the same totals, so both are placed
        // along one path. The anchor's state is shared, hence the lock around the whole
        // resolution.
        resolved =
            click ? anchor_.clickFence(motionEpoch, cumulativeDX, cumulativeDY, bounds, seedIfUnset)
                  : anchor_.resolveCumulative(motionEpoch, cumulativeDX, cumulativeDY, bounds, seedIfUnset);
    }
    event.setLocation({resolved.point.x, resolved.point.y});
    // The resolved deltas replace the ones the peer sent; a click keeps its fields as decoded.
    if (!click) {
        event.setIntegerField(InputEventField::mouseDeltaX, resolved.dx);
        event.setIntegerField(InputEventField::mouseDeltaY, resolved.dy);
    }
    const bool posted = stampAndPost(event, LoginWindowRoute::mouse);
    // The time is taken after the post and noted even if it failed. Both reclaim checks read it to
    // tell the sink's own motion from the host's; clicks do not renew it.
    if (!click) {
        std::lock_guard lock(pointerPostMutex_);
        lastPointerPost_ = now();
    }
    // hostCursorReclaim measures drift from this point, so a failed post must not move it: the
    // cursor never went there, and the gap would look like local use.
    if (posted) {
        std::lock_guard lock(placedMutex_);
        lastPlaced_ = resolved.point;
    }
    const Counter kind = click ? Counter::buttons : Counter::moves;
    if (posted)
        count({kind}, resolved.point);
    else
        count({kind, Counter::failed}, resolved.point);
    // Motion holds nothing down, so only clicks report a transition.
    if (!click)
        return std::nullopt;
    const auto item =
        HeldItem::button(static_cast<uint8_t>(event.integerField(InputEventField::mouseButtonNumber) & 0xff));
    return isButtonDown(event.type()) ? HeldTransition::down(item) : HeldTransition::up(item);
}

// ---- releases ----

std::vector<InputEvent> LoginWindowSink::makeReleaseEvents(const ReleaseAction& action, Point at) {
    const platform::InputEventLocation location{at.x, at.y};
    const auto keyUp = [&](uint16_t code) {
        InputEvent event(InputEventType::keyUp);
        // Flags are zeroed so that a released key carries no modifier of its own.
        event.setIntegerField(InputEventField::keyboardKeycode, code);
        event.setLocation(location);
        event.setFlags(0);
        return event;
    };
    switch (action.kind()) {
        case ReleaseAction::Kind::keyUp:
            return {keyUp(std::get<ReleaseAction::KeyUp>(action.value).keyCode)};
        case ReleaseAction::Kind::buttonUp: {
            const uint8_t number = std::get<ReleaseAction::ButtonUp>(action.value).number;
            const auto type = number == 0   ? InputEventType::leftMouseUp
                              : number == 1 ? InputEventType::rightMouseUp
                                            : InputEventType::otherMouseUp;
            const uint32_t button = number == 0 ? 0 : number == 1 ? 1 : 2;
            // Creation can fail; the action then yields no event, and applyReleases goes on with
            // the others.
            if (auto event = InputEvent::makeMouseEvent(type, location, button))
                return {*event};
            return {};
        }
        case ReleaseAction::Kind::clearModifier: {
            const uint32_t flag = std::get<ReleaseAction::ClearModifier>(action.value).flags;
            std::vector<InputEvent> events;
            // Has a side effect: the recorded keys are removed as they are read. A second clear of
            // the same flag finds none and falls back to the default key.
            for (const uint16_t code : takeHeldModifierKeys(flag))
                events.push_back(keyUp(code));
            if (events.empty())
                if (const auto code = defaultModifierKey(flag))
                    events.push_back(keyUp(*code));
            return events;
        }
        case ReleaseAction::Kind::systemDefinedKeyUp:
        case ReleaseAction::Kind::scrollPhaseEnd:
            // These kinds yield no event, so they show in the log's n but not in its posted.
            return {};
    }
    return {};
}

void LoginWindowSink::applyReleases(const std::vector<ReleaseAction>& releases) {
    if (releases.empty())
        return;
    // One position serves the whole batch; with no known cursor the releases are placed at the
    // origin rather than skipped.
    const Point at = output_->cursorLocation().value_or(Point{0, 0});
    size_t posted = 0;
    for (const auto& action : releases)
        for (auto& event : makeReleaseEvents(action, at)) {
            const auto route =
                event.type() == InputEventType::keyUp ? LoginWindowRoute::key : LoginWindowRoute::mouse;
            if (stampAndPost(event, route))
                ++posted;
        }
    // n counts actions and posted counts events, so they can differ either way: clearing one flag
    // with two recorded keys gives n=1 posted=2, and after the stop posted is 0.
    logger_->log("inject",
                 "releases n=" + std::to_string(releases.size()) + " posted=" + std::to_string(posted));
}

// ---- control ----

void LoginWindowSink::apply(const ControlEffect& effect, const std::string& peer) {
    // Effects are only logged here; taking and losing control run through setBeingControlled and
    // clearBeingControlled.
    logger_->log("control", "effect " + describeEffect(effect) + " peer=" + peer);
}

void LoginWindowSink::setBeingControlled(const std::string& peer, Point entry) {
    if (isStopped()) {
        logger_->log("control", "ignored control by " + peer + ": handing over to the logged-in user");
        return;
    }
    {
        std::lock_guard lock(controllerMutex_);
        // Replaces any earlier holder without notice, so that peer's later release is logged as
        // not from the holder.
        controller_ = peer;
    }
    // The layout is read afresh because a stale one could clamp the entry onto a display that has
    // gone. An entry inside the displays needs no correction.
    const Point clamped = currentDisplayUnion(true).clamping(entry);
    // Called directly, past the once-a-second limit, so each takeover declares activity.
    output_->declareUserActivity();
    output_->warp(clamped);
    {
        std::lock_guard lock(placedMutex_);
        // The drift check starts from the entry point; a position left from an earlier session
        // would make the warp itself look like local use.
        lastPlaced_ = clamped;
    }
    {
        std::lock_guard lock(anchorMutex_);
        // Later motion continues from the clamped entry, in step with the warped cursor.
        anchor_.seed(clamped);
    }
    logger_->log("control", "controlled by " + peer + " entry=" + describePoint(clamped) +
                                " cursor=" + describePoint(output_->cursorLocation()));
}

void LoginWindowSink::clearBeingControlled(const std::string& peer) {
    bool wasHolder;
    {
        std::lock_guard lock(controllerMutex_);
        // A late release from a peer that has already been replaced must not take control from the
        // present holder. The statistics are flushed and the release logged either way.
        wasHolder = controller_ == peer;
        if (wasHolder)
            controller_.reset();
    }
    flushStats();
    logger_->log("control", "released by " + peer + (wasHolder ? "" : " (was not the holder)"));
}

void LoginWindowSink::wakeLocalDisplay() {
    output_->declareUserActivity();
    logger_->log("control", "wake display");
}

void LoginWindowSink::stopInjecting(const std::string& reason) {
    {
        std::lock_guard lock(stoppedMutex_);
        // The first reason is kept, and a repeated call neither flushes nor logs again.
        if (stopped_)
            return;
        stopped_ = reason;
    }
    // Runs after the stop mark is set, so a takeover request arriving from here on is refused.
    takeController();
    flushStats();
    logger_->log("control", "injection stopped: " + reason);
}

// ---- giving control back ----

std::optional<std::string> LoginWindowSink::hostInputReclaim(const InputEvent& event) {
    // Either mark is enough: the process ID of this agent or the tag set by stampAndPost. This
    // test comes first so that the sink's own events are never weighed as local intent.
    if (event.integerField(InputEventField::sourceUnixProcessID) == static_cast<int64_t>(::getpid()) ||
        event.integerField(InputEventField::sourceUserData) == InputConstants::echoMagic) {
        count({Counter::tapOurs});
        return std::nullopt;
    }
    // Input below the threshold leaves before any counter is raised, so tremors do not appear in
    // the statistics.
    if (!ReclaimTrigger::isLocalIntent(event, reclaimMoveThreshold))
        return std::nullopt;
    const auto type = event.type();
    const char* kind = isMotion(type) ? "move"
                       : (type == InputEventType::keyDown || type == InputEventType::keyUp ||
                          type == InputEventType::flagsChanged)
                           ? "key"
                       : type == InputEventType::scrollWheel ? "scroll"
                                                             : "click";
    if (isMotion(type)) {
        const uint64_t t = now();
        bool ours;
        {
            std::lock_guard lock(pointerPostMutex_);
            // Motion can also arrive without either mark, so moves up to 149,999,999 ns after the
            // sink's last one are taken as its own; at 150 ms they count as the host's. Keys,
            // clicks and scrolls skip this window and reclaim at once.
            ours = lastPointerPost_ && t >= *lastPointerPost_ && t - *lastPointerPost_ <= ownMoveWindowNanos;
        }
        if (ours) {
            count({Counter::tapOurs});
            return std::nullopt;
        }
    }
    // Counted even when no peer is driving, so tapHost reports local input as such, not the number
    // of reclaims.
    count({Counter::tapHost});
    auto peer = takeController();
    if (!peer)
        return std::nullopt;
    logger_->log("control", std::string("host input kind=") + kind + " while driven by " + *peer +
                                " → taking control back");
    return peer;
}

std::optional<std::string> LoginWindowSink::hostCursorReclaim(uint64_t nowNanos) {
    // A cheap way out while nobody drives. It only looks; the peer is taken at the end, once the
    // drift is proved.
    if (!controller())
        return std::nullopt;
    std::optional<Point> placed;
    {
        std::lock_guard lock(placedMutex_);
        placed = lastPlaced_;
    }
    if (!placed)
        return std::nullopt;
    {
        std::lock_guard lock(pointerPostMutex_);
        // nowNanos must come from the same uptime clock as now(), since it is compared with the
        // time injectPointer stored. Below 50 ms the cursor may not have reached its new place
        // yet.
        if (lastPointerPost_ && nowNanos >= *lastPointerPost_ &&
            nowNanos - *lastPointerPost_ < cursorSettleNanos)
            return std::nullopt;
    }
    const auto cursor = output_->cursorLocation();
    if (!cursor)
        return std::nullopt;
    const double distance = std::hypot(cursor->x - placed->x, cursor->y - placed->y);
    // Drift of (5, 6) is about 7.8 points and is ignored; (6, 6) is about 8.5 and reclaims.
    // Written as a negated >=, the test also turns away a NaN distance.
    if (!(distance >= cursorReclaimPoints))
        return std::nullopt;
    auto peer = takeController();
    // Control may have ended on another thread since the first check, in which case there is no
    // peer to report.
    if (!peer)
        return std::nullopt;
    logger_->log("control", "host input kind=cursor (moved " + wholeNumberText(distance) +
                                "pt from where the agent put it) while driven by " + *peer +
                                " → taking control back");
    return peer;
}

}  // namespace ferrovel
