#pragma once
#include <QObject>
#include <QString>

#include <cstdint>
#include <vector>

#include "FerrovelApp/QuickShare/QuickShareMountState.h"
#include "FerrovelApp/QuickShare/QuickShareRecord.h"
#include "FerrovelApp/QuickShare/QuickShareRemoteDevice.h"

namespace ferrovel {

class QuickShareRegistry;

// The one summary of Quick Share the views read: this Mac's shares and switch, the paired Macs'
// shares, the drive mount and a one-line status built from them. Changes only through apply, which
// publishes a property only when its value changed. GUI thread only.
class QuickShareViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool sharingFromThisMac READ sharingFromThisMac NOTIFY sharingFromThisMacChanged)
    Q_PROPERTY(bool localSharesSuppressed READ localSharesSuppressed NOTIFY localSharesSuppressedChanged)
    Q_PROPERTY(qint64 activeLocalShareCount READ activeLocalShareCount NOTIFY summaryChanged)
    Q_PROPERTY(qint64 remoteShareCount READ remoteShareCount NOTIFY summaryChanged)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY summaryChanged)

public:
    using QObject::QObject;

    const std::vector<QuickShareRecord>& localShares() const { return localShares_; }
    bool sharingFromThisMac() const { return sharingFromThisMac_; }
    const std::vector<QuickShareRemoteDevice>& remoteDevices() const { return remoteDevices_; }
    const QuickShareMountState& mountState() const { return mountState_; }
    // Sharing from this Mac is off while a local share is switched on.
    bool localSharesSuppressed() const { return localSharesSuppressed_; }

    // Takes the registry's list and switch, the paired Macs and the mount state; the signals of the
    // properties that changed follow once every property holds its new value.
    void apply(const QuickShareRegistry& registry, const std::vector<QuickShareRemoteDevice>& remoteDevices,
               const QuickShareMountState& mountState);

    int64_t activeLocalShareCount() const;
    // Folders served by the paired Macs, all together.
    int64_t remoteShareCount() const;
    // "2 local · 3 remote · Drive ready", "Ferrovel Drive off", ...
    QString statusLine() const;
    // While the drive cannot mount on this system: why, in one line; empty otherwise.
    QString mountReasonLine() const;

Q_SIGNALS:
    void localSharesChanged();
    void sharingFromThisMacChanged();
    void remoteDevicesChanged();
    void mountStateChanged();
    void localSharesSuppressedChanged();
    // The counts or the status line may read differently.
    void summaryChanged();

private:
    std::vector<QuickShareRecord> localShares_;
    bool sharingFromThisMac_ = true;
    std::vector<QuickShareRemoteDevice> remoteDevices_;
    QuickShareMountState mountState_;
    bool localSharesSuppressed_ = false;
};

}  // namespace ferrovel
