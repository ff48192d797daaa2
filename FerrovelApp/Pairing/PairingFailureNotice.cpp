/*
 * Carries a pairing failure from the session manager's callback to a line on screen. The callback
 * set by install hops to the main queue, where pairingFailed resolves the name, has
 * pairingFailureText word the reason and hands the result to the display function. clear goes
 * through that same function with no line. A shared_ptr must already own the object when install
 * runs, or the weak reference is empty and reports are dropped.
 */
#include "FerrovelApp/Pairing/PairingFailureNotice.h"

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelNet/Manager/ManagerCallbacks.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

namespace {

constexpr const char* failureContext = "PairingFailure";

}  // namespace

std::string pairingFailureText(const std::string& name, PairingFailure why) {
    // Settled before the switch so that each sentence has a name: an empty one with timedOut reads
    // "Couldn't pair with the other Mac: it took too long to answer."
    const QString shown =
        name.empty() ? localized(failureContext, "the other Mac") : QString::fromStdString(name);
    switch (why) {
        case PairingFailure::peerClosed:
            return localized(failureContext, "Couldn't pair with %1: it closed the connection.", shown)
                .toStdString();
        case PairingFailure::handshakeViolation:
            return localized(failureContext, "Couldn't pair with %1: the secure handshake failed.", shown)
                .toStdString();
        case PairingFailure::declinedByPeer:
            return localized(failureContext, "Couldn't pair with %1: the words were declined on %1.", shown)
                .toStdString();
        case PairingFailure::timedOut:
            return localized(failureContext, "Couldn't pair with %1: it took too long to answer.", shown)
                .toStdString();
        case PairingFailure::unreachable:
            return localized(failureContext, "Couldn't pair with %1: this Mac can't reach it.", shown)
                .toStdString();
    }
    // A reason that no case lists still gets a line, just without an explanation.
    return localized(failureContext, "Couldn't pair with %1.", shown).toStdString();
}

PairingFailureNotice::PairingFailureNotice(std::shared_ptr<platform::DispatchQueue> mainQueue, NameLookup name,
                                           Show show)
    : mainQueue_(std::move(mainQueue)), name_(std::move(name)), show_(std::move(show)) {}

void PairingFailureNotice::install(ManagerCallbacks& callbacks) {
    callbacks.onPairingFailed.set([weak = weak_from_this(), queue = mainQueue_](
                                      const std::string& key, const std::string& deviceName, PairingFailure why) {
        // The block copies both strings because the references may not outlive the callback. The
        // notice is locked only here, on the main queue; if it has gone by then, the report is
        // dropped.
        queue->async([weak, key, deviceName, why] {
            if (const auto notice = weak.lock())
                notice->pairingFailed(key, deviceName, why);
        });
    });
}

void PairingFailureNotice::pairingFailed(const std::string& key, const std::string& deviceName,
                                         PairingFailure why) {
    // Without a lookup the announced name is used, and an empty result from either falls back to
    // "the other Mac".
    if (show_)
        show_(pairingFailureText(name_ ? name_(key, deviceName) : deviceName, why));
}

void PairingFailureNotice::clear() {
    // nullopt, not an empty string, means no line.
    if (show_)
        show_(std::nullopt);
}

}  // namespace ferrovel
