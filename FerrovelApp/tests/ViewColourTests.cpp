/*
 * Searches QML text with regular expressions and fails for each colour literal found outside the
 * Design directory. A helper does the matching; one test pins what it accepts and rejects on short
 * samples, and the other runs it over the source tree, so the sources have to be present under
 * FERROVEL_SOURCE_DIR when the tests run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The colour literals a view's text spells: "#rrggbb" strings, Qt.rgba() and its kin, and colour
// names given to a colour property. Views draw with the palette, the accent and the label styles.
std::vector<std::string> colourLiterals(const std::string& text) {
    // Static, so the expressions compile once and not again for each file.
    static const std::regex patterns[] = {
        std::regex(R"re("#[0-9A-Fa-f]{3,8}")re"),
        std::regex(R"re(\bQt\.(rgba|rgb|hsla|hsva|hsl|hsv|color)\s*\()re"),
        std::regex(R"re(\b[cC]olor\s*:\s*"(?!transparent")[A-Za-z]+")re"),
    };
    std::vector<std::string> found;
    for (const std::regex& pattern : patterns) {
        for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator();
             ++it)
            found.push_back(it->str());
    }
    return found;
}

TEST(ViewColours, TheCheckFindsEveryKindOfLiteral) {
    struct Case {
        const char* text;
        size_t literals;
    };
    // The last text opens like a hex colour, but the pattern wants three to eight hex digits and
    // then the closing quote.
    const Case cases[] = {
        {"Rectangle { color: Brand.card; border.color: Brand.line }", 0},
        {"Rectangle { color: \"transparent\" }", 0},
        {"Text { color: \"#1A1712\" }", 1},
        {"Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }", 1},
        {"Text { color: \"white\"; border.color: \"red\" }", 2},
        {"Text { text: \"#1 of 3\" }", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(colourLiterals(c.text).size(), c.literals);
    }
}

TEST(ViewColours, ViewsOutsideTheSharedLookSpellNoColour) {
    const std::filesystem::path views = std::filesystem::path(FERROVEL_SOURCE_DIR) / "FerrovelApp" / "qml";
    // A wrong path stops here with a plain failure, where the iterator below would throw.
    ASSERT_TRUE(std::filesystem::is_directory(views));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(views)) {
        // The first component below qml decides: Design/A.qml is skipped, while Pages/Design/A.qml
        // is scanned.
        const auto relative = std::filesystem::relative(entry.path(), views);
        if (!entry.is_regular_file() || entry.path().extension() != ".qml" || *relative.begin() == "Design")
            continue;
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        for (const std::string& literal : colourLiterals(text.str()))
            ADD_FAILURE() << relative.string() << " spells the colour " << literal;
    }
}

}  // namespace
