// Normalizing a drag inventory into the manifest that crosses, and binding captured providers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/SeamCaptureRuntime/DragInventoryCaptureBinder.h"
#include "FerrovelApp/SeamCaptureRuntime/DragInventoryNormalization.h"
#include "FerrovelCore/Drag/DragHandoffRecord.h"

namespace ferrovel {
namespace {

using Storage = DragStorageClass;
using Representation = DragInventorySnapshot::Representation;
constexpr uint64_t MiB = 1024 * 1024;

Representation valueRepresentation(std::string uti, std::optional<uint64_t> size = std::nullopt,
                                   std::optional<DragSafeFileMetadata> metadata = std::nullopt) {
    Representation r;
    r.uti = std::move(uti);
    r.declaredByteCount = size;
    r.safeFileMetadata = std::move(metadata);
    return r;
}
Representation fileRepresentation(std::string name, std::string contentUTI, std::optional<uint64_t> size,
                                  Storage storage = Storage::directFile) {
    Representation r;
    r.uti = storage == Storage::directFile ? "public.file-url" : contentUTI;
    r.storage = storage;
    r.declaredByteCount = size;
    r.suggestedFilename = name;
    r.safeFileMetadata = DragSafeFileMetadata{name, std::move(contentUTI), size};
    return r;
}
Representation unavailableRep(Representation r) {
    r.isUnavailable = true;
    return r;
}

DragInventorySnapshot normalizationSnapshot(std::vector<std::vector<Representation>> items) {
    DragInventorySnapshot s;
    s.sessionID = {0xA, 0xB};
    s.generation = 3;
    s.sourceMachineID = MachineID("mac-a");
    for (auto& representations : items)
        s.items.push_back({"Item", std::move(representations)});
    return s;
}

struct Kept {
    std::string uti;
    Storage storage;
    uint32_t id;
    std::optional<uint64_t> size;
    bool operator==(const Kept&) const = default;
};
void PrintTo(const Kept& k, std::ostream* os) {
    *os << k.uti << "/" << static_cast<int>(k.storage) << "#" << k.id << " size " << k.size.value_or(0);
}
std::vector<std::vector<Kept>> kept(const DragNormalizedInventory& inventory) {
    std::vector<std::vector<Kept>> out;
    for (const auto& item : inventory.manifest.items) {
        out.emplace_back();
        for (const auto& r : item.representations)
            out.back().push_back({r.uti, r.storage, r.id.rawValue, r.declaredByteCount});
    }
    return out;
}

TEST(DragInventoryNormalization, Table) {
    using Error = DragInventoryNormalizationError;
    const auto many = [](size_t count) {
        return std::vector<std::vector<Representation>>(count,
                                                        {valueRepresentation("public.utf8-plain-text", 1)});
    };
    const DragSafeFileMetadata movieMetadata{"Big.mov", "com.apple.quicktime-movie", 8 * MiB};
    const DragSafeFileMetadata pngMetadata{"Big.png", "public.png", 8 * MiB};
    std::vector<Representation> thirtyThree;
    for (int i = 0; i < 33; ++i)
        thirtyThree.push_back(valueRepresentation("public.type-" + std::to_string(i)));
    struct Case {
        const char* what;
        DragInventorySnapshot input;
        std::optional<std::vector<std::vector<Kept>>> kept;
        std::optional<Error> error;
        std::vector<std::vector<int64_t>> sources = {};
    };
    const Case cases[] = {
        {"256 items",
         normalizationSnapshot(many(256)),
         std::vector<std::vector<Kept>>(256, {{"public.utf8-plain-text", Storage::boundedValue, 1, 1}}),
         {},
         std::vector<std::vector<int64_t>>(256, {0})},
        {"no items", normalizationSnapshot({}), {}, Error::invalidItemCount(0)},
        {"257 items", normalizationSnapshot(many(257)), {}, Error::invalidItemCount(257)},
        {"the fifth 8 MiB value over 32 MiB is skipped",
         normalizationSnapshot(
             {{valueRepresentation("public.png", 8 * MiB)},
              {valueRepresentation("public.png", 8 * MiB)},
              {valueRepresentation("public.png", 8 * MiB)},
              {valueRepresentation("public.png", 8 * MiB)},
              {valueRepresentation("public.png", 8 * MiB), valueRepresentation("public.utf8-plain-text")}}),
         {{{{"public.png", Storage::boundedValue, 1, 8 * MiB}},
           {{"public.png", Storage::boundedValue, 1, 8 * MiB}},
           {{"public.png", Storage::boundedValue, 1, 8 * MiB}},
           {{"public.png", Storage::boundedValue, 1, 8 * MiB}},
           {{"public.utf8-plain-text", Storage::boundedValue, 1, std::nullopt}}}},
         {},
         {{0}, {0}, {0}, {0}, {1}}},
        {"the fifth becomes a promised file when it can be named",
         normalizationSnapshot({{valueRepresentation("public.png", 8 * MiB)},
                                {valueRepresentation("public.png", 8 * MiB)},
                                {valueRepresentation("public.png", 8 * MiB)},
                                {valueRepresentation("public.png", 8 * MiB)},
                                {valueRepresentation("public.png", 8 * MiB, pngMetadata)}}),
         {{{{"public.png", Storage::boundedValue, 1, 8 * MiB}},
           {{"public.png", Storage::boundedValue, 1, 8 * MiB}},
           {{"public.png", Storage::boundedValue, 1, 8 * MiB}},
           {{"public.png", Storage::boundedValue, 1, 8 * MiB}},
           {{"public.png", Storage::promisedFile, 1, 8 * MiB}}}},
         {}},
        {"an item left with nothing is empty",
         normalizationSnapshot({{valueRepresentation("public.png", 8 * MiB)},
                                {valueRepresentation("public.png", 8 * MiB)},
                                {valueRepresentation("public.png", 8 * MiB)},
                                {valueRepresentation("public.png", 8 * MiB)},
                                {valueRepresentation("public.png", 8 * MiB)}}),
         {},
         Error::emptyItem(4)},
        {"exactly 8 MiB is a value, one byte more is not",
         normalizationSnapshot(
             {{valueRepresentation("public.png", 8 * MiB)},
              {valueRepresentation("public.png", 8 * MiB + 1), valueRepresentation("public.tiff", 1)}}),
         {{{{"public.png", Storage::boundedValue, 1, 8 * MiB}},
           {{"public.tiff", Storage::boundedValue, 1, 1}}}},
         {}},
        {"a value without a size is kept and never counted",
         normalizationSnapshot(
             {{valueRepresentation("public.utf8-plain-text"), valueRepresentation("public.png", 8 * MiB)},
              {valueRepresentation("public.png", 8 * MiB)},
              {valueRepresentation("public.png", 8 * MiB)},
              {valueRepresentation("public.png", 8 * MiB)}}),
         {{{{"public.utf8-plain-text", Storage::boundedValue, 1, std::nullopt},
            {"public.png", Storage::boundedValue, 2, 8 * MiB}},
           {{"public.png", Storage::boundedValue, 1, 8 * MiB}},
           {{"public.png", Storage::boundedValue, 1, 8 * MiB}},
           {{"public.png", Storage::boundedValue, 1, 8 * MiB}}}},
         {}},
        {"33 values are too many",
         normalizationSnapshot({thirtyThree}),
         {},
         Error::tooManyRepresentations(0, 33)},
        {"a file beside a PNG keeps the file, with its content type",
         normalizationSnapshot(
             {{fileRepresentation("Report.pdf", "public.data", 12), valueRepresentation("public.png", 4)}}),
         {{{{"public.data", Storage::directFile, 1, 12}}}},
         {},
         {{0}}},
        {"a public file beside a PNG keeps the file",
         normalizationSnapshot(
             {{valueRepresentation("public.png", 4), fileRepresentation("Shot.png", "public.png", 12)}}),
         {{{{"public.png", Storage::directFile, 2, 12}}}},
         {},
         {{1}}},
        {"of promised files the first is kept",
         normalizationSnapshot(
             {{fileRepresentation("a.jpg", "public.jpeg", std::nullopt, Storage::promisedFile),
               fileRepresentation("b.jpg", "public.jpeg", std::nullopt, Storage::promisedFile)}}),
         {{{{"public.jpeg", Storage::promisedFile, 1, std::nullopt}}}},
         {},
         {{0}}},
        {"unavailable and foreign flavours are skipped",
         normalizationSnapshot({{unavailableRep(valueRepresentation("public.png", 1)),
                                 valueRepresentation("com.foreign.type", 1)}}),
         {},
         Error::emptyItem(0)},
        {"a file named '..' is skipped",
         normalizationSnapshot({{fileRepresentation("..", "public.png", 1)}}),
         {},
         Error::emptyItem(0)},
        {"a file whose name holds a slash is skipped",
         normalizationSnapshot({{fileRepresentation("a/b.png", "public.png", 1)}}),
         {},
         Error::emptyItem(0)},
        {"a large value whose file type is not public is skipped",
         normalizationSnapshot({{valueRepresentation("public.png", 9 * MiB, movieMetadata)}}),
         {},
         Error::emptyItem(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const auto inventory = c.input.normalized();
            ASSERT_FALSE(c.error) << "normalized";
            ASSERT_TRUE(c.kept);
            EXPECT_EQ(kept(inventory), *c.kept);
            if (!c.sources.empty()) {
                EXPECT_EQ(inventory.retainedSourceIndices, c.sources);
            }
            size_t representations = 0;
            for (const auto& item : inventory.manifest.items)
                representations += item.representations.size();
            EXPECT_EQ(inventory.providers.size(), representations);
        } catch (const DragInventoryNormalizationError& error) {
            ASSERT_TRUE(c.error) << error.what();
            EXPECT_EQ(error, *c.error) << error.what();
        }
    }
}

TEST(DragInventoryNormalization, ManifestCrossesTheWire) {
    auto input = normalizationSnapshot(
        {{fileRepresentation("Report.pdf", "com.adobe.pdf", 12)},
         {valueRepresentation("public.utf8-plain-text", 5), valueRepresentation("public.html", 9)},
         {valueRepresentation("public.png", 3)}});
    input.items[0].suggestedName = "Report.pdf";
    input.items[1].suggestedName = "bad/name";
    input.items[0].representations[0].safeFileMetadata->contentUTI = "public.data";
    const auto inventory = input.normalized();
    const DragManifest& manifest = inventory.manifest;
    EXPECT_EQ(manifest.sessionID, (DragSessionID{0xA, 0xB}));
    EXPECT_EQ(manifest.generation, 3u);
    EXPECT_EQ(manifest.preview.itemCount, 3);
    EXPECT_EQ(manifest.preview.primaryUTI, "public.data");
    EXPECT_EQ(manifest.allowedOperation, DragOperation::copy);
    EXPECT_EQ(manifest.items[0].suggestedName, "Report.pdf");
    EXPECT_EQ(manifest.items[0].representations[0].suggestedFilename, "Report.pdf");
    EXPECT_FALSE(manifest.items[1].suggestedName);
    EXPECT_EQ(manifest.items[2].itemID, 3u);
    EXPECT_NO_THROW(manifest.validate());
    const DragHandoffRecord record{DragHandoffRecord::Prepare{manifest}};
    const DragHandoffRecord decoded = DragHandoffRecord::decodePayload(record.encodePayload());
    EXPECT_EQ(std::get<DragHandoffRecord::Prepare>(decoded.value).manifest, manifest);
    // Providers sit under the keys the peer will ask for.
    const auto provider = inventory.providers.find({{0xA, 0xB}, 2, DragRepresentationID{2}});
    ASSERT_NE(provider, inventory.providers.end());
    EXPECT_TRUE(std::holds_alternative<DragInventoryProvider::Value>(provider->second.backing));
}

TEST(DragInventoryCaptureBinder, BindsEveryRepresentationExactlyOnce) {
    using Kind = DragInventoryCaptureBindingError::Kind;
    const auto probed = normalizationSnapshot(
        {{valueRepresentation("public.png", 3), unavailableRep(valueRepresentation("public.tiff", 4))},
         {valueRepresentation("public.html")}});
    const auto bytesOf = [](std::string text) {
        return DragInventoryProvider{
            DragInventoryProvider::Value{[text] { return Bytes(text.begin(), text.end()); }}};
    };
    const auto binding = [&](int64_t item, int64_t representation) {
        return DragCapturedProviderBinding{
            item, representation, bytesOf(std::to_string(item) + "." + std::to_string(representation))};
    };
    struct Case {
        const char* what;
        std::vector<DragCapturedProviderBinding> captured;
        Kind kind;
        int64_t item, representation;
    };
    const Case cases[] = {
        {"an item past the end", {binding(2, 0)}, Kind::outOfBounds, 2, 0},
        {"a representation past the end", {binding(1, 1)}, Kind::outOfBounds, 1, 1},
        {"a negative index", {binding(0, -1)}, Kind::outOfBounds, 0, -1},
        {"two for one", {binding(0, 0), binding(0, 0)}, Kind::duplicate, 0, 0},
        {"nothing captured", {}, Kind::missing, 0, 0},
        {"the unavailable one needs a binding too", {binding(0, 0), binding(1, 0)}, Kind::missing, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            DragInventoryCaptureBinder::bind(probed, c.captured);
            ADD_FAILURE() << "bound";
        } catch (const DragInventoryCaptureBindingError& error) {
            EXPECT_EQ(error, DragInventoryCaptureBindingError(c.kind, c.item, c.representation))
                << error.what();
        }
    }
    const auto bound =
        DragInventoryCaptureBinder::bind(probed, {binding(1, 0), binding(0, 1), binding(0, 0)});
    ASSERT_EQ(bound.items.size(), 2u);
    EXPECT_EQ(bound.sessionID, probed.sessionID);
    EXPECT_EQ(bound.items[0].suggestedName, "Item");
    EXPECT_TRUE(bound.items[0].representations[1].isUnavailable);
    for (size_t i = 0; i < bound.items.size(); ++i)
        for (size_t r = 0; r < bound.items[i].representations.size(); ++r) {
            const auto& provider =
                std::get<DragInventoryProvider::Value>(bound.items[i].representations[r].provider.backing);
            const Bytes read = provider.read();
            EXPECT_EQ(std::string(read.begin(), read.end()), std::to_string(i) + "." + std::to_string(r));
        }
}

}  // namespace
}  // namespace ferrovel
