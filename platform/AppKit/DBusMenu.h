#pragma once
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <map>
#include <set>

#include <QAction>
#include <QMenu>

namespace ferrovel::platform {

// The records of the desktop's menu protocol over D-Bus (com.canonical.dbusmenu, version 3).
// One row's properties: (ia{sv}).
struct DBusMenuItem {
    int id = 0;
    QVariantMap properties;
};
// The names of a row's properties that went back to their defaults: (ias).
struct DBusMenuItemKeys {
    int id = 0;
    QStringList properties;
};
// A row and the rows under it: (ia{sv}av), each child a variant holding the same structure.
struct DBusMenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayoutItem> children;
};
// One event of a batch: (isvu).
struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItem& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItem& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemKeys& keys);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemKeys& keys);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event);

// Registers the records with Qt's D-Bus type system; safe to call more than once.
void registerDBusMenuTypes();

class DBusMenuAdaptor;

// Publishes a QMenu (and its submenus) on a bus at one object path, for a tray host to show: the host
// reads the rows, asks the menu to get ready before opening it (the menu's aboutToShow), and sends
// the rows the user picked, which trigger their actions once the call has returned. The host's
// opening of a menu (its AboutToShow, or an "opened" event without one) rebuilds it once. A row keeps
// its id while a row of that text stands in that place, across rebuilds of the menu; row 0 is the
// menu itself. Lives on the GUI thread; the menu must outlive the exporter or be set to null first.
class DBusMenuExporter final : public QObject {
    Q_OBJECT

public:
    DBusMenuExporter(QDBusConnection connection, QString path, QObject* parent = nullptr);
    ~DBusMenuExporter() override;
    DBusMenuExporter(const DBusMenuExporter&) = delete;
    DBusMenuExporter& operator=(const DBusMenuExporter&) = delete;

    // The menu shown; null: an empty one.
    void setMenu(QMenu* menu);
    QMenu* menu() const { return menu_; }
    const QString& path() const { return path_; }
    // Whether the object is on the bus.
    bool isExported() const { return exported_; }
    // Bumped each time a row is added, removed or changed.
    uint revision() const { return revision_; }

    // The protocol's calls, as the adaptor forwards them.
    DBusMenuLayoutItem layout(int parentId, int depth, const QStringList& names) const;
    QList<DBusMenuItem> groupProperties(const QList<int>& ids, const QStringList& names) const;
    QVariant property(int id, const QString& name) const;
    bool hasRow(int id) const { return id == 0 || actionOf(id); }
    // False for a row that does not exist.
    bool event(int id, const QString& eventId);
    // Asks the menu to rebuild before the host opens it; whether the host should read the layout again.
    bool aboutToShow(int id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void assignIds() const;
    void assignIds(QMenu& menu, const QString& parentKey) const;
    int idOf(QAction* action) const;
    QAction* actionOf(int id) const;
    QMenu* menuOf(int id) const;
    QVariantMap propertiesOf(QAction* action, const QStringList& names) const;
    void watch(QMenu* menu) const;
    void changed();
    bool menuEvent(int id, const QString& eventId);

    QDBusConnection connection_;
    QString path_;
    QPointer<QMenu> menu_;
    DBusMenuAdaptor* adaptor_ = nullptr;
    bool exported_ = false;
    uint revision_ = 1;
    // Ids are handed out as rows are first seen and kept for rows of the same place and text.
    mutable int nextId_ = 1;
    mutable std::map<QString, int> keyIds_;
    mutable std::map<QAction*, int> ids_;
    mutable std::map<int, QPointer<QAction>> actions_;
    mutable std::map<QMenu*, QPointer<QMenu>> watched_;
    // The menus the host asked to get ready and has not closed since.
    std::set<QMenu*> prepared_;
    // Coalesces a burst of row changes (a menu rebuilt) into one LayoutUpdated.
    QTimer layoutSignal_;
};

}  // namespace ferrovel::platform

Q_DECLARE_METATYPE(ferrovel::platform::DBusMenuItem)
Q_DECLARE_METATYPE(ferrovel::platform::DBusMenuItemKeys)
Q_DECLARE_METATYPE(ferrovel::platform::DBusMenuLayoutItem)
Q_DECLARE_METATYPE(ferrovel::platform::DBusMenuEvent)

namespace ferrovel::platform {

// The com.canonical.dbusmenu interface of one exporter.
class DBusMenuAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    explicit DBusMenuAdaptor(DBusMenuExporter& exporter);
    uint version() const { return 3; }
    QString textDirection() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public Q_SLOTS:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   ferrovel::platform::DBusMenuLayoutItem& layout);
    QList<ferrovel::platform::DBusMenuItem> GetGroupProperties(const QList<int>& ids,
                                                               const QStringList& propertyNames);
    QDBusVariant GetProperty(int id, const QString& name);
    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
    QList<int> EventGroup(const QList<ferrovel::platform::DBusMenuEvent>& events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

Q_SIGNALS:
    void ItemsPropertiesUpdated(const QList<ferrovel::platform::DBusMenuItem>& updatedProps,
                                const QList<ferrovel::platform::DBusMenuItemKeys>& removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    DBusMenuExporter& exporter_;
};

}  // namespace ferrovel::platform
