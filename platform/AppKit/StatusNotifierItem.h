#pragma once
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>

#include "platform/AppKit/StatusBar.h"

class QDBusServiceWatcher;

namespace ferrovel::platform {

// The records of the tray protocol over D-Bus (org.kde.StatusNotifierItem).
// One rendition of an icon: width, height and its pixels as ARGB32 in network byte order, (iiay).
struct StatusNotifierPixmap {
    int width = 0;
    int height = 0;
    QByteArray pixels;
    // The image as the protocol carries it.
    static StatusNotifierPixmap fromImage(const QImage& image);
};
using StatusNotifierPixmaps = QList<StatusNotifierPixmap>;
// The tooltip: an icon name, its pixmaps, a title and a text, (sa(iiay)ss).
struct StatusNotifierToolTip {
    QString iconName;
    StatusNotifierPixmaps pixmaps;
    QString title;
    QString text;
};

QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifierPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifierPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifierToolTip& tip);
const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifierToolTip& tip);

}  // namespace ferrovel::platform

Q_DECLARE_METATYPE(ferrovel::platform::StatusNotifierPixmap)
Q_DECLARE_METATYPE(ferrovel::platform::StatusNotifierToolTip)

namespace ferrovel::platform {

class StatusNotifierItem;

// The desktop's tray through the StatusNotifierItem protocol, spoken by this program itself: each item
// is a service of its own on the session bus ("org.kde.StatusNotifierItem-<pid>-<n>") with the item
// at /StatusNotifierItem and its menu at /MenuBar, registered with the desktop's
// org.kde.StatusNotifierWatcher (again whenever a watcher appears). The tray host hands on the screen
// point of each click, and takes the icon by its theme name, with the pixmap as the fallback.
class StatusNotifierStatusBar final : public StatusBar {
public:
    static constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";

    struct Options {
        // The bus the items go on; none: the session bus.
        std::optional<std::string> busAddress;
        // The item's id and title for the host ("Ferrovel").
        std::string id;
        std::string title;
        // The folder of the icon theme that holds the items' named icons; empty: the host gets the
        // pixmap alone.
        std::string iconThemePath;
    };

    explicit StatusNotifierStatusBar(Options options);
    ~StatusNotifierStatusBar() override;
    StatusNotifierStatusBar(const StatusNotifierStatusBar&) = delete;
    StatusNotifierStatusBar& operator=(const StatusNotifierStatusBar&) = delete;
    std::shared_ptr<StatusItem> makeStatusItem(double length) override;
    void removeStatusItem(const std::shared_ptr<StatusItem>& item) override;
    // A watcher on the bus that says a tray host is registered with it.
    bool hasTray() const override;
    // The same, asked of a given bus.
    static bool hostRegistered(const QDBusConnection& bus);

private:
    Options options_;
    // The bar's own connection, for asking after the tray.
    QString connectionName_;
    int made_ = 0;
};

// The org.kde.StatusNotifierItem interface of one item.
class StatusNotifierItemAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(ferrovel::platform::StatusNotifierPixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ none)
    Q_PROPERTY(ferrovel::platform::StatusNotifierPixmaps OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ none)
    Q_PROPERTY(ferrovel::platform::StatusNotifierPixmaps AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ none)
    Q_PROPERTY(ferrovel::platform::StatusNotifierToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

public:
    explicit StatusNotifierItemAdaptor(StatusNotifierItem& item);
    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const;
    QString title() const;
    QString status() const;
    int windowId() const { return 0; }
    QString iconThemePath() const;
    QString iconName() const;
    StatusNotifierPixmaps iconPixmap() const;
    QString none() const { return {}; }
    StatusNotifierPixmaps noPixmaps() const { return {}; }
    StatusNotifierToolTip toolTip() const;
    bool itemIsMenu() const { return false; }
    QDBusObjectPath menu() const;

public Q_SLOTS:
    void Activate(int x, int y);
    void SecondaryActivate(int x, int y);
    void ContextMenu(int x, int y);
    void Scroll(int delta, const QString& orientation);

Q_SIGNALS:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);
    void NewMenu();

private:
    StatusNotifierItem& item_;
};

}  // namespace ferrovel::platform
