/*
 * Checks the rules a set of clipboard representations must meet, first as typed values and then as
 * raw wire entries. A full bundle needs plain text, whereas a filtered subset may go without it
 * but must hold one to three entries; both come out sorted by type. The wire validators look at
 * count, type names, repeats and declared sizes, and leave the text itself unread. Many inputs
 * break more than one rule on purpose, so the expected error also fixes the order in which the
 * rules are applied.
 */
#include <gtest/gtest.h>

#include <functional>

#include "FerrovelCore/Clipboard/ClipboardRepresentationBundle.h"

using namespace ferrovel;
using BundleKind = ClipboardBundleError::Kind;

namespace {

// These live at namespace scope so that the lambdas without captures can use them.
const ClipboardRepresentation plainRep{ClipboardTextUTI::plainText, {'h', 'i'}};
const ClipboardRepresentation rtfRep{ClipboardTextUTI::rtf, {'{', '}'}};
const ClipboardRepresentation htmlRep{ClipboardTextUTI::html, {'<', 'p', '>'}};
const std::string plainWire = "public.utf8-plain-text";

// Turns a thrown bundle error into a value, so that table rows can expect either a kind or, with
// nullopt, success.
std::optional<BundleKind> bundleErrorOf(const std::function<void()>& body) {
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
        // The round trip through both names shows that no two types share a wire name or a raw
        // name.
        EXPECT_EQ(ClipboardTextUTIFromWire(wireUTI(uti)), uti);
        EXPECT_EQ(ClipboardTextUTIFromRaw(rawValue(uti)), uti);
    }
    // RTF sits between plain text at the front and HTML at the end, which is the order that sorted
    // bundles follow.
    EXPECT_EQ(canonicalRank(ClipboardTextUTI::rtf), 1);
    // Wire names must match to the letter: a change of case, a trailing space or the short raw
    // name is a miss. The two checks after the loop show the reverse, that the raw lookup does not
    // take wire names.
    for (std::string_view other : {"public.plain-text", "PUBLIC.RTF", "public.html ", "rtf", ""})
        EXPECT_EQ(ClipboardTextUTIFromWire(other), std::nullopt) << other;
    EXPECT_EQ(ClipboardTextUTIFromRaw("public.rtf"), std::nullopt);
    EXPECT_EQ(ClipboardTextUTIFromRaw("HTML"), std::nullopt);
}

TEST(ClipboardRepresentationBundle, ValidateSortsAndRequiresValidPlainText) {
    // The caller's order is not kept, so two peers listing the same types differently end up with
    // equal bundles.
    EXPECT_EQ(ClipboardRepresentationBundle::validate({htmlRep, plainRep}),
              (std::vector<ClipboardRepresentation>{plainRep, htmlRep}));
    EXPECT_EQ(ClipboardRepresentationBundle({htmlRep, rtfRep, plainRep}).representations(),
              (std::vector<ClipboardRepresentation>{plainRep, rtfRep, htmlRep}));
    // The bytes 0xFF and 0xFE never occur in UTF-8. The same bytes are accepted as RTF and HTML
    // below, since only plain text is checked for encoding.
    const ClipboardRepresentation badPlain{ClipboardTextUTI::plainText, {0xFF, 0xFE}};
    struct Case {
        const char* what;
        std::vector<ClipboardRepresentation> reps;
        std::optional<BundleKind> expected;
    };
    // Entries are examined one by one and the missing plain text is reported only afterwards, so
    // two RTF entries give a duplicate error. For two bad plain texts the first entry's encoding
    // fails before the second can count as a duplicate.
    const Case cases[] = {
        {"RTF alone", {rtfRep}, BundleKind::missingPlain},
        {"nothing", {}, BundleKind::missingPlain},
        {"two plain texts", {plainRep, plainRep}, BundleKind::duplicateUTI},
        {"duplicate found before the missing plain text", {rtfRep, rtfRep}, BundleKind::duplicateUTI},
        {"plain text not UTF-8", {badPlain}, BundleKind::invalidPlainUTF8},
        {"the same bytes as RTF and HTML",
         {plainRep, {ClipboardTextUTI::rtf, {0xFF, 0xFE}}, {ClipboardTextUTI::html, {0xFF, 0xFE}}},
         std::nullopt},
        {"first error in input order", {badPlain, badPlain}, BundleKind::invalidPlainUTF8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bundleErrorOf([&] { (void)ClipboardRepresentationBundle(c.reps); }), c.expected);
    }
}

TEST(ClipboardRepresentationBundle, FilteredSubsetNeedsOneToThreeButNoPlainText) {
    // Zero entries share the error kind of too many, so this kind really means a count outside one
    // to three.
    EXPECT_EQ(bundleErrorOf([] { (void)ClipboardRepresentationBundle::filteredSubset({}); }),
              BundleKind::tooManyRepresentations);
    EXPECT_EQ(ClipboardRepresentationBundle::filteredSubset({rtfRep}).representations(),
              (std::vector<ClipboardRepresentation>{rtfRep}));
    EXPECT_EQ(ClipboardRepresentationBundle::validateFilteredSubset({htmlRep, rtfRep}),
              (std::vector<ClipboardRepresentation>{rtfRep, htmlRep}));
    EXPECT_EQ(bundleErrorOf([] {
                  (void)ClipboardRepresentationBundle::filteredSubset({htmlRep, htmlRep});
              }),
              BundleKind::duplicateUTI);
    // The bytes 0xC0 0xAF are an overlong two-byte form of the slash. UTF-8 allows only the
    // shortest form, so a decoder that merely combined the bits would miss this.
    EXPECT_EQ(bundleErrorOf([] {
                  (void)ClipboardRepresentationBundle::filteredSubset(
                      {{ClipboardTextUTI::plainText, {0xC0, 0xAF}}});
              }),
              BundleKind::invalidPlainUTF8);
    // The fourth entry repeats plain text, yet the count is reported: it is checked before
    // duplicates.
    EXPECT_EQ(bundleErrorOf([] {
                  (void)ClipboardRepresentationBundle::filteredSubset({plainRep, rtfRep, htmlRep, plainRep});
              }),
              BundleKind::tooManyRepresentations);
}

TEST(ClipboardRepresentationBundleDecoder, WireValidatorsCheckCountTypesAndSizes) {
    using B = ClipboardRepresentationBundle;
    // Being local, this has to be captured by the one row that uses it, unlike the constants
    // above.
    const WireClipboardTextRep rep{plainWire, {'x'}};
    struct Case {
        const char* what;
        std::function<void()> check;
        std::optional<BundleKind> expected;
    };
    const Case cases[] = {
        {"unknown type",
         [] {
             B::validateWireRepresentations({{"public.plain-text", {}}});
         },
         BundleKind::unknownUTI},
        {"upper case",
         [] {
             B::validateWireRepresentations({{"PUBLIC.RTF", {}}});
         },
         BundleKind::unknownUTI},
        {"four entries with bad types",
         [] {
             // Every type name here is unknown as well, so getting the count error shows that the
             // length of the list is checked before its entries are read.
             B::validateWireRepresentations({{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}});
         },
         BundleKind::tooManyRepresentations},
        {"none", [] { B::validateWireRepresentations({}); }, BundleKind::tooManyRepresentations},
        {"same type twice",
         [&] {
             B::validateWireRepresentations({rep, rep});
         },
         BundleKind::duplicateUTI},
        {"UTF-8 is not checked here",
         [] {
             // A wire entry with bad text passes at this stage; building a bundle from it is what
             // raises the encoding error.
             B::validateWireRepresentations({{plainWire, {0xFF}}});
         },
         std::nullopt},
        {"metas: unknown type",
         [] {
             B::validateWireMetas({{"public.text", 1}});
         },
         BundleKind::unknownUTI},
        {"metas: duplicate",
         [] {
             B::validateWireMetas({{"public.rtf", 1}, {"public.rtf", 2}});
         },
         BundleKind::duplicateUTI},
        {"metas: three",
         [] {
             // All three types in an order other than the canonical one are accepted, so senders
             // need not sort.
             B::validateWireMetas({{"public.rtf", 1}, {"public.html", 2}, {plainWire, 3}});
         },
         std::nullopt},
        {"v2 uncompressed with a short payload",
         [] {
             // Without compression the payload is the text, so a declared 10 against 9 bytes is a
             // contradiction that can be found without unpacking.
             B::validateWireRepresentationsV2({{plainWire, 0, 10, Bytes(9, 1)}});
         },
         BundleKind::declaredSizeMismatch},
        {"v2 uncompressed exact",
         [] {
             B::validateWireRepresentationsV2({{plainWire, 0, 9, Bytes(9, 1)}});
         },
         std::nullopt},
        {"v2 algorithm 2",
         [] {
             B::validateWireRepresentationsV2({{plainWire, 2, 10, Bytes(10, 1)}});
         },
         BundleKind::unknownCompression},
        {"v2 LZFSE sizes are not compared",
         [] {
             // For compressed data a declared billion next to 3 bytes proves nothing wrong here.
             // The decompressor takes its own limit and checks the declared size against it.
             B::validateWireRepresentationsV2({{plainWire, 1, 1'000'000'000, Bytes(3, 1)}});
         },
         std::nullopt},
        {"v2 type before compression",
         [] {
             // Both the type and algorithm 9 are unknown, and the type is reported because it is
             // looked at first.
             B::validateWireRepresentationsV2({{"x", 9, 1, {}}});
         },
         BundleKind::unknownUTI},
        {"v2 metas: algorithm above 1",
         [] {
             B::validateWireMetasV2({{plainWire, 7, 10, 10}});
         },
         BundleKind::unknownCompression},
        {"v2 metas: uncompressed sizes differ",
         [] {
             // An offer carries two sizes and no payload, so for algorithm 0 the sizes are
             // compared with each other: 10 against 11 fails, while the next row may state 10 and
             // 3 because it is compressed.
             B::validateWireMetasV2({{plainWire, 0, 10, 11}});
         },
         BundleKind::declaredSizeMismatch},
        {"v2 metas: compressed sizes differ",
         [] {
             B::validateWireMetasV2({{plainWire, 1, 10, 3}});
         },
         std::nullopt},
        {"v2 metas: duplicate",
         [] {
             B::validateWireMetasV2({{"public.html", 1, 2, 1}, {"public.html", 1, 2, 1}});
         },
         BundleKind::duplicateUTI},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows that expect nullopt matter as much as the failing ones, as they catch a validator
        // that has become too strict.
        EXPECT_EQ(bundleErrorOf(c.check), c.expected);
    }
}
