#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <string>
#include <string_view>
#include <vector>

namespace ferrovel {

// A hotkey chord as displayed ("⌘L"), split so that the globe (fn) key, written U+1F310, can be
// drawn as a symbol or spelled out.
struct ChordSegment {
    enum class Kind : uint8_t { text, globe };
    Kind kind = Kind::text;
    std::string text;  // a run of the chord, never empty; empty for the globe
    bool operator==(const ChordSegment&) const = default;

    static ChordSegment run(std::string text) { return {Kind::text, std::move(text)}; }
    static ChordSegment globe() { return {Kind::globe, {}}; }
};

namespace ChordSegments {

inline constexpr std::string_view globeCharacter = "\xF0\x9F\x8C\x90";

// The runs and globe keys of the chord, walking whole user-perceived characters.
std::vector<ChordSegment> segments(std::string_view chord);
// Plain text: each globe key spelled "fn ".
std::string displayText(std::string_view chord);

}  // namespace ChordSegments

// The segments as views read them.
class Chords : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // A list of {kind: "text" or "globe", text}.
    Q_INVOKABLE QVariantList segments(const QString& chord) const;
    Q_INVOKABLE QString displayText(const QString& chord) const;
};

}  // namespace ferrovel
