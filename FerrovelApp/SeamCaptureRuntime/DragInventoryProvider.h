#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "FerrovelApp/DropRouter/FilePromiseReceiver.h"
#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// Where the bytes of one dragged representation come from once the drop has been taken.
struct DragInventoryProvider {
    // The bytes of a value, read when the vault asks; may throw.
    struct Value {
        std::function<Bytes()> read;
    };
    // A file the drag source handed over, and its byte count when it was probed.
    struct DirectFile {
        std::filesystem::path url;
        std::optional<uint64_t> pinnedByteCount;
    };
    // One file of a file promise: the promise, the file's place among those it delivers, the name
    // it was promised under, and the receiver that makes the source write it.
    struct PromisedFile {
        uint64_t identity = 0;
        int64_t entryIndex = 0;
        std::optional<std::string> expectedFilename;
        std::shared_ptr<FilePromiseReceiving> receiver;
    };
    using Backing = std::variant<Value, DirectFile, PromisedFile>;

    Backing backing;

    // The provider every probed representation carries until the capture binds the real one: its
    // read throws DragPayloadVaultError unavailable.
    static DragInventoryProvider placeholder();
};

}  // namespace ferrovel
