#include "FerrovelApp/PointerSharing/RemoteControlSink.h"

namespace ferrovel {

void RemoteControlSink::commitDragAuthority(const DragSessionID& sessionID, const std::string& peer,
                                            uint64_t generation) {
    const bool accepted = dragAuthority_.with([&](std::optional<DragAuthorityToken>& token) {
        if (token && token->sessionID != sessionID)
            return false;
        if (token && generation <= token->generation)
            return false;
        const bool routed = token ? token->mouseUpRouted : false;
        token = DragAuthorityToken{sessionID, peer, generation, routed};
        return true;
    });
    if (!accepted)
        return;
    if (peer == selfMachineID_) {
        returnHome(true, ReturnWarp::parked(), true);
        log_.notice("commitDragAuthority — self target; drag authority came home, boundary released");
        return;
    }
    beginDriving(peer, true);
    log_.notice("commitDragAuthority — drag boundary committed; primary button left intact");
}

void RemoteControlSink::routeDragMouseUp(const DragSessionID& sessionID, uint64_t generation) {
    const auto peer =
        dragAuthority_.with([&](std::optional<DragAuthorityToken>& token) -> std::optional<std::string> {
            if (!token || token->sessionID != sessionID || token->generation != generation ||
                token->mouseUpRouted)
                return std::nullopt;
            token->mouseUpRouted = true;
            return token->peer;
        });
    if (!peer)
        return;
    emitSynthetic({HeldInput::button(0), SyntheticInput::Kind::up, SyntheticInput::Destination::remote},
                  *peer);
    log_.notice("routeDragMouseUp — single physical mouse-up routed to the committed generation");
}

void RemoteControlSink::releaseDragAuthority(const DragSessionID& sessionID) {
    const bool released = dragAuthority_.with([&](std::optional<DragAuthorityToken>& token) {
        if (!token || token->sessionID != sessionID)
            return false;
        token.reset();
        return true;
    });
    if (!released)
        return;
    returnHome(true, ReturnWarp::parked(), false);
    log_.notice("releaseDragAuthority — drag boundary released; local input restored");
}

bool RemoteControlSink::clearDragAuthority(const DragSessionID& sessionID, uint64_t generation) {
    return dragAuthority_.with([&](std::optional<DragAuthorityToken>& token) {
        if (!token || token->sessionID != sessionID || token->generation != generation)
            return false;
        token.reset();
        return true;
    });
}

bool RemoteControlSink::returnOrdinaryControlHome(Point entry) {
    if (dragAuthority_.get()) {
        log_.error(
            "returnOrdinaryControlHome REFUSED — a drag boundary is live for another owner; the ordinary "
            "crossing "
            "was left engaged");
        return false;
    }
    if (returnHome(true, ReturnWarp::toPoint(entry), false))
        log_.notice(
            "returnOrdinaryControlHome — the ordinary crossing came home under a returning ghost; local "
            "input "
            "restored");
    else
        log_.notice(
            "returnOrdinaryControlHome — nothing was engaged; already home, cursor left where the user has "
            "it");
    return true;
}

void RemoteControlSink::settleDragBoundary(const DragSessionID& sessionID, uint64_t generation) {
    auto token = dragAuthority_.get();
    if (!token) {
        returnHome(true, ReturnWarp::parked(), false);
        token = dragAuthority_.get();
        if (!token)
            return;
    }
    if (token->sessionID == sessionID && token->generation == generation)
        return;
    beginDriving(token->peer, true);
}

}  // namespace ferrovel
