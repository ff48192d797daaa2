/*
 * Finds a text style by exact, case-sensitive name in a small constant table and hands back a copy
 * of the entry.
 */
#include "FerrovelApp/Design/TextStyles.h"

namespace ferrovel {
namespace {

// Type::style dereferences the "body" lookup on every call, even for a name it finds, so that
// entry has to stay.
constexpr TextStyle styles[] = {
    {"title", 22, QFont::Normal},       {"title2", 17, QFont::Normal},   {"title3", 15, QFont::Normal},
    {"headline", 13, QFont::DemiBold},  {"body", 13, QFont::Normal},     {"callout", 12, QFont::Normal},
    {"subheadline", 11, QFont::Normal}, {"footnote", 10, QFont::Normal}, {"caption", 10, QFont::Normal},
};

}  // namespace

std::optional<TextStyle> TextStyles::named(std::string_view name) {
    for (const TextStyle& style : styles) {
        if (style.name == name)
            return style;
    }
    return std::nullopt;
}

}  // namespace ferrovel
