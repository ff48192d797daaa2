/*
 * Tests the path check that turns a relative path into a list of names or refuses it with a kind.
 * A small wrapper folds both outcomes into one variant, so accepted and refused paths are compared
 * in the same way. Fixed tables pin the limits and which refusal wins when several apply. The
 * byte-level name helpers are tested separately, and a seeded random run then uses them to judge
 * whatever the sanitizer lets through.
 */
#include <gtest/gtest.h>

#include <random>

#include "FerrovelCore/Support/PathSanitizer.h"
#include "FerrovelCore/Codec/BinaryReader.h"

using namespace ferrovel;
using SanitizeKind = PathSanitizeError::Kind;
using Components = std::vector<std::string>;

namespace {

// The components, or the refusal.
std::variant<Components, SanitizeKind> sanitize(std::string_view path, int64_t maxBytes = 4'096,
                                                int64_t maxComponents = 64, int64_t maxDepth = 16) {
    // Only PathSanitizeError becomes a value; any other exception escapes and fails the calling
    // test.
    try {
        return PathSanitizer::sanitizedRelative(path, maxBytes, maxComponents, maxDepth);
    } catch (const PathSanitizeError& e) {
        return e.kind();
    }
}

// Builds a path of exactly count distinct names, for example joined(3) gives "d0/d1/d2".
std::string joined(size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i)
        path += (i ? "/d" : "d") + std::to_string(i);
    return path;
}

}  // namespace

TEST(PathSanitizer, KeepsCleanComponents) {
    EXPECT_EQ(sanitize("a/b/c"), (std::variant<Components, SanitizeKind>(Components{"a", "b", "c"})));
    // Empty pieces and single dots are dropped, so the doubled and the trailing slash add no
    // names.
    EXPECT_EQ(sanitize("./a//b/"), (std::variant<Components, SanitizeKind>(Components{"a", "b"})));
    // Only the exact names "." and ".." are special: "..." and "..x" are ordinary names, and a
    // backslash is part of a name, not a separator.
    EXPECT_EQ(sanitize("my docs/.hidden/...//..x/back\\slash/caf\xC3\xA9"),
              (std::variant<Components, SanitizeKind>(
                  Components{"my docs", ".hidden", "...", "..x", "back\\slash", "caf\xC3\xA9"})));
    // Limits are inclusive: one name passes where one is allowed, and 16 names below pass the
    // default depth of 16.
    EXPECT_EQ(sanitize("report.txt", 1'024, 1, 1),
              (std::variant<Components, SanitizeKind>(Components{"report.txt"})));
    EXPECT_EQ(sanitize(joined(16)),
              (std::variant<Components, SanitizeKind>(PathComponentBytes::components(joined(16)))));
}

TEST(PathSanitizer, RefusesWhatCouldLeaveTheFolder) {
    // 4,096 bytes: 40 names of 100 bytes and one of 56, between 40 slashes.
    std::string exact;
    for (int i = 0; i < 40; ++i)
        exact += std::string(100, 'a') + "/";
    exact += std::string(56, 'b');
    // The cases below build on this size: exact + "a" must be 4,097 bytes, one over the limit.
    ASSERT_EQ(exact.size(), 4'096u);
    struct Case {
        const char* what;
        std::string path;
        int64_t maxBytes, maxComponents, maxDepth;
        SanitizeKind expected;
    };
    // Several rows break two rules at once to fix which refusal is reported. Length comes before
    // NUL, NUL before traversal, and traversal before absolute; a path with no names left is empty
    // even if it starts with a slash. When the component limit is no larger than the depth limit,
    // as in 1 and 1 or 3 and 4, tooManyComponents is reported; 17 names against 64 and 16 give
    // tooDeep. Overlong forms of dot and slash are refused as invalid UTF-8, never decoded into
    // the characters they imitate.
    const Case cases[] = {
        {"parent in the middle", "a/../b", 4'096, 64, 16, SanitizeKind::traversal},
        {"parent at the end", "a/b/..", 4'096, 64, 16, SanitizeKind::traversal},
        {"traversal before absolute", "/../a", 4'096, 64, 16, SanitizeKind::traversal},
        {"absolute", "/a", 4'096, 64, 16, SanitizeKind::absolute},
        {"absolute, repeated slashes", "//etc/passwd", 4'096, 64, 16, SanitizeKind::absolute},
        {"lone slash", "/", 4'096, 64, 16, SanitizeKind::empty},
        {"slash dot slash", "/./", 4'096, 64, 16, SanitizeKind::empty},
        {"empty", "", 4'096, 64, 16, SanitizeKind::empty},
        {"lone dot", ".", 4'096, 64, 16, SanitizeKind::empty},
        {"only slashes and dots", ".//./", 4'096, 64, 16, SanitizeKind::empty},
        {"NUL between letters", std::string("a\0b", 3), 4'096, 64, 16, SanitizeKind::nullByte},
        {"NUL before a traversal", std::string("\0/..", 4), 4'096, 64, 16, SanitizeKind::nullByte},
        {"one byte over the limit", exact + "a", 4'096, 64, 64, SanitizeKind::tooLong},
        {"a short limit", "abc/def", 6, 64, 16, SanitizeKind::tooLong},
        {"over the limit with NUL and traversal", std::string(4'091, 'a') + std::string("/..\0..", 6), 4'096,
         64, 16, SanitizeKind::tooLong},
        {"a name over 255 bytes", "a/" + std::string(256, 'n'), 4'096, 64, 16, SanitizeKind::tooLong},
        {"17 components", joined(17), 4'096, 64, 16, SanitizeKind::tooDeep},
        {"two names where one is allowed", "a/b", 1'024, 1, 1, SanitizeKind::tooManyComponents},
        {"the smaller limit decides", joined(5), 4'096, 3, 4, SanitizeKind::tooManyComponents},
        {"invalid byte", "a/\xFF", 4'096, 64, 16, SanitizeKind::invalidUTF8},
        {"cut sequence", "caf\xC3", 4'096, 64, 16, SanitizeKind::invalidUTF8},
        {"overlong dots", "\xC0\xAE\xC0\xAE/etc", 4'096, 64, 16, SanitizeKind::invalidUTF8},
        {"overlong slash", "a\xC0\xAF..", 4'096, 64, 16, SanitizeKind::invalidUTF8},
        {"surrogate", "\xED\xA0\x80", 4'096, 64, 16, SanitizeKind::invalidUTF8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sanitize(c.path, c.maxBytes, c.maxComponents, c.maxDepth),
                  (std::variant<Components, SanitizeKind>(c.expected)));
    }
    // The same path without the extra byte passes. Its 41 names exceed the default depth of 16, so
    // the depth limit is raised to 64.
    EXPECT_EQ(std::get<Components>(sanitize(exact, 4'096, 64, 64)).size(), 41u);
    EXPECT_EQ(sanitize("abc/def", 7, 64, 16),
              (std::variant<Components, SanitizeKind>(Components{"abc", "def"})));
    // 255 bytes is the longest name allowed; the table refuses 256.
    EXPECT_TRUE(std::holds_alternative<Components>(sanitize("a/" + std::string(255, 'n'))));
}

TEST(PathComponentBytes, JudgesSingleNamesByTheirBytes) {
    EXPECT_TRUE(PathComponentBytes::isTraversalToken("."));
    EXPECT_TRUE(PathComponentBytes::isTraversalToken(".."));
    // The token test compares the whole name, so a leading space or a trailing slash makes it a
    // different name.
    for (std::string_view name : {"...", "..a", ".a", "", " ..", "../"})
        EXPECT_FALSE(PathComponentBytes::isTraversalToken(name)) << name;

    for (std::string_view name : {"", ".", "..", "a/b"})
        EXPECT_FALSE(PathComponentBytes::isSingleComponent(name)) << name;
    // The explicit length keeps the NUL inside the view; a plain literal would end at "a" and be
    // accepted.
    EXPECT_FALSE(PathComponentBytes::isSingleComponent(std::string_view("a\0b", 3)));
    EXPECT_TRUE(PathComponentBytes::isSingleComponent("my file"));
    EXPECT_TRUE(PathComponentBytes::isSingleComponent(".profile"));

    EXPECT_TRUE(PathComponentBytes::isAbsolute("/x"));
    EXPECT_FALSE(PathComponentBytes::isAbsolute(""));
    EXPECT_FALSE(PathComponentBytes::isAbsolute("x/"));
    EXPECT_TRUE(PathComponentBytes::containsSeparator("x/"));
    EXPECT_FALSE(PathComponentBytes::containsNUL("abc"));

    EXPECT_EQ(PathComponentBytes::components("a//b/"), (Components{"a", "b"}));
    EXPECT_EQ(PathComponentBytes::components("/"), Components{});
    EXPECT_EQ(PathComponentBytes::components(""), Components{});
    // Splitting loses the leading slashes, so a caller that cares must ask isAbsolute about the
    // original path.
    EXPECT_EQ(PathComponentBytes::components("//x"), Components{"x"});
}

TEST(PathSanitizerFuzz, WhatPassesStaysInsideTheFolder) {
    // A fixed seed makes each run draw the same paths, so a failure can be repeated.
    std::mt19937_64 rng(0x5A17);
    // Dots and slashes appear twice to make separators and dot names frequent. The high bytes can
    // form a valid two-byte character, an overlong dot or plain invalid input.
    const char alphabet[] = {'a', 'b',  '.',    '/',    '/',    '.',    '\0',
                             ' ', '\\', '\xC3', '\xA9', '\xC0', '\xAE', '\xFF'};
    int passed = 0;
    for (int i = 0; i < 20'000; ++i) {
        std::string path;
        // Lengths run from 0 to 23, so some paths exceed the 20-byte limit used below.
        const size_t length = rng() % 24;
        for (size_t k = 0; k < length; ++k)
            path.push_back(alphabet[rng() % sizeof(alphabet)]);
        try {
            const Components components = PathSanitizer::sanitizedRelative(path, 20, 4, 3);
            ++passed;
            ASSERT_FALSE(components.empty());
            // The smaller of the two limits, 4 components and depth 3, bounds the result.
            ASSERT_LE(components.size(), 3u);
            for (const std::string& c : components) {
                ASSERT_TRUE(PathComponentBytes::isSingleComponent(c)) << c;
                ASSERT_TRUE(isValidUTF8(c));
            }
        } catch (const PathSanitizeError&) {
        }
    }
    // Without this count, a sanitizer that refused everything would pass the loop without one
    // check being made.
    EXPECT_GT(passed, 500);
}
