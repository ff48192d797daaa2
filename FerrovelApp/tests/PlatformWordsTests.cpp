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

// The names of a Mac's places and parts that a Linux desktop does not have, the machine itself among
// them (nothing here can tell a peer's make), and its privacy grants. "trackpad" alone is a stored
// value; in a sentence it is the pointing device's name.
const QRegularExpression macPlaces(QStringLiteral(
    R"(\b(Finder|System Settings|FileVault|Login Items|Apple menu|Touch ID|macOS|[Mm]enu[ -][Bb]ar|Macs?|)"
    R"(Trackpad|[Ll]ogin window|Accessibility|Input Monitoring)\b|(?<= )trackpad\b)"));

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

// A C++ literal's text: its escapes read as the characters they stand for.
QString platformWordsUnescaped(const QString& literal) {
    static const QRegularExpression escape(QStringLiteral(R"(\\(u[0-9A-Fa-f]{4}|.))"));
    QString text;
    qsizetype from = 0;
    for (auto match = escape.globalMatch(literal); match.hasNext();) {
        const auto found = match.next();
        text += literal.mid(from, found.capturedStart() - from);
        const QString code = found.captured(1);
        if (code.size() == 5)
            text += QChar(code.mid(1).toUShort(nullptr, 16));
        else
            text += code == QStringLiteral("n") ? QStringLiteral("\n") : code;
        from = found.capturedEnd();
    }
    return text + literal.mid(from);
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
    static const QRegularExpression comment(QStringLiteral(R"(^\s*//.*$)"),
                                            QRegularExpression::MultilineOption);
    for (const QString& path : views) {
        // A comment may quote a text as it reads on a Mac.
        const QString source = platformWordsRead(path).remove(comment);
        for (auto match = literal.globalMatch(source); match.hasNext();) {
            const QString text = platformWordsUnescaped(match.next().captured(1));
            if (text.contains(macPlaces) && !platformWordsKept(text))
                offending << path.section('/', -1) + ": " + text;
        }
    }
    EXPECT_TRUE(offending.isEmpty()) << offending.join('\n').toStdString();
}

// The models' texts: every literal run handed to tr(), QT_TR_NOOP() or, after its context, to
// localized(), localizedCount() or translate().
TEST(PlatformWords, NoModelTextNamesAMacsPlacesOutsideTheTable) {
    static const QRegularExpression call(QStringLiteral(
        R"re(\b(?:(?:tr|QT_TR_NOOP)\s*\(|(?:localized|localizedCount|translate)\s*\(\s*(?:[\w:]+|"[^"]*")\s*,))re"
        R"re(\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+))re"));
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re"));
    QStringList models;
    for (const QString& path : platformWordsFiles(platformWordsSourceRoot, {"*.cpp", "*.h"}))
        if (!path.contains("/tests/") && !path.endsWith("/PlatformWords.cpp"))
            models << path;
    ASSERT_GT(models.size(), 100) << "the models were not found under "
                                  << platformWordsSourceRoot.toStdString();
    QStringList offending;
    int texts = 0;
    for (const QString& path : models) {
        const QString source = platformWordsRead(path);
        for (auto found = call.globalMatch(source); found.hasNext();) {
            QString text;
            const QString run = found.next().captured(1);
            for (auto piece = literal.globalMatch(run); piece.hasNext();)
                text += piece.next().captured(1);
            text = platformWordsUnescaped(text);
            ++texts;
            if (text.contains(macPlaces) && !platformWordsKept(text))
                offending << path.section('/', -1) + ": " + text;
        }
    }
    EXPECT_GT(texts, 200) << "the walk found too few texts to be reading the calls";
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
