/*
 * Serves Qt's mime data calls from one cached read of the drag selection. The first call to
 * formats asks for the probed types together and stores each answer, refusals included, in read_;
 * hasFormat and retrieveData then work from that cache, so the object keeps showing the drag as it
 * was at that first look. DragSelectionDropReader sets off the read while it is being built, and
 * the result decides which memory its system reader gets.
 */
#include "FerrovelApp/DropRouter/DragSelectionDropReader.h"

#include <QByteArray>

#include <QVariant>

#include "platform/AppKit/Pasteboard.h"
#include "platform/AppKit/QtPasteboard.h"

namespace ferrovel {

DragSelectionMimeData::DragSelectionMimeData(std::shared_ptr<platform::DragSelection> selection)
    : selection_(std::move(selection)) {}

QStringList DragSelectionMimeData::probedFormats() {
    namespace T = platform::PasteboardType;
    QStringList formats;
    // Two types may share a MIME name, so repeats are skipped. The order here is also the order in
    // which formats lists what was answered.
    for (const char* type : {T::fileURL, T::plainText, T::png, T::jpeg, T::heic, T::tiff})
        for (const std::string& mime : platform::QtPasteboard::mimeTypesFor(type))
            if (!formats.contains(QString::fromStdString(mime)))
                formats.push_back(QString::fromStdString(mime));
    // Text with its character set named as well.
    if (!formats.contains(QStringLiteral("text/plain;charset=utf-8")))
        formats.push_back(QStringLiteral("text/plain;charset=utf-8"));
    return formats;
}

QStringList DragSelectionMimeData::formats() const {
    if (formats_)
        return *formats_;
    // Set before the selection is checked, so a null selection caches an empty list too.
    formats_ = QStringList();
    if (!selection_)
        return *formats_;
    const QStringList probed = probedFormats();
    std::vector<std::string> types;
    for (const QString& format : probed)
        types.push_back(format.toStdString());
    // A look at a drag only watches it: reading never makes the drag's source take us for its target,
    // which would move the pointer on each look (and a look follows each move while nothing is read).
    auto answers = selection_->contentsOfEachInPlace(types, readTimeoutNanos);
    // Answers pair with types by index, and a reply shorter than the request counts as a refusal
    // for the rest. If only positions 0 and 2 are answered, two formats are listed, yet read_ gets
    // an entry for each probed one. An answer of zero bytes still counts as offered.
    for (size_t i = 0; i < types.size(); ++i) {
        std::optional<QByteArray> kept;
        if (i < answers.size() && answers[i]) {
            kept = QByteArray(reinterpret_cast<const char*>(answers[i]->data()),
                              static_cast<qsizetype>(answers[i]->size()));
            formats_->push_back(probed[static_cast<qsizetype>(i)]);
        }
        read_.emplace(probed[static_cast<qsizetype>(i)], std::move(kept));
    }
    return *formats_;
}

bool DragSelectionMimeData::hasFormat(const QString& mimeType) const {
    return formats().contains(mimeType);
}

const std::optional<QByteArray>& DragSelectionMimeData::read(const QString& mimeType,
                                                             uint64_t timeoutNanos) const {
    auto known = read_.find(mimeType);
    if (known == read_.end()) {
        auto answers = selection_->contentsOfEachInPlace({mimeType.toStdString()}, timeoutNanos);
        const auto& bytes = answers.front();
        std::optional<QByteArray> kept;
        if (bytes)
            kept = QByteArray(reinterpret_cast<const char*>(bytes->data()),
                              static_cast<qsizetype>(bytes->size()));
        known = read_.emplace(mimeType, std::move(kept)).first;
    }
    return known->second;
}

QVariant DragSelectionMimeData::retrieveData(const QString& mimeType, QMetaType) const {
    // hasFormat runs formats first, which fills read_, so the read below finds its bytes without
    // asking the owner again.
    if (!selection_ || !hasFormat(mimeType))
        return {};
    const std::optional<QByteArray>& bytes = read(mimeType, readTimeoutNanos);
    return bytes ? QVariant(*bytes) : QVariant();
}

// data_ is declared before reader_ and so is built first; reader_ needs both its pointer and its
// formats. The selection is copied, not moved, because both members take it.
DragSelectionDropReader::DragSelectionDropReader(std::shared_ptr<platform::DragSelection> selection,
                                                 SystemDropPasteboardReader::Services services)
    : data_(std::make_unique<DragSelectionMimeData>(selection)),
      reader_(data_.get(), selection, forContents(std::move(services), *data_)) {}

SystemDropPasteboardReader::Services DragSelectionDropReader::forContents(
    SystemDropPasteboardReader::Services services, const DragSelectionMimeData& data) {
    // Nothing answered: what this look reads stays with it.
    if (data.formats().isEmpty())
        services.memory = std::make_shared<DropReadingMemory>();
    return services;
}

}  // namespace ferrovel
