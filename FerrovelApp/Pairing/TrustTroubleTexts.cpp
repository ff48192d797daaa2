/*
 * Maps trust causes and this Mac's link states to localized banner texts. The title and detail of
 * a trust notice are chosen by separate switches over the same cause, so a new cause needs a text
 * in each. The offline notice depends on the link state alone and carries its title and body
 * together. All of these work from their arguments and keep no state.
 */
#include "FerrovelApp/Pairing/TrustTroubleTexts.h"

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {

namespace {

// Qt files translations by context and source text together. Renaming a context, or rewording an
// English text below, separates it from the translations already filed under the old key.
constexpr const char* trustContext = "TrustTrouble";
constexpr const char* offlineContext = "LocalLinkState";

}  // namespace

// The name is put into the sentence as a %1 argument instead of being joined on, so a translation
// can place it where its grammar needs it. With the name "Studio", peerNotAnswering gives "Studio
// isn't answering this Mac".
std::string trustTroubleTitle(const std::string& name, TrustTrouble::Cause cause) {
    const QString shown = QString::fromStdString(name);
    switch (cause) {
        case TrustTrouble::Cause::peerNotAnswering:
            return localized(trustContext, "%1 isn't answering this Mac", shown).toStdString();
        case TrustTrouble::Cause::introductionIdentityChanged:
            return localized(trustContext, "%1 has a different identity now", shown).toStdString();
        case TrustTrouble::Cause::introductionOverLimit:
            return localized(trustContext, "%1 wasn't added to your Macs", shown).toStdString();
    }
    // Each named cause returns above, so the bare name is the answer only for a value outside the
    // enum.
    return name;
}

std::string trustTroubleDetail(const std::string& name, TrustTrouble::Cause cause) {
    const QString shown = QString::fromStdString(name);
    switch (cause) {
        case TrustTrouble::Cause::peerNotAnswering:
            // %1 stands three times in this text though the name is passed once. The text is one
            // literal made of adjacent pieces, so the space ending each piece is needed to keep
            // the words apart.
            return localized(
                       trustContext,
                       "This Mac keeps connecting to %1, but %1 never replies \u2014 it almost certainly "
                       "doesn't have this Mac paired any more. Unpair %1 here and pair the two Macs "
                       "again.",
                       shown)
                .toStdString();
        case TrustTrouble::Cause::introductionIdentityChanged:
            return localized(trustContext,
                             "%1 was introduced with a different security fingerprint than the one this Mac "
                             "has. That happens after a reinstall \u2014 pair with %1 by hand to accept the "
                             "new identity.",
                             shown)
                .toStdString();
        case TrustTrouble::Cause::introductionOverLimit:
            return localized(trustContext,
                             "%1 was introduced by a Mac that has already introduced as many new Macs as this "
                             "Mac takes from it for now. If you use %1, pair with it by hand.",
                             shown)
                .toStdString();
    }
    return name;
}

std::string TrustTroubleBanner::actionTitle(const TrustTrouble::Notice& notice) {
    switch (notice.cause) {
        case TrustTrouble::Cause::peerNotAnswering:
            return localized(trustContext, "Open Paired Macs").toStdString();
        case TrustTrouble::Cause::introductionIdentityChanged:
        case TrustTrouble::Cause::introductionOverLimit:
            return localized(trustContext, "Pair %1\u2026", QString::fromStdString(notice.name))
                .toStdString();
    }
    return notice.name;
}

std::optional<LocalOfflineNotice> localOfflineNotice(LocalLinkState state) {
    // Being attached yields no notice at all, not one with empty texts, so a caller tests the
    // optional and need not look at the strings. The two Wi-Fi states differ in advice: one asks
    // for Wi-Fi or a cable, the other says to wait for the network first.
    switch (state) {
        case LocalLinkState::attached:
            return std::nullopt;
        case LocalLinkState::wifiOff:
            return LocalOfflineNotice{
                //: Local offline banner title
                localized(offlineContext, "This Mac's Wi-Fi is off").toStdString(),
                //: Local offline banner body
                localized(offlineContext,
                          "Your other Macs can't reach this one until Wi-Fi is back on or an Ethernet cable "
                          "is plugged in.")
                    .toStdString()};
        case LocalLinkState::wifiNotJoined:
            return LocalOfflineNotice{
                //: Local offline banner title
                localized(offlineContext, "This Mac has dropped off Wi-Fi").toStdString(),
                //: Local offline banner body
                localized(
                    offlineContext,
                    "The problem is on this Mac, not the others. Ferrovel will reconnect by itself once "
                    "Wi-Fi rejoins \u2014 if it doesn't come back, pick your network in the Wi-Fi menu.")
                    .toStdString()};
    }
    // A value that is none of the states is treated like attached, so no banner is shown for it.
    return std::nullopt;
}

}  // namespace ferrovel
