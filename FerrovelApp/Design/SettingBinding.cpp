/*
 * Keeps a cached copy of one defaults entry in step with the store. Setting the store, the key or
 * the fallback ends in reload(), the one place where the cached value changes and is announced.
 * Writes go the other way: setValue() and reset() touch only the store, and the new reading comes
 * back through the observer that observe() registers. That observer may run on another thread, so
 * it reaches the binding through a shared, locked Link. toVariant() and fromVariant() convert at
 * the border between QML and the store.
 */
#include "FerrovelApp/Design/SettingBinding.h"

#include <QDateTime>
#include <QQmlEngine>
#include <QThread>
#include <QVariantList>
#include <QVariantMap>

#include <mutex>

#include "FerrovelApp/Design/DesignModule.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// What an observer running on another thread reaches: the binding while it lives, nothing after.
struct SettingBinding::Link {
    std::mutex mutex;
    // Read and cleared only under `mutex`; null once the destructor has passed that step.
    SettingBinding* binding = nullptr;
};

// The observer's callback holds its own reference to the link, so the mutex still exists for a
// callback that runs after the binding is gone.
SettingBinding::SettingBinding(QObject* parent) : QObject(parent), link_(std::make_shared<Link>()) {
    link_->binding = this;
}

SettingBinding::~SettingBinding() {
    observation_.cancel();
    // Waits for a callback that is using the pointer under the lock; one that takes the lock later
    // finds null and returns.
    std::lock_guard lock(link_->mutex);
    link_->binding = nullptr;
}

// The store is held as a bare pointer and must stay alive while it is set here. Null is accepted:
// observation stops and `value` becomes the fallback.
void SettingBinding::setStore(platform::DefaultsStore* store) {
    if (store == store_)
        return;
    store_ = store;
    // Observing comes before reading, so that a change landing between the two steps is still
    // reported; the other way round it would be missed.
    observe();
    reload();
}

void SettingBinding::classBegin() {
    if (QQmlEngine* engine = qmlEngine(this))
        setStore(DesignModule::installedDefaults(*engine));
}

// QML assigns the properties between classBegin() and this call, so the key is known here and the
// error can name it. Without a store the binding goes on with its fallback.
void SettingBinding::componentComplete() {
    if (!store_) {
        if (QQmlEngine* engine = qmlEngine(this))
            setStore(DesignModule::installedDefaults(*engine));
    }
    if (!store_)
        platform::Logger("app.ferrovel.app", "design")
            .error("setting {} has no defaults store", key_.toStdString());
}

void SettingBinding::setKey(const QString& key) {
    if (key == key_)
        return;
    key_ = key;
    Q_EMIT keyChanged();
    observe();
    reload();
}

void SettingBinding::setFallback(const QVariant& fallback) {
    if (fallback == fallback_)
        return;
    fallback_ = fallback;
    Q_EMIT fallbackChanged();
    reload();
}

// Leaves value_ alone, so a refused value never shows in `value`. Without a store or a key the
// write is dropped silently.
void SettingBinding::setValue(const QVariant& value) {
    if (!store_ || key_.isEmpty())
        return;
    const auto stored = fromVariant(value);
    if (!stored) {
        platform::Logger("app.ferrovel.app", "design")
            .error("setting {} cannot hold a value of type {}", key_.toStdString(), value.typeName());
        return;
    }
    // The store tells the observer, which reloads on this thread before set() returns.
    store_->set(key_.toStdString(), *stored);
}

void SettingBinding::reset() {
    if (store_ && !key_.isEmpty())
        store_->remove(key_.toStdString());
}

void SettingBinding::observe() {
    // Dropping the old observation first leaves at most one, for the current key, and none when
    // the store or key is missing.
    observation_.cancel();
    if (!store_ || key_.isEmpty())
        return;
    observation_ = store_->observe(key_.toStdString(), [link = link_](const std::string&) {
        std::unique_lock lock(link->mutex);
        SettingBinding* binding = link->binding;
        if (!binding)
            return;
        if (QThread::currentThread() == binding->thread()) {
            // reload() emits valueChanged, whose handlers may write the setting again or destroy
            // the binding. Both need this mutex, which is not recursive, so holding it here would
            // deadlock.
            lock.unlock();
            binding->reload();
            return;
        }
        // Posted while the binding cannot be destroyed; Qt drops it if the binding goes first.
        QMetaObject::invokeMethod(binding, &SettingBinding::reload, Qt::QueuedConnection);
    });
}

void SettingBinding::reload() {
    // The fallback stands only when the store returns nothing; a stored false, 0 or empty string
    // still wins.
    QVariant next = fallback_;
    if (store_ && !key_.isEmpty()) {
        if (const auto stored = store_->object(key_.toStdString()))
            next = toVariant(*stored);
    }
    // QVariant compares numbers across types, so integer 1 equals real 1.0. The type check lets
    // such a change through to QML.
    if (next == value_ && next.metaType() == value_.metaType())
        return;
    value_ = next;
    Q_EMIT valueChanged();
}

// Each dereference relies on the kind just matched. Arrays and dictionaries convert their elements
// by recursion.
QVariant SettingBinding::toVariant(const platform::DefaultsValue& value) {
    using Kind = platform::DefaultsValue::Kind;
    switch (value.kind()) {
        case Kind::boolean:
            return *value.asBool();
        case Kind::integer:
            return QVariant::fromValue<qint64>(*value.asInteger());
        case Kind::real:
            return *value.asDouble();
        case Kind::string:
            return QString::fromStdString(*value.asString());
        case Kind::data: {
            const auto* data = value.asData();
            return QByteArray(reinterpret_cast<const char*>(data->data()),
                              static_cast<qsizetype>(data->size()));
        }
        case Kind::date:
            return QDateTime::fromMSecsSinceEpoch(value.asDate()->millisecondsSince1970, Qt::UTC);
        case Kind::array: {
            QVariantList list;
            for (const auto& element : *value.asArray())
                list.append(toVariant(element));
            return list;
        }
        case Kind::dictionary: {
            QVariantMap map;
            for (const auto& [key, element] : *value.asDictionary())
                map.insert(QString::fromStdString(key), toVariant(element));
            return map;
        }
    }
    return {};
}

// Chosen by the exact type held, with no parsing: the text "3" is stored as a string, not an
// integer.
std::optional<platform::DefaultsValue> SettingBinding::fromVariant(const QVariant& value) {
    switch (value.metaType().id()) {
        case QMetaType::Bool:
            return platform::DefaultsValue(value.toBool());
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::Long:
        case QMetaType::Short:
            return platform::DefaultsValue(value.toLongLong());
        case QMetaType::Double:
        case QMetaType::Float:
            return platform::DefaultsValue(value.toDouble());
        case QMetaType::QString:
            return platform::DefaultsValue(value.toString().toStdString());
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            return platform::DefaultsValue(platform::DefaultsValue::Data(bytes.begin(), bytes.end()));
        }
        case QMetaType::QDateTime:
            return platform::DefaultsValue(platform::DefaultsDate{value.toDateTime().toMSecsSinceEpoch()});
        case QMetaType::QVariantList: {
            platform::DefaultsValue::Array array;
            for (const QVariant& element : value.toList()) {
                auto converted = fromVariant(element);
                // One element that cannot be stored refuses the whole list, at any depth, so a
                // shortened array is never written. An empty list gives an empty array.
                if (!converted)
                    return std::nullopt;
                array.push_back(std::move(*converted));
            }
            return platform::DefaultsValue(std::move(array));
        }
        case QMetaType::QVariantMap: {
            platform::DefaultsValue::Dictionary dictionary;
            const QVariantMap map = value.toMap();
            for (auto it = map.begin(); it != map.end(); ++it) {
                auto converted = fromVariant(it.value());
                if (!converted)
                    return std::nullopt;
                dictionary.emplace(it.key().toStdString(), std::move(*converted));
            }
            return platform::DefaultsValue(std::move(dictionary));
        }
        default:
            return std::nullopt;
    }
}

}  // namespace ferrovel
