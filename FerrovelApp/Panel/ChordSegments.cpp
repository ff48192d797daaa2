/*
 * Splits a hotkey chord at its globe keys, then offers the pieces as plain text or as QML records.
 * Both outputs build on the same split, so they agree on what counts as a globe.
 */
#include "FerrovelApp/Panel/ChordSegments.h"

#include <QVariantMap>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

std::vector<ChordSegment> ChordSegments::segments(std::string_view chord) {
    std::vector<ChordSegment> result;
    std::string run;
    for (const std::string& character : UnicodeText::characters(chord)) {
        // The whole character must equal the globe: one joined with a variation selector differs
        // and stays in the text.
        if (character != globeCharacter) {
            run += character;
            continue;
        }
        // The test keeps empty runs out when globes lead or adjoin. "⌘🌐L" gives "⌘", globe, "L",
        // and displayText makes "⌘fn L" of it.
        if (!run.empty())
            result.push_back(ChordSegment::run(std::exchange(run, {})));
        result.push_back(ChordSegment::globe());
    }
    if (!run.empty())
        result.push_back(ChordSegment::run(std::move(run)));
    return result;
}

std::string ChordSegments::displayText(std::string_view chord) {
    std::string text;
    for (const ChordSegment& segment : segments(chord))
        text += segment.kind == ChordSegment::Kind::globe ? "fn " : segment.text;
    return text;
}

QVariantList Chords::segments(const QString& chord) const {
    QVariantList result;
    for (const ChordSegment& segment : ChordSegments::segments(chord.toStdString())) {
        const bool globe = segment.kind == ChordSegment::Kind::globe;
        result.append(
            QVariantMap{{QStringLiteral("kind"), globe ? QStringLiteral("globe") : QStringLiteral("text")},
                        {QStringLiteral("text"), QString::fromStdString(segment.text)}});
    }
    return result;
}

QString Chords::displayText(const QString& chord) const {
    return QString::fromStdString(ChordSegments::displayText(chord.toStdString()));
}

}  // namespace ferrovel
