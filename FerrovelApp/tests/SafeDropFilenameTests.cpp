#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "FerrovelApp/CrossedDrop/SafeDropFilename.h"

using namespace ferrovel;

TEST(SafeDropFilename, KeepsOneSafeName) {
    struct Case {
        const char* what;
        std::string name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"plain", "Report.PDF", "Report.PDF"},
        {"hidden", ".hidden", ".hidden"},
        {"dots before letters", "..x", "..x"},
        {"accents and an emoji", "R\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x84.pdf",
         "R\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x84.pdf"},
        {"a name of 255 bytes", std::string(251, 'n') + ".txt", std::string(251, 'n') + ".txt"},
        {"a leading dot folder", "./a.txt", "a.txt"},
        {"a trailing slash", "a.txt/", "a.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(safeDropFilename(c.name), c.expected);
    }
}

TEST(SafeDropFilename, RefusesWhatIsNotOneSafeName) {
    struct Case {
        const char* what;
        std::string name;
    };
    const Case cases[] = {
        {"empty", ""},
        {"one dot", "."},
        {"two dots", ".."},
        {"only dots", "..."},
        {"a parent", "../x"},
        {"two components", "a/b"},
        {"absolute", "/etc/passwd"},
        {"a slash alone", "/"},
        {"a backslash", "a\\b"},
        {"a line feed", "a\nb"},
        {"a carriage return", "a\rb"},
        {"a tab", "a\tb"},
        {"NUL", std::string("a\0b", 3)},
        {"a format character (zero width space)",
         "a\xE2\x80\x8B"
         "b"},
        {"a format character (right-to-left override)",
         "gpj.\xE2\x80\xAE"
         "exe"},
        {"not UTF-8", "a\xFF"},
        {"a component over 255 bytes", std::string(256, 'n')},
        {"1,025 bytes", std::string(1'025, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(safeDropFilename(c.name), std::nullopt);
    }
}
