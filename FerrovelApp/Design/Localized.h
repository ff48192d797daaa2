#pragma once
#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <cstdint>

namespace ferrovel {

// A user-visible text of a C++ model, looked up in the application's string table under `context`.
// The English text is the key; its arguments stand as %1, %2 ... and are filled in one pass, so an
// argument that itself holds "%2" (a Mac's name, say) is shown as it is.
template <typename... Args>
QString localized(const char* context, const char* text, const Args&... args) {
    const QString translated = QCoreApplication::translate(context, text);
    if constexpr (sizeof...(Args) == 0) {
        return translated;
    } else {
        return translated.arg(QString(args)...);
    }
}

// As localized(), for a sentence holding a count as %n (the table may hold plural forms of it).
template <typename... Args>
QString localizedCount(const char* context, const char* text, int64_t count, const Args&... args) {
    const int n = static_cast<int>(std::clamp<int64_t>(count, INT32_MIN, INT32_MAX));
    // translate() fills %n, from the translation or the English source alike.
    const QString translated = QCoreApplication::translate(context, text, nullptr, n);
    if constexpr (sizeof...(Args) == 0) {
        return translated;
    } else {
        return translated.arg(QString(args)...);
    }
}

}  // namespace ferrovel
