#pragma once
#include <QFont>

#include <optional>
#include <string_view>

namespace ferrovel {

// A named text style: its size in points and its weight.
struct TextStyle {
    std::string_view name;
    double points = 13;
    QFont::Weight weight = QFont::Normal;
    bool operator==(const TextStyle&) const = default;
};

namespace TextStyles {
// "title", "title2", "title3", "headline", "body", "callout", "subheadline", "footnote", "caption";
// nothing for any other name.
std::optional<TextStyle> named(std::string_view name);
}  // namespace TextStyles

}  // namespace ferrovel
