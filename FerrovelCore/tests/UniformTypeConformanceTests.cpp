/*
 * Checks the table of uniform type identifiers as a hierarchy and as a two-way map to file
 * extensions. Conformance is tested upward through several levels, then for identifiers the table
 * does not hold. The later tests go from identifier to preferred extension and back, and read the
 * full set of supertypes. Lookups by identifier ignore case.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelCore/Support/UniformTypeTable.h"

using namespace ferrovel;

TEST(UniformTypeConformance, FollowsTheHierarchy) {
    struct Case {
        const char* identifier;
        const char* parent;
        bool conforms;
    };
    // A type conforms to itself and to ancestors at any distance, but never downward or sideways:
    // public.mp3 reaches public.audiovisual-content, yet not public.movie. Folders reach
    // public.item without passing through public.data, so a test for public.data separates files
    // from folders.
    const Case cases[] = {
        {"public.png", "public.png", true},
        {"public.png", "public.image", true},
        {"public.png", "public.data", true},
        {"public.png", "public.content", true},
        {"public.png", "public.item", true},
        {"public.png", "public.text", false},
        {"public.heic", "public.image", true},  // through public.heif
        {"public.folder", "public.directory", true},
        {"public.folder", "public.item", true},
        {"public.folder", "public.data", false},
        {"public.directory", "public.data", false},
        {"public.zip-archive", "public.directory", false},
        {"public.utf8-plain-text", "public.text", true},
        {"public.python-script", "public.plain-text", true},  // script, source code, plain text
        {"public.file-url", "public.url", true},
        {"public.url", "public.text", false},
        {"public.mpeg-4", "public.audiovisual-content", true},
        {"public.mp3", "public.audiovisual-content", true},
        {"public.mp3", "public.movie", false},
        {"com.adobe.pdf", "public.data", true},
        {"com.adobe.pdf", "public.image", false},
        {"public.data", "public.png", false},  // the other way round
        {"PUBLIC.PNG", "Public.Image", true},  // identifiers are case-insensitive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.identifier) + " -> " + c.parent);
        EXPECT_EQ(UniformTypeTable::conforms(c.identifier, c.parent), c.conforms);
    }
}

TEST(UniformTypeConformance, AnUnknownIdentifierConformsToNothing) {
    // The bare "public" is here because a match on the start of an identifier would wrongly accept
    // it.
    for (const char* unknown : {"com.example.private-type", "", "public", "dyn.ah62d4rv4ge80"}) {
        SCOPED_TRACE(unknown);
        EXPECT_FALSE(UniformTypeTable::isKnown(unknown));
        // Even equal identifiers do not conform when the table lacks them, so the lookup has to
        // come before any shortcut for equality.
        EXPECT_FALSE(UniformTypeTable::conforms(unknown, unknown));
        EXPECT_FALSE(UniformTypeTable::conforms(unknown, "public.item"));
        EXPECT_FALSE(UniformTypeTable::conforms("public.png", unknown));
    }
    // Every extension's identifier is a known data type.
    for (const char* extension : {"png", "pdf", "txt", "zip", "mov", "docx", "swift"}) {
        SCOPED_TRACE(extension);
        const auto identifier = UniformTypeTable::identifierForExtension(extension);
        // The value is dereferenced below, so a missing one must end the test here.
        ASSERT_TRUE(identifier);
        EXPECT_TRUE(UniformTypeTable::isKnown(*identifier));
        EXPECT_TRUE(UniformTypeTable::conforms(*identifier, "public.data"));
    }
}

TEST(UniformTypeTable, PreferredExtensionsAndSupertypes) {
    struct Case {
        const char* identifier;
        std::optional<std::string_view> extension;
    };
    // A nullopt has two meanings: the type is known but has no preferred extension, as with
    // public.image, or the identifier is unknown. A caller that must tell them apart needs
    // isKnown.
    const Case cases[] = {
        {"public.png", "png"},           {"public.jpeg", "jpeg"},   {"PUBLIC.TIFF", "tiff"},
        {"public.plain-text", "txt"},    {"public.html", "html"},   {"public.utf8-plain-text", std::nullopt},
        {"public.url", std::nullopt},    {"public.image", std::nullopt}, {"com.example.unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(UniformTypeTable::preferredExtension(c.identifier), c.extension);
    }
    // Every preferred extension leads back to its own type.
    for (const char* identifier : {"public.jpeg", "public.tiff", "public.mpeg", "public.yaml", "public.aiff-audio",
                                   "org.gnu.gnu-zip-archive", "public.c-plus-plus-source", "public.plain-text"}) {
        SCOPED_TRACE(identifier);
        const auto extension = UniformTypeTable::preferredExtension(identifier);
        ASSERT_TRUE(extension);
        // The round trip holds only from a type that has a preferred extension.
        // public.utf8-plain-text has none, and "txt" leads back to public.plain-text.
        EXPECT_EQ(UniformTypeTable::identifierForExtension(*extension), identifier);
    }
    // All ancestors are listed, not just the direct parents, in alphabetical order and without the
    // type itself. The vectors are compared element by element, so a change of order fails too.
    EXPECT_EQ(UniformTypeTable::supertypes("public.utf8-plain-text"),
              (std::vector<std::string_view>{"public.content", "public.data", "public.item", "public.plain-text",
                                             "public.text"}));
    EXPECT_EQ(UniformTypeTable::supertypes("public.png"),
              (std::vector<std::string_view>{"public.content", "public.data", "public.image", "public.item"}));
    // The top of the hierarchy and an unknown identifier both give an empty list.
    EXPECT_TRUE(UniformTypeTable::supertypes("public.item").empty());
    EXPECT_TRUE(UniformTypeTable::supertypes("com.example.unknown").empty());
}

TEST(UniformTypeTable, PreferredExtensionReadsTheTableTheOtherWay) {
    // The mixed rows cover a lookup in capitals, types with an extension of their own, an abstract
    // type without one and an identifier that is not in the table.
    const struct {
        const char* identifier;
        std::optional<std::string_view> extension;
    } cases[] = {
        {"public.png", "png"},    {"PUBLIC.PNG", "png"},          {"public.jpeg", "jpeg"},
        {"public.tiff", "tiff"},  {"public.heic", "heic"},        {"public.plain-text", "txt"},
        {"com.adobe.pdf", "pdf"}, {"public.image", std::nullopt}, {"com.example.unknown", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UniformTypeTable::preferredExtension(c.identifier), c.extension) << c.identifier;
    // Every preferred extension leads back to its identifier.
    for (const char* identifier : {"public.jpeg", "public.html", "public.mpeg", "org.gnu.gnu-zip-archive",
                                   "public.c-plus-plus-source", "public.yaml", "public.aiff-audio"}) {
        const auto extension = UniformTypeTable::preferredExtension(identifier);
        // A failed assertion ends the whole test, so the identifiers after the failing one are not
        // tried.
        ASSERT_TRUE(extension) << identifier;
        EXPECT_EQ(UniformTypeTable::identifierForExtension(*extension), identifier);
    }
}
