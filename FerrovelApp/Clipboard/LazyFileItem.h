#pragma once
#include <memory>

#include "FerrovelApp/Clipboard/LazyFileProvider.h"
#include "platform/AppKit/Pasteboard.h"

namespace ferrovel {

// A pasteboard item standing for one lazily pulled file: it promises the file URL and the lazy type,
// and asks its provider only when a program pastes the URL. The lazy type never carries data.
platform::PasteboardItem makeLazyFileItem(std::shared_ptr<LazyFileProvider> provider);

// "file://" and the path, percent-encoded.
std::string fileURLString(const std::filesystem::path& path);

}  // namespace ferrovel
