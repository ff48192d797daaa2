#pragma once
#include <QMimeData>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DropRouter/DropPasteboardReading.h"
#include "platform/CoreGraphics/DragSelection.h"

namespace ferrovel {

// The drag pasteboard of a drag under way, read as Qt mime data. Its formats are those of the formats a
// drop reader reads (the file list, the text, the image types) that the selection's owner answers for:
// all are asked for in one read, within `readTimeoutNanos`, and their bytes are kept. The read is an
// onlooker's: it never takes the drag's target's place, so the pointer never moves for it. The owner's own
// list of targets is not asked for, as Qt's drag sources answer none (a drop target learns the types
// from the drag's messages). A format the owner does not answer for reads as empty. GUI thread.
class DragSelectionMimeData final : public QMimeData {
public:
    static constexpr uint64_t readTimeoutNanos = 100'000'000;

    explicit DragSelectionMimeData(std::shared_ptr<platform::DragSelection> selection);

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

    // The formats asked for, in turn: the file list, the text and the image types a drop reader reads.
    static QStringList probedFormats();

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    // The owner's bytes in the format, asked for once, waiting at most the time given.
    const std::optional<QByteArray>& read(const QString& mimeType, uint64_t timeoutNanos) const;

    const std::shared_ptr<platform::DragSelection> selection_;
    mutable std::optional<QStringList> formats_;
    mutable std::map<QString, std::optional<QByteArray>> read_;
};

// The drop reader over the drag pasteboard itself, for a look at a drag before it reaches a window of
// ours (no drag event's data to read): the system drop reader over the drag selection's mime data,
// which it owns. Read as the system reader reads, the ghost stamp included, except that a board whose
// owner answered nothing yet (a source still busy starting its drag) is not remembered as empty: the
// next look asks again. The formats are listed when it is made.
class DragSelectionDropReader final : public DropPasteboardReading {
public:
    DragSelectionDropReader(std::shared_ptr<platform::DragSelection> selection,
                            SystemDropPasteboardReader::Services services);
    // The reader reads the data it owns, where it is.
    DragSelectionDropReader(const DragSelectionDropReader&) = delete;
    DragSelectionDropReader& operator=(const DragSelectionDropReader&) = delete;

    DropInventory inventory() override { return reader_.inventory(); }
    std::vector<std::string> fileURLs() override { return reader_.fileURLs(); }
    std::vector<std::shared_ptr<FilePromiseReceiving>> filePromiseReceivers() override {
        return reader_.filePromiseReceivers();
    }
    std::optional<Bytes> imageData(const std::string& typeIdentifier) override {
        return reader_.imageData(typeIdentifier);
    }

private:
    static SystemDropPasteboardReader::Services forContents(SystemDropPasteboardReader::Services services,
                                                            const DragSelectionMimeData& data);

    std::unique_ptr<DragSelectionMimeData> data_;
    SystemDropPasteboardReader reader_;
};

}  // namespace ferrovel
