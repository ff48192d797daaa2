#include "platform/AppKit/DBusMenu.h"

#include <QAction>
#include <QActionGroup>
#include <QDBusMetaType>
#include <QEvent>
#include <QMenu>

namespace ferrovel::platform {

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItem& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItem& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemKeys& keys) {
    argument.beginStructure();
    argument << keys.id << keys.properties;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemKeys& keys) {
    argument.beginStructure();
    argument >> keys.id >> keys.properties;
    argument.endStructure();
    return argument;
}
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const DBusMenuLayoutItem& child : item.children)
        argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    item.children.clear();
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        item.children.append(qdbus_cast<DBusMenuLayoutItem>(child.variant()));
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event) {
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event) {
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

void registerDBusMenuTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<DBusMenuItem>();
        qDBusRegisterMetaType<QList<DBusMenuItem>>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<QList<DBusMenuItemKeys>>();
        qDBusRegisterMetaType<DBusMenuLayoutItem>();
        qDBusRegisterMetaType<QList<DBusMenuLayoutItem>>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<QList<DBusMenuEvent>>();
        qDBusRegisterMetaType<QList<int>>();
        return true;
    }();
    (void)registered;
}

namespace {

// Qt marks a mnemonic with '&' ("&&" for the character); the protocol with '_' ("__").
QString protocolLabel(const QString& text) {
    QString label;
    label.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'&') {
            if (i + 1 < text.size() && text.at(i + 1) == u'&') {
                label += u'&';
                ++i;
            } else {
                label += u'_';
            }
        } else if (c == u'_') {
            label += QStringLiteral("__");
        } else {
            label += c;
        }
    }
    return label;
}

}  // namespace

DBusMenuExporter::DBusMenuExporter(QDBusConnection connection, QString path, QObject* parent)
    : QObject(parent), connection_(std::move(connection)), path_(std::move(path)) {
    registerDBusMenuTypes();
    adaptor_ = new DBusMenuAdaptor(*this);
    layoutSignal_.setSingleShot(true);
    layoutSignal_.setInterval(0);
    connect(&layoutSignal_, &QTimer::timeout, this, [this] { Q_EMIT adaptor_->LayoutUpdated(revision_, 0); });
    exported_ = connection_.registerObject(path_, this, QDBusConnection::ExportAdaptors);
}

DBusMenuExporter::~DBusMenuExporter() {
    layoutSignal_.stop();
    if (exported_)
        connection_.unregisterObject(path_);
    for (const auto& [menu, alive] : watched_)
        if (alive)
            alive->removeEventFilter(this);
}

void DBusMenuExporter::setMenu(QMenu* menu) {
    if (menu_ == menu)
        return;
    menu_ = menu;
    watch(menu);
    changed();
}

void DBusMenuExporter::watch(QMenu* menu) const {
    if (!menu || (watched_.count(menu) && watched_[menu]))
        return;
    auto* self = const_cast<DBusMenuExporter*>(this);
    watched_[menu] = menu;
    menu->installEventFilter(self);
    // A later menu at the same address is another menu.
    connect(menu, &QObject::destroyed, self, [self, menu] {
        self->watched_.erase(menu);
        self->prepared_.erase(menu);
    });
}

bool DBusMenuExporter::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::ActionAdded:
        case QEvent::ActionRemoved:
        case QEvent::ActionChanged:
            changed();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

void DBusMenuExporter::changed() {
    ++revision_;
    if (!layoutSignal_.isActive())
        layoutSignal_.start();
}

void DBusMenuExporter::assignIds() const {
    ids_.clear();
    if (menu_)
        assignIds(*menu_, QString());
}

void DBusMenuExporter::assignIds(QMenu& menu, const QString& parentKey) const {
    std::map<QString, int> seen;
    for (QAction* action : menu.actions()) {
        // A row is known by its menu and its text (the how-manieth of that text): a menu rebuilt with
        // the same rows keeps their ids, so a host still showing the rows it read picks the right one.
        const QString text = action->isSeparator() ? QStringLiteral("\x1eseparator") : action->text();
        const QString key = parentKey + QChar(0x1f) + text + QChar(0x1f) + QString::number(seen[text]++);
        const auto [found, added] = keyIds_.try_emplace(key, nextId_);
        if (added)
            ++nextId_;
        ids_[action] = found->second;
        actions_[found->second] = action;
        if (QMenu* sub = action->menu())
            assignIds(*sub, key);
    }
}

int DBusMenuExporter::idOf(QAction* action) const {
    const auto found = ids_.find(action);
    return found == ids_.end() ? -1 : found->second;
}

QAction* DBusMenuExporter::actionOf(int id) const {
    const auto alive = [&]() -> QAction* {
        const auto found = actions_.find(id);
        return found == actions_.end() ? nullptr : found->second.data();
    };
    if (QAction* action = alive())
        return action;
    // The menu was rebuilt since the host last read it.
    assignIds();
    return alive();
}

QMenu* DBusMenuExporter::menuOf(int id) const {
    if (id == 0)
        return menu_;
    QAction* action = actionOf(id);
    return action ? action->menu() : nullptr;
}

QVariantMap DBusMenuExporter::propertiesOf(QAction* action, const QStringList& names) const {
    QVariantMap all;
    if (action->isSeparator()) {
        all.insert("type", QStringLiteral("separator"));
    } else {
        all.insert("label", protocolLabel(action->text()));
        if (action->menu())
            all.insert("children-display", QStringLiteral("submenu"));
        if (action->isCheckable()) {
            const QActionGroup* group = action->actionGroup();
            all.insert("toggle-type",
                       group && group->isExclusive() ? QStringLiteral("radio") : QStringLiteral("checkmark"));
            all.insert("toggle-state", action->isChecked() ? 1 : 0);
        }
    }
    // Only what differs from the protocol's defaults is sent.
    if (!action->isEnabled())
        all.insert("enabled", false);
    if (!action->isVisible())
        all.insert("visible", false);
    if (names.isEmpty())
        return all;
    QVariantMap asked;
    for (const QString& name : names)
        if (all.contains(name))
            asked.insert(name, all.value(name));
    return asked;
}

DBusMenuLayoutItem DBusMenuExporter::layout(int parentId, int depth, const QStringList& names) const {
    DBusMenuLayoutItem item;
    item.id = parentId;
    QMenu* menu = menuOf(parentId);
    if (parentId == 0)
        item.properties.insert("children-display", QStringLiteral("submenu"));
    else if (QAction* action = actionOf(parentId))
        item.properties = propertiesOf(action, names);
    if (!menu || depth == 0)
        return item;
    watch(menu);
    if (parentId == 0 || ids_.empty())
        assignIds();
    for (QAction* action : menu->actions()) {
        DBusMenuLayoutItem child;
        child.id = idOf(action);
        child.properties = propertiesOf(action, names);
        if (action->menu())
            child = layout(child.id, depth < 0 ? -1 : depth - 1, names);
        item.children.append(child);
    }
    return item;
}

QList<DBusMenuItem> DBusMenuExporter::groupProperties(const QList<int>& ids, const QStringList& names) const {
    QList<DBusMenuItem> items;
    for (const int id : ids) {
        if (id == 0) {
            items.append({0, {{"children-display", QStringLiteral("submenu")}}});
        } else if (QAction* action = actionOf(id)) {
            items.append({id, propertiesOf(action, names)});
        }
    }
    return items;
}

QVariant DBusMenuExporter::property(int id, const QString& name) const {
    QAction* action = actionOf(id);
    return action ? propertiesOf(action, {name}).value(name) : QVariant();
}

bool DBusMenuExporter::event(int id, const QString& eventId) {
    if (eventId == QLatin1String("opened") || eventId == QLatin1String("closed"))
        return menuEvent(id, eventId);
    QAction* action = actionOf(id);
    if (!action)
        return id == 0;
    if (eventId == QLatin1String("clicked") && action->isEnabled() && !action->menu()) {
        // The host waits for the reply: the action (which may tear the menu down) runs after it.
        QMetaObject::invokeMethod(
            action,
            [guarded = QPointer<QAction>(action)] {
                if (guarded)
                    guarded->trigger();
            },
            Qt::QueuedConnection);
    }
    return true;
}

bool DBusMenuExporter::menuEvent(int id, const QString& eventId) {
    QMenu* menu = menuOf(id);
    if (!menu)
        return false;
    // A host that asked the menu to get ready has it ready for this opening.
    if (eventId == QLatin1String("opened") && !prepared_.count(menu))
        aboutToShow(id);
    else if (eventId == QLatin1String("closed"))
        prepared_.erase(menu);
    return true;
}

bool DBusMenuExporter::aboutToShow(int id) {
    QMenu* menu = menuOf(id);
    if (!menu)
        return false;
    watch(menu);
    prepared_.insert(menu);
    const uint before = revision_;
    // The host draws the menu in its own process: here its showing is only the menu's chance to
    // rebuild, so the menu's showing and hiding are told at once, and nothing counts it as open.
    Q_EMIT menu->aboutToShow();
    Q_EMIT menu->aboutToHide();
    return revision_ != before;
}

// ---- DBusMenuAdaptor ----

DBusMenuAdaptor::DBusMenuAdaptor(DBusMenuExporter& exporter)
    : QDBusAbstractAdaptor(&exporter), exporter_(exporter) {}

uint DBusMenuAdaptor::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                                DBusMenuLayoutItem& layout) {
    layout = exporter_.layout(parentId, recursionDepth, propertyNames);
    return exporter_.revision();
}

QList<DBusMenuItem> DBusMenuAdaptor::GetGroupProperties(const QList<int>& ids,
                                                        const QStringList& propertyNames) {
    return exporter_.groupProperties(ids, propertyNames);
}

QDBusVariant DBusMenuAdaptor::GetProperty(int id, const QString& name) {
    return QDBusVariant(exporter_.property(id, name));
}

void DBusMenuAdaptor::Event(int id, const QString& eventId, const QDBusVariant&, uint) {
    exporter_.event(id, eventId);
}

QList<int> DBusMenuAdaptor::EventGroup(const QList<DBusMenuEvent>& events) {
    QList<int> errors;
    for (const DBusMenuEvent& event : events)
        if (!exporter_.event(event.id, event.eventId))
            errors.append(event.id);
    return errors;
}

bool DBusMenuAdaptor::AboutToShow(int id) {
    return exporter_.aboutToShow(id);
}

QList<int> DBusMenuAdaptor::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
    QList<int> updates;
    idErrors.clear();
    for (const int id : ids) {
        if (!exporter_.hasRow(id)) {
            idErrors.append(id);
            continue;
        }
        if (exporter_.aboutToShow(id))
            updates.append(id);
    }
    return updates;
}

}  // namespace ferrovel::platform
