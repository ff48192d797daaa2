#pragma once
// A pasteboard reader held in memory, for tests of the clipboard code: what a test puts on it is what
// it reads. The image is answered by its size against the cap (oversize above it), transcodable when
// so marked; every cap asked for is kept.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Clipboard/PasteboardReading.h"

namespace ferrovel {

class InMemoryPasteboardReading final : public PasteboardReading {
public:
    struct StoredImage {
        std::string uti;
        Bytes data;
        bool needsTranscode = false;
    };

    int64_t count = 0;
    std::optional<std::string> plainText;
    bool concealed = false;
    std::optional<StoredImage> image;
    std::optional<std::vector<std::string>> filePaths;
    bool richText = false;
    std::vector<int64_t> imageReadCaps;

    int64_t changeCount() override { return count; }
    std::optional<std::string> readPlainText() override { return plainText; }
    bool isConcealed() override { return concealed; }
    ImageReadResult readImage(int64_t maxBytes) override {
        imageReadCaps.push_back(maxBytes);
        if (!image)
            return {ImageReadResult::None{}};
        if (static_cast<int64_t>(image->data.size()) > maxBytes)
            return {ImageReadResult::Oversize{}};
        if (image->needsTranscode)
            return {ImageReadResult::Transcodable{image->uti, image->data}};
        return {ImageReadResult::Image{image->uti, image->data}};
    }
    std::optional<std::vector<std::string>> readFilePaths() override { return filePaths; }
    bool hasRichText() override { return richText; }
};

}  // namespace ferrovel
