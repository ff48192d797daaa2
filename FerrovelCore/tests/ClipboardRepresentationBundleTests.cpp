#include <gtest/gtest.h>

#include <functional>

#include "FerrovelCore/Clipboard/ClipboardRepresentationBundle.h"

using namespace ferrovel;
using Kind = ClipboardBundleError::Kind;

namespace {

const ClipboardRepresentation plain{ClipboardTextUTI::plainText, {'h', 'i'}};
const ClipboardRepresentation rtf{ClipboardTextUTI::rtf, {'{', '}'}};
const ClipboardRepresentation html{ClipboardTextUTI::html, {'<', 'p', '>'}};
const std::string plainWire = "public.utf8-plain-text";

std::optional<Kind> errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ClipboardBundleError& e) {
        return e.kind();
    }
    return std::nullopt;
}

}  // namespace

TEST(ClipboardTextUTI, MapsExactlyItsThreeNames) {
    EXPECT_EQ(wireUTI(ClipboardTextUTI::plainText), "public.utf8-plain-text");
    EXPECT_EQ(rawValue(ClipboardTextUTI::html), "html");
    for (ClipboardTextUTI uti : allClipboardTextUTIs) {
        EXPECT_EQ(ClipboardTextUTIFromWire(wireUTI(uti)), uti);
        EXPECT_EQ(ClipboardTextUTIFromRaw(rawValue(uti)), uti);
    }
    EXPECT_EQ(canonicalRank(ClipboardTextUTI::rtf), 1);
    for (std::string_view other : {"public.plain-text", "PUBLIC.RTF", "public.html ", "rtf", ""})
        EXPECT_EQ(ClipboardTextUTIFromWire(other), std::nullopt) << other;
    EXPECT_EQ(ClipboardTextUTIFromRaw("public.rtf"), std::nullopt);
    EXPECT_EQ(ClipboardTextUTIFromRaw("HTML"), std::nullopt);
}

TEST(ClipboardRepresentationBundle, ValidateSortsAndRequiresValidPlainText) {
    EXPECT_EQ(ClipboardRepresentationBundle::validate({html, plain}),
              (std::vector<ClipboardRepresentation>{plain, html}));
    EXPECT_EQ(ClipboardRepresentationBundle({html, rtf, plain}).representations(),
              (std::vector<ClipboardRepresentation>{plain, rtf, html}));
    const ClipboardRepresentation badPlain{ClipboardTextUTI::plainText, {0xFF, 0xFE}};
    struct Case {
        const char* what;
        std::vector<ClipboardRepresentation> reps;
        std::optional<Kind> expected;
    };
    const Case cases[] = {
        {"RTF alone", {rtf}, Kind::missingPlain},
        {"nothing", {}, Kind::missingPlain},
        {"two plain texts", {plain, plain}, Kind::duplicateUTI},
        {"duplicate found before the missing plain text", {rtf, rtf}, Kind::duplicateUTI},
        {"plain text not UTF-8", {badPlain}, Kind::invalidPlainUTF8},
        {"the same bytes as RTF and HTML",
         {plain, {ClipboardTextUTI::rtf, {0xFF, 0xFE}}, {ClipboardTextUTI::html, {0xFF, 0xFE}}},
         std::nullopt},
        {"first error in input order", {badPlain, badPlain}, Kind::invalidPlainUTF8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf([&] { (void)ClipboardRepresentationBundle(c.reps); }), c.expected);
    }
}

TEST(ClipboardRepresentationBundle, FilteredSubsetNeedsOneToThreeButNoPlainText) {
    EXPECT_EQ(errorOf([] { (void)ClipboardRepresentationBundle::filteredSubset({}); }),
              Kind::tooManyRepresentations);
    EXPECT_EQ(ClipboardRepresentationBundle::filteredSubset({rtf}).representations(),
              (std::vector<ClipboardRepresentation>{rtf}));
    EXPECT_EQ(ClipboardRepresentationBundle::validateFilteredSubset({html, rtf}),
              (std::vector<ClipboardRepresentation>{rtf, html}));
    EXPECT_EQ(errorOf([] {
                  (void)ClipboardRepresentationBundle::filteredSubset({html, html});
              }),
              Kind::duplicateUTI);
    EXPECT_EQ(errorOf([] {
                  (void)ClipboardRepresentationBundle::filteredSubset(
                      {{ClipboardTextUTI::plainText, {0xC0, 0xAF}}});
              }),
              Kind::invalidPlainUTF8);
    EXPECT_EQ(errorOf([] {
                  (void)ClipboardRepresentationBundle::filteredSubset({plain, rtf, html, plain});
              }),
              Kind::tooManyRepresentations);
}

TEST(ClipboardRepresentationBundleDecoder, WireValidatorsCheckCountTypesAndSizes) {
    using B = ClipboardRepresentationBundle;
    const WireClipboardTextRep rep{plainWire, {'x'}};
    struct Case {
        const char* what;
        std::function<void()> check;
        std::optional<Kind> expected;
    };
    const Case cases[] = {
        {"unknown type",
         [] {
             B::validateWireRepresentations({{"public.plain-text", {}}});
         },
         Kind::unknownUTI},
        {"upper case",
         [] {
             B::validateWireRepresentations({{"PUBLIC.RTF", {}}});
         },
         Kind::unknownUTI},
        {"four entries with bad types",
         [] {
             B::validateWireRepresentations({{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}});
         },
         Kind::tooManyRepresentations},
        {"none", [] { B::validateWireRepresentations({}); }, Kind::tooManyRepresentations},
        {"same type twice",
         [&] {
             B::validateWireRepresentations({rep, rep});
         },
         Kind::duplicateUTI},
        {"UTF-8 is not checked here",
         [] {
             B::validateWireRepresentations({{plainWire, {0xFF}}});
         },
         std::nullopt},
        {"metas: unknown type",
         [] {
             B::validateWireMetas({{"public.text", 1}});
         },
         Kind::unknownUTI},
        {"metas: duplicate",
         [] {
             B::validateWireMetas({{"public.rtf", 1}, {"public.rtf", 2}});
         },
         Kind::duplicateUTI},
        {"metas: three",
         [] {
             B::validateWireMetas({{"public.rtf", 1}, {"public.html", 2}, {plainWire, 3}});
         },
         std::nullopt},
        {"v2 uncompressed with a short payload",
         [] {
             B::validateWireRepresentationsV2({{plainWire, 0, 10, Bytes(9, 1)}});
         },
         Kind::declaredSizeMismatch},
        {"v2 uncompressed exact",
         [] {
             B::validateWireRepresentationsV2({{plainWire, 0, 9, Bytes(9, 1)}});
         },
         std::nullopt},
        {"v2 algorithm 2",
         [] {
             B::validateWireRepresentationsV2({{plainWire, 2, 10, Bytes(10, 1)}});
         },
         Kind::unknownCompression},
        {"v2 LZFSE sizes are not compared",
         [] {
             B::validateWireRepresentationsV2({{plainWire, 1, 1'000'000'000, Bytes(3, 1)}});
         },
         std::nullopt},
        {"v2 type before compression",
         [] {
             B::validateWireRepresentationsV2({{"x", 9, 1, {}}});
         },
         Kind::unknownUTI},
        {"v2 metas: algorithm above 1",
         [] {
             B::validateWireMetasV2({{plainWire, 7, 10, 10}});
         },
         Kind::unknownCompression},
        {"v2 metas: uncompressed sizes differ",
         [] {
             B::validateWireMetasV2({{plainWire, 0, 10, 11}});
         },
         Kind::declaredSizeMismatch},
        {"v2 metas: compressed sizes differ",
         [] {
             B::validateWireMetasV2({{plainWire, 1, 10, 3}});
         },
         std::nullopt},
        {"v2 metas: duplicate",
         [] {
             B::validateWireMetasV2({{"public.html", 1, 2, 1}, {"public.html", 1, 2, 1}});
         },
         Kind::duplicateUTI},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf(c.check), c.expected);
    }
}
