#pragma once
// What the Settings panes' view tests share: the window's root view under the light look, opened on
// one pane, and the readers of its rows.
#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QQuickItem>
#include <QSize>
#include <QString>
#include <QTest>
#include <QVariant>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/tests/ViewTestSupport.h"

namespace ferrovel::viewtest {

class SettingsPaneView {
protected:
    SettingsPaneView() {
        appearance.setMode(Appearance::Mode::light);
        appearance.setAccent(QColor(10, 132, 255));
    }

    // Loads the window and selects the pane through its sidebar row (none: the pane it opens on).
    void openPane(const char* sidebarRow, QSize size) {
        ASSERT_TRUE(harness.loadComponent("SettingsRootView", {}, size)) << harness.errors().toStdString();
        if (sidebarRow)
            harness.click(sidebarRow);
        ASSERT_TRUE(harness.waitForFrame());
    }
    QVariant property(const QString& item, const char* name) const {
        return harness.item(item)->property(name);
    }
    QString rowText(const QString& row, const char* part) const {
        QQuickItem* text = descendant(harness.item(row), part);
        return text ? text->property("text").toString() : QString();
    }
    void savePicture(const QString& name) {
        ASSERT_TRUE(harness.waitForFrame());
        EXPECT_TRUE(harness.grab().save(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(name)));
    }
    template <typename Condition>
    bool eventually(Condition condition) {
        return QTest::qWaitFor(condition, 3000);
    }

    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
};

}  // namespace ferrovel::viewtest
