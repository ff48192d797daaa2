/*
 * Keeps a copy of the registry's shares and switch, the remote devices and the mount state, and
 * words them for display. apply() is where new values come in: it compares, stores and then
 * signals what differs. The counts, status line and mount reason are worked out from the stored
 * copies on each call, so summaryChanged tells readers when to ask again.
 */
#include "FerrovelApp/QuickShare/QuickShareViewModel.h"

#include <algorithm>
#include <numeric>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/QuickShare/QuickShareRegistry.h"

namespace ferrovel {
namespace {

constexpr const char* context = "QuickShare";

QString joined(const QString& first, const QString& second) {
    return first + QString::fromUtf8(" \u00B7 ") + second;
}

}  // namespace

void QuickShareViewModel::apply(const QuickShareRegistry& registry,
                                const std::vector<QuickShareRemoteDevice>& remoteDevices,
                                const QuickShareMountState& mountState) {
    const auto& shares = registry.shares();
    // True only when the switch holds back something that would otherwise be served: with the
    // switch off, two paused shares give false, and one active share among them gives true.
    const bool suppressed =
        !registry.sharingFromThisMac() &&
        std::any_of(shares.begin(), shares.end(), [](const auto& share) { return share.active; });

    // All comparisons are made before anything is stored, and everything is stored before the
    // first signal. A slot that reads several properties therefore never sees new shares beside an
    // old mount state.
    const bool sharesChanged = localShares_ != shares;
    const bool switchChanged = sharingFromThisMac_ != registry.sharingFromThisMac();
    const bool suppressionChanged = localSharesSuppressed_ != suppressed;
    const bool devicesChanged = remoteDevices_ != remoteDevices;
    const bool stateChanged = mountState_ != mountState;
    if (sharesChanged)
        localShares_ = shares;
    if (switchChanged)
        sharingFromThisMac_ = registry.sharingFromThisMac();
    if (suppressionChanged)
        localSharesSuppressed_ = suppressed;
    if (devicesChanged)
        remoteDevices_ = remoteDevices;
    if (stateChanged)
        mountState_ = mountState;

    if (sharesChanged)
        Q_EMIT localSharesChanged();
    if (switchChanged)
        Q_EMIT sharingFromThisMacChanged();
    if (suppressionChanged)
        Q_EMIT localSharesSuppressedChanged();
    if (devicesChanged)
        Q_EMIT remoteDevicesChanged();
    if (stateChanged)
        Q_EMIT mountStateChanged();
    // The switch and the suppression flag are left out because the status line and the mount
    // reason do not read them.
    if (sharesChanged || devicesChanged || stateChanged)
        Q_EMIT summaryChanged();
}

int64_t QuickShareViewModel::activeLocalShareCount() const {
    return std::count_if(localShares_.begin(), localShares_.end(),
                         [](const auto& share) { return share.active; });
}

int64_t QuickShareViewModel::remoteShareCount() const {
    // Adds up the reported shareCount, not the length of each device's share list. The int64_t
    // start value sets the type of the sum; a plain 0 would make it an int.
    return std::accumulate(remoteDevices_.begin(), remoteDevices_.end(), int64_t{0},
                           [](int64_t sum, const auto& device) { return sum + device.shareCount; });
}

QString QuickShareViewModel::statusLine() const {
    const int64_t local = activeLocalShareCount();
    const int64_t remote = remoteShareCount();
    const QString localPart = localizedCount(context, "%n local", local);
    const QString remotePart = localizedCount(context, "%n remote", remote);
    // Holds only the parts that are not zero: 2 local and 3 remote give "2 local · 3 remote",
    // while 0 and 3 give "3 remote".
    QString counts;
    if (local >= 1)
        counts = localPart;
    if (remote >= 1)
        counts = counts.isEmpty() ? remotePart : joined(counts, remotePart);

    switch (mountState_.kind()) {
        case QuickShareMountState::Kind::mounted:
            if (local == 0 && remote == 0)
                return localized(context, "Drive ready \u00B7 no shares online");
            // At least one count is above zero here, so the line does not start with a bare
            // separator: "2 local · Drive ready".
            return joined(counts, localized(context, "Drive ready"));
        // A failure hides the counts; its reason is worded separately by mountReasonLine().
        case QuickShareMountState::Kind::failed:
            return localized(context, "Ferrovel Drive unavailable");
        case QuickShareMountState::Kind::unavailable:
            if (local == 0 && remote == 0)
                return localized(context, "Ferrovel Drive off");
            // With the drive off, local shares alone read as "2 local · Sharing". Once remote
            // shares are counted too, the line says that the drive is off, as in "2 local · 3
            // remote · Drive off".
            if (remote == 0)
                return joined(localPart, localized(context, "Sharing"));
            return joined(counts, localized(context, "Drive off"));
        case QuickShareMountState::Kind::mounting:
            return localized(context, "Mounting Ferrovel Drive\u2026");
    }
    return QString();
}

QString QuickShareViewModel::mountReasonLine() const {
    // Gives null for every state but Failed. A failure without a reason also yields an empty line,
    // so no sentence ends in a bare colon.
    const auto* failed = std::get_if<QuickShareMountState::Failed>(&mountState_.value);
    if (!failed || failed->reason.empty())
        return QString();
    return localized(context, "Ferrovel Drive cannot mount here: %1", QString::fromStdString(failed->reason));
}

}  // namespace ferrovel
