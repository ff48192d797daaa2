#pragma once
#include <filesystem>
#include <memory>
#include <optional>

#include "FerrovelCore/Clipboard/PasteboardReading.h"
#include "platform/AppKit/Pasteboard.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// The clipboard bridge's clean-up of pulled files: after a wake or a drop-staging sweep, every
// finished pull the pasteboard no longer references goes. Once the store has been found empty, no
// file work is done until a pull may have landed again. Main queue only.
class ClipboardPullStaging {
public:
    explicit ClipboardPullStaging(std::shared_ptr<platform::FileCalls> files) : files_(std::move(files)) {}

    bool mayHoldFiles() const { return mayHoldFiles_; }
    // A pull landed (or may have): the next clean-up looks at the store again.
    void noteFilesMayLand() { mayHoldFiles_ = true; }

    // Leaves everything while lazy items of an inbound offer are on the pasteboard, and when the
    // reader cannot list the pasteboard's files.
    void reclaim(const std::optional<std::filesystem::path>& pullRoot, platform::SystemPasteboard& pasteboard,
                 PasteboardReading& reader);

private:
    std::shared_ptr<platform::FileCalls> files_;
    bool mayHoldFiles_ = true;
};

}  // namespace ferrovel
