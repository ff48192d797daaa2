#include "platform/AppKit/StatusNotifierItem.h"

#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QImage>
#include <QMenu>
#include <QtEndian>

#include "platform/AppKit/DBusMenu.h"
#include "platform/Log/Logger.h"

namespace ferrovel::platform {

QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifierPixmap& pixmap) {
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.pixels;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifierPixmap& pixmap) {
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.pixels;
    argument.endStructure();
    return argument;
}
QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifierToolTip& tip) {
    argument.beginStructure();
    argument << tip.iconName << tip.pixmaps << tip.title << tip.text;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifierToolTip& tip) {
    argument.beginStructure();
    argument >> tip.iconName >> tip.pixmaps >> tip.title >> tip.text;
    argument.endStructure();
    return argument;
}

StatusNotifierPixmap StatusNotifierPixmap::fromImage(const QImage& image) {
    StatusNotifierPixmap pixmap;
    if (image.isNull())
        return pixmap;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    pixmap.width = argb.width();
    pixmap.height = argb.height();
    pixmap.pixels.resize(static_cast<qsizetype>(argb.width()) * argb.height() * 4);
    auto* out = reinterpret_cast<uchar*>(pixmap.pixels.data());
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x, out += 4)
            qToBigEndian<quint32>(line[x], out);
    }
    return pixmap;
}

namespace {

constexpr const char* watcherPath = "/StatusNotifierWatcher";
constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* menuPath = "/MenuBar";
// A watcher that is starting or stuck must not hold up the launch for long.
constexpr int watcherReplyMs = 500;

void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<StatusNotifierPixmap>();
        qDBusRegisterMetaType<StatusNotifierPixmaps>();
        qDBusRegisterMetaType<StatusNotifierToolTip>();
        return true;
    }();
    (void)registered;
}

QDBusConnection connectTo(const std::optional<std::string>& address, const QString& name) {
    if (address)
        return QDBusConnection::connectToBus(QString::fromStdString(*address), name);
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
}

}  // namespace

// One item: its own connection and service name, the item object and its menu.
class StatusNotifierItem final : public QObject, public StatusItem {
public:
    StatusNotifierItem(const StatusNotifierStatusBar::Options& options, int number, double length)
        : connectionName_(QStringLiteral("ferrovel-status-item-%1-%2").arg(::getpid()).arg(number)),
          service_(QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(number)),
          bus_(connectTo(options.busAddress, connectionName_)),
          id_(QString::fromStdString(options.id)),
          title_(QString::fromStdString(options.title)),
          iconThemePath_(QString::fromStdString(options.iconThemePath)),
          length_(length) {
        registerTypes();
        adaptor_ = new StatusNotifierItemAdaptor(*this);
        menu_ = std::make_unique<DBusMenuExporter>(bus_, QString::fromLatin1(menuPath));
        watcher_ = std::make_unique<QDBusServiceWatcher>(
            QString::fromLatin1(StatusNotifierStatusBar::watcherService), bus_,
            QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
        QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this, [this] {
            watcherPresent_ = true;
            // A tray that starts (or restarts) after the item learns of it this way.
            if (exported_)
                registerWithWatcher();
        });
        QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceUnregistered, this,
                         [this] { watcherPresent_ = false; });
        watcherPresent_ = bus_.isConnected() && bus_.interface()->isServiceRegistered(QString::fromLatin1(
                                                    StatusNotifierStatusBar::watcherService));
    }
    ~StatusNotifierItem() override {
        unexport();
        watcher_.reset();
        menu_.reset();
        QDBusConnection::disconnectFromBus(connectionName_);
    }

    void setImage(const QImage& image, bool) override {
        pixmap_ = StatusNotifierPixmap::fromImage(image);
        hasImage_ = !image.isNull();
        Q_EMIT adaptor_->NewIcon();
        updateExport();
    }
    void setIconName(const std::string& name) override {
        const QString named = iconThemePath_.isEmpty() ? QString() : QString::fromStdString(name);
        if (named == iconName_)
            return;
        iconName_ = named;
        Q_EMIT adaptor_->NewIcon();
    }
    void setTitle(const std::string& title) override { label_ = title; }
    void setToolTip(const std::string& toolTip) override {
        const QString tip = QString::fromStdString(toolTip);
        if (tip == toolTip_)
            return;
        toolTip_ = tip;
        Q_EMIT adaptor_->NewToolTip();
    }
    void setAccessibilityLabel(const std::string& label) override { accessibilityLabel_ = label; }
    void setLength(double length) override { length_ = length; }
    double length() const override { return length_; }
    void setVisible(bool visible) override {
        wantsVisible_ = visible;
        updateExport();
    }
    bool isVisible() const override { return wantsVisible_; }
    bool isReallyShown() const override { return exported_ && watcherPresent_; }
    // The host says where it was clicked, not where the icon is.
    std::optional<QRect> geometry() const override { return std::nullopt; }
    void setContextMenu(QMenu* menu) override {
        menu_->setMenu(menu);
        Q_EMIT adaptor_->NewMenu();
    }
    void popUpMenu(QMenu& menu, QPoint position) override { menu.popup(position); }

    // What the adaptor reads and forwards.
    const QString& service() const { return service_; }
    const QString& id() const { return id_; }
    const QString& title() const { return title_; }
    const QString& iconThemePath() const { return iconThemePath_; }
    const QString& iconName() const { return iconName_; }
    const StatusNotifierPixmap& pixmap() const { return pixmap_; }
    const QString& toolTip() const { return toolTip_; }
    bool hasMenu() const { return menu_->menu() != nullptr && menu_->isExported(); }
    // The host's call returns first: what the activation opens (a window, a menu) comes after.
    void hostActivated(StatusItemActivation activation, int x, int y) {
        // A host that knows no point sends the origin.
        const std::optional<QPoint> at = x == 0 && y == 0 ? std::nullopt : std::optional(QPoint(x, y));
        QMetaObject::invokeMethod(
            this, [this, activation, at] { activated(activation, heldActivationModifiers(), at); },
            Qt::QueuedConnection);
    }

private:
    void updateExport() {
        const bool wanted = wantsVisible_ && hasImage_ && bus_.isConnected();
        if (wanted && !exported_) {
            exported_ =
                bus_.registerObject(QString::fromLatin1(itemPath), this, QDBusConnection::ExportAdaptors);
            if (exported_ && !bus_.registerService(service_)) {
                Logger("app.ferrovel.app", "tray")
                    .error("the session bus refused the name {}", service_.toStdString());
                bus_.unregisterObject(QString::fromLatin1(itemPath));
                exported_ = false;
            }
            if (exported_)
                registerWithWatcher();
        } else if (!wanted && exported_) {
            unexport();
        }
    }
    void unexport() {
        if (!exported_)
            return;
        // The host drops the item once its name leaves the bus.
        bus_.unregisterService(service_);
        bus_.unregisterObject(QString::fromLatin1(itemPath));
        exported_ = false;
    }
    void registerWithWatcher() {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QString::fromLatin1(StatusNotifierStatusBar::watcherService), QString::fromLatin1(watcherPath),
            QString::fromLatin1(StatusNotifierStatusBar::watcherService),
            QStringLiteral("RegisterStatusNotifierItem"));
        call << service_;
        auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
        QObject::connect(
            pending, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* done) {
                if (done->isError())
                    Logger("app.ferrovel.app", "tray")
                        .notice("the tray did not take the item: {}", done->error().message().toStdString());
                done->deleteLater();
            });
    }

    QString connectionName_;
    QString service_;
    QDBusConnection bus_;
    QString id_;
    QString title_;
    QString iconThemePath_;
    StatusNotifierItemAdaptor* adaptor_ = nullptr;
    std::unique_ptr<DBusMenuExporter> menu_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    bool watcherPresent_ = false;
    bool exported_ = false;
    bool wantsVisible_ = true;
    bool hasImage_ = false;
    double length_;
    QString iconName_;
    StatusNotifierPixmap pixmap_;
    QString toolTip_;
    std::string label_;
    std::string accessibilityLabel_;
};

// ---- StatusNotifierStatusBar ----

StatusNotifierStatusBar::StatusNotifierStatusBar(Options options)
    : options_(std::move(options)),
      connectionName_(
          QStringLiteral("ferrovel-status-bar-%1-%2").arg(::getpid()).arg(reinterpret_cast<quintptr>(this))) {
    connectTo(options_.busAddress, connectionName_);
}

StatusNotifierStatusBar::~StatusNotifierStatusBar() {
    QDBusConnection::disconnectFromBus(connectionName_);
}

std::shared_ptr<StatusItem> StatusNotifierStatusBar::makeStatusItem(double length) {
    return std::make_shared<StatusNotifierItem>(options_, ++made_, length);
}

void StatusNotifierStatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
    if (item)
        item->setVisible(false);
}

bool StatusNotifierStatusBar::hasTray() const {
    return hostRegistered(QDBusConnection(connectionName_));
}

bool StatusNotifierStatusBar::hostRegistered(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(QString::fromLatin1(watcherService)))
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        QString::fromLatin1(watcherService), QString::fromLatin1(watcherPath),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QString::fromLatin1(watcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = bus.call(get, QDBus::Block, watcherReplyMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

// ---- StatusNotifierItemAdaptor ----

StatusNotifierItemAdaptor::StatusNotifierItemAdaptor(StatusNotifierItem& item)
    : QDBusAbstractAdaptor(&item), item_(item) {}

QString StatusNotifierItemAdaptor::id() const {
    return item_.id();
}
QString StatusNotifierItemAdaptor::title() const {
    return item_.title();
}
QString StatusNotifierItemAdaptor::status() const {
    return QStringLiteral("Active");
}
QString StatusNotifierItemAdaptor::iconThemePath() const {
    return item_.iconThemePath();
}
QString StatusNotifierItemAdaptor::iconName() const {
    return item_.iconName();
}
StatusNotifierPixmaps StatusNotifierItemAdaptor::iconPixmap() const {
    if (item_.pixmap().pixels.isEmpty())
        return {};
    return {item_.pixmap()};
}
StatusNotifierToolTip StatusNotifierItemAdaptor::toolTip() const {
    // The host shows the title in bold and the text under it: one line, the title.
    return {QString(), {}, item_.toolTip(), QString()};
}
QDBusObjectPath StatusNotifierItemAdaptor::menu() const {
    // The protocol's way of saying there is none.
    return QDBusObjectPath(item_.hasMenu() ? QString::fromLatin1(menuPath) : QStringLiteral("/NO_DBUSMENU"));
}

void StatusNotifierItemAdaptor::Activate(int x, int y) {
    item_.hostActivated(StatusItemActivation::trigger, x, y);
}
void StatusNotifierItemAdaptor::SecondaryActivate(int x, int y) {
    // A middle click: the same as a plain one.
    item_.hostActivated(StatusItemActivation::trigger, x, y);
}
void StatusNotifierItemAdaptor::ContextMenu(int x, int y) {
    item_.hostActivated(StatusItemActivation::context, x, y);
}
void StatusNotifierItemAdaptor::Scroll(int, const QString&) {}

}  // namespace ferrovel::platform
