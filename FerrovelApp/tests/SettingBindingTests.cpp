#include <gtest/gtest.h>
#include <QTest>
#include <QThread>

#include <thread>

#include "FerrovelApp/Design/SettingBinding.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {
namespace {

TEST(SettingBinding, ReadsTheStoreAndWritesThroughAtOnce) {
    platform::InMemoryDefaultsStore store;
    store.registerDefaults({{"app.ferrovel.settings.edgePeek", true}});
    SettingBinding binding;
    int changes = 0;
    QObject::connect(&binding, &SettingBinding::valueChanged, [&] { ++changes; });
    binding.setFallback(false);
    binding.setKey("app.ferrovel.settings.edgePeek");
    binding.setStore(&store);
    EXPECT_EQ(binding.value(), QVariant(true));  // registered beats the fallback

    store.set("app.ferrovel.settings.edgePeek", false);
    EXPECT_EQ(binding.value(), QVariant(false));
    binding.setValue(true);
    EXPECT_EQ(store.object("app.ferrovel.settings.edgePeek"), platform::DefaultsValue(true));
    EXPECT_EQ(binding.value(), QVariant(true));
    binding.setValue(false);
    binding.reset();  // a reset brings back the registered value
    EXPECT_FALSE(store.persistentValues().contains("app.ferrovel.settings.edgePeek"));
    EXPECT_EQ(binding.value(), QVariant(true));
    EXPECT_EQ(changes, 6);

    // A value the store cannot hold is refused.
    binding.setValue(QVariant::fromValue(QPointF(1, 2)));
    EXPECT_EQ(binding.value(), QVariant(true));
    EXPECT_FALSE(store.persistentValues().contains("app.ferrovel.settings.edgePeek"));
}

TEST(SettingBinding, FallbackOnlyWhenNothingIsStoredOrRegistered) {
    platform::InMemoryDefaultsStore store;
    SettingBinding binding;
    binding.setStore(&store);
    binding.setKey("app.ferrovel.settings.clipboardMaxBytes");
    binding.setFallback(1048576);
    EXPECT_EQ(binding.value().toLongLong(), 1048576);
    store.registerDefaults({{"app.ferrovel.settings.clipboardMaxBytes", 4096}});
    EXPECT_EQ(binding.value().toLongLong(), 4096);
    store.set("app.ferrovel.settings.clipboardMaxBytes", 0);
    EXPECT_EQ(binding.value().toLongLong(), 0);  // a stored zero is a value, not a gap
    store.unregisterDefaults({"app.ferrovel.settings.clipboardMaxBytes"});
    store.remove("app.ferrovel.settings.clipboardMaxBytes");
    EXPECT_EQ(binding.value().toLongLong(), 1048576);
}

TEST(SettingBinding, ValuesRoundTripThroughTheStore) {
    const QVariant values[] = {QVariant(true),
                               QVariant(qint64(-7)),
                               QVariant(0.25),
                               QVariant(QStringLiteral("précis")),
                               QVariant(QByteArray("\x00\x01", 2)),
                               QVariant(QVariantList{QStringLiteral("a"), qint64(2)}),
                               QVariant(QVariantMap{{QStringLiteral("k"), false}})};
    for (const QVariant& value : values) {
        SCOPED_TRACE(value.typeName());
        const auto stored = SettingBinding::fromVariant(value);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(SettingBinding::toVariant(*stored), value);
    }
}

TEST(SettingBinding, AChangeFromAnotherThreadArrivesOnTheGuiThread) {
    platform::InMemoryDefaultsStore store;
    SettingBinding binding;
    binding.setStore(&store);
    binding.setKey("app.ferrovel.settings.broadcastDisplayName");
    QThread* seenOn = nullptr;
    QObject::connect(&binding, &SettingBinding::valueChanged, [&] { seenOn = QThread::currentThread(); });
    std::thread writer([&] { store.set("app.ferrovel.settings.broadcastDisplayName", "Studio"); });
    writer.join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return binding.value() == QVariant(QStringLiteral("Studio")); }, 5000));
    EXPECT_EQ(seenOn, binding.thread());
}

}  // namespace
}  // namespace ferrovel
