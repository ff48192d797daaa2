/*
 * Checks how a manifest item is turned into something a native drag can offer, and how it is
 * presented on screen. Building a projection either selects one form, as cached values, a file or
 * a value written as a promised file, or throws an error naming the item. The presentation tests
 * then derive an extension, a type and a cascade offset from the same kind of item. All three
 * tests are tables fed by one small descriptor builder, so a new rule usually means a new row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/RemoteDragProxy/DragNativeItemProjection.h"

namespace ferrovel {
namespace {

using Kind = DragNativeItemProjection::Kind;
using ErrorKind = DragNativeItemProjectionError::Kind;

// Fills in the ID, type, storage class and filename and leaves the rest at its defaults, so the
// projections here depend on those fields alone.
DragRepresentationDescriptor rep(uint32_t id, const char* uti, DragStorageClass storage,
                                 std::optional<std::string> filename = std::nullopt) {
    DragRepresentationDescriptor d;
    d.id = DragRepresentationID{id};
    d.uti = uti;
    d.storage = storage;
    d.suggestedFilename = std::move(filename);
    return d;
}

constexpr auto valueClass = DragStorageClass::boundedValue;
constexpr auto direct = DragStorageClass::directFile;
constexpr auto promised = DragStorageClass::promisedFile;

TEST(DragNativeItemProjection, ChoosesHowEachItemIsOffered) {
    struct Case {
        const char* what;
        std::vector<DragRepresentationDescriptor> reps;
        Kind expected;
        // Rows that expect cachedValues put 0 here as a filler: neither get_if below matches for
        // them, so the number is not compared.
        uint32_t representation;  // the one a file form is built from
    };
    const Case cases[] = {
        {"a PNG and a text stay values",
         {rep(1, "public.png", valueClass), rep(2, "public.utf8-plain-text", valueClass)},
         Kind::cachedValues,
         0},
        {"a PNG alone becomes a promised file",
         {rep(1, "public.png", valueClass)},
         Kind::valueAsFilePromise,
         1},
        {"a PNG and a URL stay values",
         {rep(1, "public.png", valueClass), rep(2, "public.url", valueClass)},
         Kind::cachedValues,
         0},
        {"a first value of an unknown type stays a value",
         {rep(1, "com.example.blob", valueClass)},
         Kind::cachedValues,
         0},
        {"a text alone stays a value", {rep(1, "public.utf8-plain-text", valueClass)}, Kind::cachedValues, 0},
        {"a direct file", {rep(4, "com.adobe.pdf", direct)}, Kind::file, 4},
        {"a promised folder", {rep(5, "public.folder", promised)}, Kind::file, 5},
        {"nothing at all", {}, Kind::cachedValues, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DragManifestItem item{9, std::string("Item"), c.reps};
        const DragNativeItemProjection projection(item);
        EXPECT_EQ(projection.kind(), c.expected);
        // The projection must still give back the whole item it was built from, whichever form was
        // chosen.
        EXPECT_EQ(projection.item(), item);
        if (const auto* file = std::get_if<DragNativeItemProjection::File>(&projection.value)) {
            EXPECT_EQ(file->representation.id.rawValue, c.representation);
        }
        if (const auto* promise =
                std::get_if<DragNativeItemProjection::ValueAsFilePromise>(&projection.value)) {
            EXPECT_EQ(promise->representation.id.rawValue, c.representation);
        }
    }
}

TEST(DragNativeItemProjection, RefusesItemsItCannotOffer) {
    struct Case {
        const char* what;
        std::vector<DragRepresentationDescriptor> reps;
        // The leading 4 in these errors is the item ID given to the manifest item in the loop. In
        // multipleFileRepresentations(4, 2), the 2 is the number of file representations found.
        DragNativeItemProjectionError expected;
        const char* text;
    };
    const Case cases[] = {
        {"a file and a value",
         {rep(1, "public.data", direct), rep(2, "public.utf8-plain-text", valueClass)},
         DragNativeItemProjectionError::mixedValueAndFile(4),
         "mixedValueAndFile(4)"},
        {"two promised files",
         {rep(1, "public.data", promised), rep(2, "public.png", promised)},
         DragNativeItemProjectionError::multipleFileRepresentations(4, 2),
         "multipleFileRepresentations(4, 2)"},
        {"a file of an unknown type",
         {rep(3, "com.example.unknown", promised)},
         DragNativeItemProjectionError::unsupportedFileType(4, DragRepresentationID{3},
                                                            "com.example.unknown"),
         "unsupportedFileType(4, 3, com.example.unknown)"},
        {"a file that is neither data nor a folder",
         {rep(3, "public.item", direct)},
         DragNativeItemProjectionError::unsupportedFileType(4, DragRepresentationID{3}, "public.item"),
         "unsupportedFileType(4, 3, public.item)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // The refusal comes from the constructor, so no projection exists for such an item. If
            // nothing is thrown, the next line records the failure; an exception of another type
            // leaves the catch and fails the test too.
            DragNativeItemProjection projection(DragManifestItem{4, std::nullopt, c.reps});
            ADD_FAILURE() << "no error";
        } catch (const DragNativeItemProjectionError& error) {
            EXPECT_EQ(error, c.expected);
            // The text is checked apart from equality because it spells out the values: item 4,
            // representation 3 and the type give "unsupportedFileType(4, 3, com.example.unknown)".
            EXPECT_STREQ(error.what(), c.text);
        }
    }
}

// The rows are in order of precedence. For the extension, a representation's filename beats the
// item's name: Shot.PNG over Photo.jpg gives png. For the type, the first file representation
// wins, even behind a text value; then comes the first representation, and last the type passed in
// by the caller.
TEST(DragProxyItemPresentation, ExtensionTypeAndCascade) {
    struct Case {
        const char* what;
        std::optional<std::string> name;
        std::vector<DragRepresentationDescriptor> reps;
        std::optional<std::string> extension;
        std::optional<std::string> type;
    };
    const Case cases[] = {
        {"the name's extension, lower-cased",
         "Report.PDF",
         {rep(1, "com.adobe.pdf", promised)},
         "pdf",
         "com.adobe.pdf"},
        {"a representation's filename first",
         "Photo.jpg",
         {rep(1, "public.png", valueClass, "Shot.PNG")},
         "png",
         "public.png"},
        {"an unsafe name has none",
         "a/b.txt",
         {rep(1, "public.data", promised)},
         std::nullopt,
         "public.data"},
        {"a name without a dot has none",
         "README",
         {rep(1, "public.data", promised)},
         std::nullopt,
         "public.data"},
        {"the first file representation's type",
         std::nullopt,
         {rep(1, "public.utf8-plain-text", valueClass), rep(2, "public.png", promised)},
         std::nullopt,
         "public.png"},
        {"else the first representation's",
         std::nullopt,
         {rep(1, "public.url", valueClass)},
         std::nullopt,
         "public.url"},
        {"else the preview's", std::nullopt, {}, std::nullopt, "public.folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last argument is the fallback type. It shows up only in the row without
        // representations, which proves that the other rows did not fall through to it.
        const auto presentation = DragProxyItemPresentation::of(DragManifestItem{1, c.name, c.reps}, 0,
                                                                std::string("public.folder"));
        EXPECT_EQ(presentation.filenameExtension, c.extension);
        EXPECT_EQ(presentation.typeIdentifier, c.type);
    }
    // Each item moves 7 further than the one before, up to five steps. Item 5 gives 5 x 7 = 35,
    // while item 6 would give 42 but stays at 35, as does item 200, so a large drag does not
    // wander off.
    const std::pair<size_t, double> cascades[] = {{0, 0}, {1, 7}, {5, 35}, {6, 35}, {200, 35}};
    for (const auto& [index, cascade] : cascades)
        EXPECT_EQ(DragProxyItemPresentation::cascadeFor(index), cascade) << "item " << index;
}

}  // namespace
}  // namespace ferrovel
