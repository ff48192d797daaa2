#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/Clipboard/ClipboardFileSizing.h"
#include "FerrovelCore/Clipboard/ClipboardPolicy.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Log/Logger.h"

class QQmlEngine;

namespace ferrovel {

class FolderChooser;

// The bytes a clipboard size limit stores: 1 MiB or 32 MiB.
int64_t bytes(ClipboardSizeCap cap);
// The limit a stored byte count shows as: above 1 MiB is the large one, anything else (0 and
// negative counts among them) the small one.
ClipboardSizeCap ClipboardSizeCapFromStoredBytes(int64_t stored);

// The clipboard direction a stored text shows as: one way only for "oneWay", else both ways.
ClipboardDirection clipboardDirectionShown(const std::optional<std::string>& stored);

// What the Sharing pane reaches beyond the stored settings.
struct SharingPaneServices {
    // The application's transfer notifier, for a pane whose own `notifier` is not set; null: none.
    QPointer<QObject> notifier;
    std::shared_ptr<FolderChooser> chooser;
    // Whether a folder lies where the desktop guards access, and the probe that makes it ask.
    std::function<bool(const std::filesystem::path&)> isProtected;
    std::function<bool(const std::filesystem::path&)> probeWritable;
};

// The Sharing pane's rules: the shown clipboard limit and direction, the receive folder's choice
// and the notification switch. A model made by QML takes the defaults installed on its engine and
// the services installed with install(). GUI thread only.
class SharingPaneModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // The application's transfer notifier (an object with requestAuthorizationIfEnabled()); null
    // while there is none.
    Q_PROPERTY(QObject* notifier READ notifier WRITE setNotifier NOTIFY notifierChanged)

public:
    explicit SharingPaneModel(QObject* parent = nullptr);
    SharingPaneModel(platform::DefaultsStore& defaults, SharingPaneServices services,
                     QObject* parent = nullptr);

    static void install(QQmlEngine& engine, SharingPaneServices services);
    // What install() left on the engine; null when nothing was installed.
    static std::shared_ptr<const SharingPaneServices> installedServices(const QQmlEngine& engine);

    void classBegin() override {}
    void componentComplete() override;

    QObject* notifier() const { return notifier_ ? notifier_.data() : services_.notifier.data(); }
    void setNotifier(QObject* notifier);

    // The size picker's segment (1 or 32) for a stored byte count; picking one stores its bytes (as
    // an integer, which a number through QML would not be).
    Q_INVOKABLE int sizeCapShown(const QVariant& storedBytes) const;
    Q_INVOKABLE void sizeCapPicked(int raw);
    // The direction picker's segment ("oneWay" or "twoWay") for a stored text.
    Q_INVOKABLE QString directionShown(const QVariant& stored) const;

    // "Choose…": the chooser opens at the stored receive folder; its answer goes to folderChosen.
    Q_INVOKABLE void chooseFolder();
    // The chooser's answer: a folder where the desktop guards access is probed first, so that the
    // desktop asks now, then its path is stored whatever the probe found; a cancel changes nothing.
    void folderChosen(const std::optional<std::filesystem::path>& folder);
    // "Notify on receive" changed: turned on, the notifier (when there is one) asks for permission.
    Q_INVOKABLE void notifyChanged(bool on);

signals:
    void notifierChanged();

private:
    platform::DefaultsStore* defaults_ = nullptr;
    SharingPaneServices services_;
    QPointer<QObject> notifier_;
    platform::Logger log_{"app.ferrovel.app", "sharing-settings"};
};

}  // namespace ferrovel
