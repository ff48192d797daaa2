// A stand-in for a desktop's tray host: owns org.kde.StatusNotifierWatcher on the session bus,
// says a host is registered, and prints one line per item that registers ("item <service> <path>"),
// so a test can find the item and talk to it. Prints "ready" once it owns the name.
// With `--accessibility-bus <address>` it also stands in for the desktop's accessibility bus locator
// (org.a11y.Bus): it tells the programs on the session bus where to publish their accessibility tree,
// and that a reader wants it, so a test can read what the windows show and where.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>

#include <cstdio>
#include <utility>

class Watcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return items_; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& serviceOrPath) {
        // An item names either its own service, or only its path (then the sender's name is its service).
        QString service = serviceOrPath;
        QString path = "/StatusNotifierItem";
        if (serviceOrPath.startsWith('/')) {
            service = message().service();
            path = serviceOrPath;
        }
        items_.append(service + path);
        std::printf("item %s %s\n", qPrintable(service), qPrintable(path));
        std::fflush(stdout);
        Q_EMIT StatusNotifierItemRegistered(service + path);
    }
    void RegisterStatusNotifierHost(const QString&) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    QStringList items_;
};

class AccessibilityBus : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Bus")

public:
    AccessibilityBus(QObject* parent, QString address)
        : QDBusAbstractAdaptor(parent), address_(std::move(address)) {}

public Q_SLOTS:
    QString GetAddress() const { return address_; }

private:
    QString address_;
};

class AccessibilityStatus : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Status")
    Q_PROPERTY(bool IsEnabled READ enabled)
    Q_PROPERTY(bool ScreenReaderEnabled READ enabled)

public:
    explicit AccessibilityStatus(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    bool enabled() const { return true; }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Watcher watcher;
    if (!bus.registerObject("/StatusNotifierWatcher", &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService("org.kde.StatusNotifierWatcher")) {
        std::fprintf(stderr, "cannot own org.kde.StatusNotifierWatcher\n");
        return 1;
    }
    QObject locator;
    const QStringList arguments = app.arguments();
    const auto option = arguments.indexOf("--accessibility-bus");
    if (option > 0 && option + 1 < arguments.size()) {
        new AccessibilityBus(&locator, arguments.at(option + 1));
        new AccessibilityStatus(&locator);
        if (!bus.registerObject("/org/a11y/bus", &locator, QDBusConnection::ExportAdaptors) ||
            !bus.registerService("org.a11y.Bus")) {
            std::fprintf(stderr, "cannot own org.a11y.Bus\n");
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "StatusNotifierWatcher.moc"
