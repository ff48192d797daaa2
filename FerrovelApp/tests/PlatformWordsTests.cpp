// This desktop's words: no pane, card or notice sends a user to a Mac's places, and the table that
// says otherwise stands beside the texts it replaces.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTranslator>

#include <cstring>

#include "FerrovelApp/Design/PlatformWords.h"

namespace ferrovel {
namespace {

const QString platformWordsSourceRoot = QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp");

// The names of a Mac's places and parts that a Linux desktop does not have.
const QRegularExpression macPlaces(
    QStringLiteral(R"(\b(Finder|System Settings|FileVault|Login Items|Apple menu|Touch ID|macOS|[Mm]enu[ -][Bb]ar)\b)"));

QString platformWordsRead(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList platformWordsFiles(const QString& folder, const QStringList& patterns) {
    QStringList files;
    QDirIterator it(folder, patterns, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

// Letters and digits only: a text and its source (split over literals, with escapes) compare alike.
QString platformWordsSkeleton(QString text) {
    static const QRegularExpression escapes(QStringLiteral(R"(\\u[0-9A-Fa-f]{4}|\\[nt"'\\])"));
    static const QRegularExpression others(QStringLiteral(R"([^A-Za-z0-9])"));
    text.remove(escapes);
    text.remove(others);
    return text;
}

bool platformWordsKept(const QString& literal) {
    for (const PlatformWords::Entry& entry : PlatformWords::table())
        if (QString::fromUtf8(entry.mac).contains(literal))
            return true;
    return false;
}

TEST(PlatformWords, NoViewTextNamesAMacsPlacesOutsideTheTable) {
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re"));
    const QStringList views = platformWordsFiles(platformWordsSourceRoot + "/qml", {"*.qml"});
    ASSERT_GT(views.size(), 50) << "the views were not found under " << platformWordsSourceRoot.toStdString();
    QStringList offending;
    for (const QString& path : views) {
        const QString source = platformWordsRead(path);
        for (auto match = literal.globalMatch(source); match.hasNext();) {
            QString text = match.next().captured(1);
            text.replace(QStringLiteral("\\\""), QStringLiteral("\""));
            if (text.contains(macPlaces) && !platformWordsKept(text))
                offending << path.section('/', -1) + ": " + text;
        }
    }
    EXPECT_TRUE(offending.isEmpty()) << offending.join('\n').toStdString();
}

TEST(PlatformWords, EveryEntryStandsInTheSourcesAndItsWordsNameNoMacPlace) {
    QString sources;
    for (const QString& path : platformWordsFiles(platformWordsSourceRoot, {"*.qml", "*.cpp", "*.h"}))
        if (!path.contains("/tests/") && !path.endsWith("/PlatformWords.cpp"))
            sources += platformWordsSkeleton(platformWordsRead(path));
    for (const PlatformWords::Entry& entry : PlatformWords::table()) {
        SCOPED_TRACE(entry.mac);
        EXPECT_TRUE(sources.contains(platformWordsSkeleton(QString::fromUtf8(entry.mac))))
            << "no view or model holds this text";
        if (entry.here) {
            EXPECT_FALSE(QString::fromUtf8(entry.here).contains(macPlaces));
            EXPECT_EQ(entry.reason, nullptr);
        } else {
            EXPECT_NE(entry.reason, nullptr) << "a text kept as it is says why";
        }
    }
}

// Another language's table, holding one replacement and one text the table leaves.
class PlatformWordsLanguage final : public QTranslator {
public:
    QString translate(const char*, const char* source, const char*, int) const override {
        if (std::strcmp(source, "Reveal in File Manager") == 0)
            return QStringLiteral("Im Dateimanager zeigen");
        if (std::strcmp(source, "Dismiss") == 0)
            return QStringLiteral("Ausblenden");
        return {};
    }
    bool isEmpty() const override { return false; }
};

TEST(PlatformWords, ReplacesTheTablesTextsThenHandsEveryTextToTheLanguage) {
    const PlatformWords alone;
    EXPECT_EQ(alone.translate("QuickShareCardView", "Reveal in Finder"), "Reveal in File Manager");
    EXPECT_TRUE(alone.translate("QuickShareCardView", "Dismiss").isEmpty()) << "left to the source text";
    EXPECT_TRUE(alone.translate("PermissionRowView", "Open System Settings").isEmpty()) << "kept";

    const PlatformWordsLanguage language;
    const PlatformWords words(&language);
    EXPECT_EQ(words.translate("QuickShareCardView", "Reveal in Finder"), "Im Dateimanager zeigen");
    EXPECT_EQ(words.translate("QuickShareCardView", "Dismiss"), "Ausblenden");
    EXPECT_EQ(words.translate("QuickShareCardView", "Open in Finder"), "Open in File Manager")
        << "a replacement the language lacks reads in English";
    // The onboarding's last step and its button point at the tray, in the views and in the model.
    EXPECT_EQ(alone.translate("DoneStepView",
                              "Ferrovel lives in your menu bar. Click the keyboard icon to pair, connect, or quit."),
              "Ferrovel lives in the tray, in your panel's status area. Click its keyboard icon to pair, connect, "
              "or quit.");
    EXPECT_EQ(alone.translate("OnboardingWindowView", "Open Menu-Bar App"), "Open from the Tray");
}

}  // namespace
}  // namespace ferrovel
