#pragma once
#include <QTranslator>

#include <span>

namespace ferrovel {

// The texts that read differently on this desktop. Views and models keep the words they have on a
// Mac ("Reveal in Finder"); this table gives, for each of those that points at something a Linux
// desktop does not have, the words it reads here ("Reveal in File Manager"). It is installed as the
// application's translator, so every qsTr() and localized() text passes through it: a text it
// holds is replaced, then offered to the interface language's own translator (which may hold the
// replacement in another language); any other text goes to that translator unchanged.
class PlatformWords final : public QTranslator {
public:
    struct Entry {
        const char* mac;   // the text as the views and models hold it
        const char* here;  // what it reads on this desktop; null: kept, for its control is never
                           // shown here (no System Settings page to open), which `reason` says
        const char* reason = nullptr;
    };

    // `language`, when given, translates what this table leaves and what it replaces; it must
    // outlive this translator.
    explicit PlatformWords(const QTranslator* language = nullptr, QObject* parent = nullptr);

    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return false; }

    static std::span<const Entry> table();
    // This desktop's words for `mac`, or null when it is not replaced.
    static const char* here(const char* mac);

private:
    const QTranslator* language_;
};

}  // namespace ferrovel
