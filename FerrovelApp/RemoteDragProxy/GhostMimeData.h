#pragma once
#include <QMimeData>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/RemoteDragProxy/DragDeferredValueWaiting.h"
#include "FerrovelApp/RemoteDragProxy/DragValueProviders.h"
#include "FerrovelApp/RemoteDragProxy/FilePromiseLifetimeStore.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelDrive/Volume/DropWatermark.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// The MIME names a type identifier is offered under to other programs, then the identifier itself
// for our own peers: plain text as "text/plain" and "text/plain;charset=utf-8", a URL as
// "text/uri-list" and "text/x-moz-url", a PNG image as "image/png".
std::vector<std::string> ghostDragMimeTypes(const std::string& typeIdentifier);

// What one ghost drag offers a drop target, and how each format is answered: the value providers of
// its small representations, and its file promises, which answer "text/uri-list". Shared by the ghost
// drag and its mime data, so that an answer still being waited for holds this state rather than the
// mime data, which the toolkit may destroy during the wait. GUI thread.
class GhostDragOffer {
public:
    // How long one answer may wait: below the drop targets' own selection timeout (Qt's is 5 s).
    static constexpr uint64_t answerBoundNanos = 4'500'000'000;

    struct Value {
        std::string typeIdentifier;
        std::shared_ptr<DragValueProviding> provider;
    };
    struct File {
        std::shared_ptr<FilePromiseDelegate> delegate;
        std::shared_ptr<StagedFileURLPromiseProvider> provider;
        // Set when the advertised URL is the staged file itself: it is answered once this settled
        // complete. None for a drive node, whose reads wait for the bytes on their own.
        std::shared_ptr<DropWatermark> stagedWatermark;
        std::string filename;  // a safe single name
    };
    struct Parts {
        std::vector<Value> values;
        std::vector<File> files;
        std::filesystem::path receiveFolder;  // files without a URL are written under it
        std::string sessionHex;               // the folder this drop makes there
        std::shared_ptr<DragDeferredValueWaiting> waiter;
        std::shared_ptr<platform::Clock> clock;
        std::shared_ptr<DragHostAccessProbe> hostAccess;
        std::shared_ptr<platform::FileCalls> fileCalls;
    };

    // Throws std::invalid_argument without a waiter, clock, probe or file calls, or with a session hex
    // that is not one name.
    static std::shared_ptr<GhostDragOffer> make(Parts parts);

    // Every format offered, each once, in the order of the values and then the file list.
    QStringList formats() const;
    // The bytes for one format, or none; gives up with none as soon as `alive` is cleared.
    std::optional<QByteArray> answer(const QString& mimeType, const std::atomic<bool>& alive);

private:
    explicit GhostDragOffer(Parts parts);
    std::optional<QByteArray> answerValue(const Value& value, const std::string& mimeType,
                                          const std::function<bool()>& abandoned, uint64_t deadline);
    std::optional<QByteArray> answerFiles(const std::function<bool()>& abandoned, uint64_t deadline);
    // The URL of one file, written into the drop's folder when it advertises none.
    std::optional<std::string> fileURL(const File& file, const std::function<bool()>& abandoned,
                                       uint64_t deadline);
    std::optional<std::filesystem::path> dropFolder();

    const Parts parts_;
};

// The mime data the ghost drag hands to QDrag: the offer's formats, each answered by the offer when a
// target asks. It holds the offer and a liveness flag that its destructor clears, so a wait that the
// toolkit interrupts by destroying it returns without touching it.
class GhostMimeData : public QMimeData {
    Q_OBJECT
public:
    explicit GhostMimeData(std::shared_ptr<GhostDragOffer> offer);
    ~GhostMimeData() override;

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;
    // Cleared when this mime data is destroyed.
    std::shared_ptr<const std::atomic<bool>> liveness() const { return alive_; }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    const std::shared_ptr<GhostDragOffer> offer_;
    const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace ferrovel
