/*
 * Turns the model's pending pairing into at most one panel on screen. A change signal updates an
 * open panel directly, while opening and closing are queued on the main queue, and only when a
 * request appears or goes away. Button answers come back through weak references and end as accept
 * or abandon calls on the model. Showing or replacing a request restarts a timed guard on Pair,
 * and a generation counter turns older timers into no-ops. start() must follow make(): the
 * subscription needs a shared owner to refer to.
 */
#include "FerrovelApp/Pairing/ConnectionRequestPresenter.h"

#include <QObject>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Model/PairingViewModel.h"

namespace ferrovel {

namespace {

// Another Mac's request to pair, or none: a pairing this Mac asked for is answered where it was asked.
std::optional<PendingPairing> requestFromAnotherMac(const std::optional<PendingPairing>& pending) {
    if (pending && pending->askedFromHere)
        return std::nullopt;
    return pending;
}

}  // namespace

std::shared_ptr<ConnectionRequestPresenter> ConnectionRequestPresenter::make(Dependencies dependencies) {
    return std::shared_ptr<ConnectionRequestPresenter>(
        new ConnectionRequestPresenter(std::move(dependencies)));
}

ConnectionRequestPresenter::ConnectionRequestPresenter(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

ConnectionRequestPresenter::~ConnectionRequestPresenter() {
    QObject::disconnect(subscription_);
    if (panel_)
        panel_->close();
}

void ConnectionRequestPresenter::start() {
    QObject::disconnect(subscription_);
    // Forgetting the last value makes the call below queue a delivery even if presence has not
    // changed.
    lastPresent_.reset();
    subscription_ = QObject::connect(deps_.pairing.get(), &PairingViewModel::pendingPairingChanged,
                                     [weak = weak_from_this()] {
                                         // The connection has no receiver object, so this lock is
                                         // what stops a call into a destroyed presenter.
                                         if (const auto self = weak.lock())
                                             self->pendingPairingChanged();
                                     });
    pendingPairingChanged();
}

void ConnectionRequestPresenter::pendingPairingChanged() {
    const std::optional<PendingPairing> current = requestFromAnotherMac(deps_.pairing->pendingPairing());
    // The open panel follows the request at once; a different request restarts the guard.
    if (panel_) {
        // Compared before content_.request is overwritten; the update below then carries the
        // disarmed state too.
        if (current && content_.request && *current != *content_.request)
            armGuard();
        content_.request = current;
        panel_->update(content_);
    }
    const bool present = current.has_value();
    // An empty optional equals neither true nor false, so the first call after start() gets past
    // this. One request replaced by another stops here, as the open panel was updated above.
    if (lastPresent_ == present)
        return;
    lastPresent_ = present;
    deps_.mainQueue->async([weak = weak_from_this(), present] {
        if (const auto self = weak.lock())
            self->deliver(present);
    });
}

void ConnectionRequestPresenter::deliver(bool present) {
    if (present)
        showPanel();
    else
        closePanel();
}

void ConnectionRequestPresenter::showPanel() {
    if (panel_)
        return;
    content_.request = requestFromAnotherMac(deps_.pairing->pendingPairing());
    // Armed before open(), so the panel is first drawn with pairArmed false.
    armGuard();
    const std::weak_ptr<ConnectionRequestPresenter> weak = weak_from_this();
    const auto forward = [weak](void (ConnectionRequestPresenter::*answer)()) {
        return [weak, answer] {
            if (const auto self = weak.lock())
                ((*self).*answer)();
        };
    };
    if (!deps_.windows)
        return;
    panel_ = deps_.windows->open(content_, {forward(&ConnectionRequestPresenter::pairPressed),
                                            forward(&ConnectionRequestPresenter::denyPressed),
                                            forward(&ConnectionRequestPresenter::windowClosing)});
    if (panel_ && deps_.announcer)
        deps_.announcer->announce(
            panel_->accessibleElement(),
            localized("ConnectionRequest",
                      "Connection request. Compare the words, then choose Pair or Deny."),
            AnnouncementPriority::high);
}

void ConnectionRequestPresenter::closePanel() {
    // Counted even without a panel, so a guard timer still queued goes stale.
    ++guardGeneration_;
    if (!panel_)
        return;
    panel_->close();
    panel_.reset();
}

void ConnectionRequestPresenter::armGuard() {
    guardStartNanos_ = deps_.clock->uptimeNanos();
    content_.pairArmed = false;
    // A request shown at 0 ms takes generation 1 and one replacing it at 200 ms takes 2: the timer
    // at 500 ms finds 1 outdated, and Pair is armed at 700 ms.
    const uint64_t generation = ++guardGeneration_;
    deps_.mainQueue->asyncAfter(strayClickGuardNanos, [weak = weak_from_this(), generation] {
        const auto self = weak.lock();
        if (!self || self->guardGeneration_ != generation || !self->panel_)
            return;
        self->content_.pairArmed = true;
        self->panel_->update(self->content_);
    });
}

void ConnectionRequestPresenter::pairPressed() {
    if (!panel_)
        return;
    // Judged by the clock, not by pairArmed, so a late timer does not lengthen the guard:
    // 499,999,999 ns is ignored, 500,000,000 ns passes.
    if (deps_.clock->uptimeNanos() - guardStartNanos_ < strayClickGuardNanos) {
        log_.notice("Pair pressed within {} ms of the request showing \u2014 ignored as a stray click",
                    strayClickGuardNanos / 1'000'000);
        return;
    }
    deps_.pairing->acceptPendingPairing();
}

void ConnectionRequestPresenter::denyPressed() {
    deps_.pairing->abandonPendingPairing();
}

void ConnectionRequestPresenter::windowClosing() {
    // A request asked for from this Mac counts as none, so closing the panel does not abandon it.
    if (requestFromAnotherMac(deps_.pairing->pendingPairing()))
        deps_.pairing->abandonPendingPairing();
}

}  // namespace ferrovel
