#pragma once
#include <QMimeData>
#include <QPointer>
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
#include "platform/AppKit/DirectSave.h"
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
    // How long the answer of a small value may wait.
    static constexpr uint64_t valueBoundNanos = 8'000'000'000;
    // How long a file's answer waits without its bytes moving before the file is given up.
    static constexpr uint64_t fileSilenceNanos = 30'000'000'000;
    // How long the least patient drop targets wait for an answer (a Qt program's X11 drop gives up
    // after 5 s and takes nothing): the files of an answer that took longer may not have reached the
    // target, and the user is told where their copies are.
    static constexpr uint64_t targetPatienceNanos = 4'500'000'000;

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
        // The bytes of the file's copy arriving on this Mac, when known: a file's answer waits as long
        // as they keep moving. None for a file pulled afresh, which waits one silence bound at most.
        std::shared_ptr<DropWatermark> progress;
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
        // Told, on the GUI thread and once per file, of a file left out of an answer: its name and, once
        // the write of its copy that goes on meanwhile has ended, the folder that copy is in (none when
        // no copy was kept).
        std::function<void(const std::string& filename,
                           const std::optional<std::filesystem::path>& copyFolder)>
            onNotDelivered = {};
        // The Direct Save exchange of the drag window; none offers no Direct Save.
        std::shared_ptr<platform::DirectSaveSource> directSave = {};
        // This computer's host name, which a Direct Save target may put in the file URI it writes.
        std::string hostName = {};
        // Told, on the GUI thread and once per file (a file told of above is not told again), of a file
        // whose answer came later than the target may have waited: its name and the folder of the copy
        // the answer named.
        std::function<void(const std::string& filename, const std::filesystem::path& copyFolder)>
            onAnsweredLate = {};
    };

    // Throws std::invalid_argument without a waiter, clock, probe or file calls, or with a session hex
    // that is not one name.
    static std::shared_ptr<GhostDragOffer> make(Parts parts);

    // Every format offered, each once: the file list, the values, and Direct Save when it is offered.
    QStringList formats() const;
    // The bytes for one format, or none; gives up with none as soon as `alive` is cleared or the
    // program ends (a quit during the wait ends it). Direct Save is answered by answerDirectSave.
    std::optional<QByteArray> answer(const QString& mimeType, const std::atomic<bool>& alive);

    // Direct Save is offered for a drag of exactly one file, which it names.
    bool offersDirectSave() const;
    // Names the file on the drag window; the ticket of the exchange, none when Direct Save is not
    // offered or no drag of ours holds the drag selection.
    std::optional<uint64_t> nameForDirectSave();
    // The answer to a Direct Save target that wrote where it wants the file: 'S' once the file is
    // written there, else 'E' (a destination refused, not a file of this computer or leaving its
    // folder; a write that failed or made no progress), the user told which file did not arrive and
    // where its copy is. A name already taken in the folder is not replaced: the file takes the first
    // free numbered name ("Report 2.pdf"). 'F' is never answered: it asks the target to fetch the bytes
    // as application/octet-stream, which this drag does not offer.
    QByteArray answerDirectSave(uint64_t ticket, const std::atomic<bool>& alive);
    // The drag is over: its name leaves the drag window.
    void withdrawDirectSave(uint64_t ticket);

private:
    explicit GhostDragOffer(Parts parts);
    // Whether an answer is given up: its mime data destroyed, or the program ending.
    std::function<bool()> abandonment(const std::atomic<bool>& alive) const;
    // Why a wait during `during` ended without what it waited for: the program quitting, the target
    // gone, or the silence bound.
    std::string whyGivenUp(const std::function<bool()>& abandoned, const std::string& during) const;
    std::optional<QByteArray> answerValue(const Value& value, const std::string& mimeType,
                                          const std::function<bool()>& abandoned, uint64_t deadline);
    std::optional<QByteArray> answerFiles(const std::function<bool()>& abandoned);
    // The path of one file, written into the drop's folder when it advertises none.
    std::optional<std::filesystem::path> filePath(size_t index, const std::function<bool()>& abandoned);
    // Waits for `settled` while the file's bytes keep moving; true once it holds.
    bool waitWhileMoving(const File& file, const std::function<bool()>& settled,
                         const std::function<bool()>& abandoned);
    // The promise write of file `index` into the drop's folder, started by the first answer that needs
    // it and shared by the later ones; none when there is no folder to write into.
    struct Write;
    std::shared_ptr<Write> promiseWrite(size_t index);
    // Starts the promise write of file `index` at the destination; none without a delegate.
    std::shared_ptr<Write> startWrite(size_t index, const std::filesystem::path& destination);
    // A copy, at the destination, of what an earlier write of the file wrote, once that has ended.
    std::shared_ptr<Write> copyOfWrite(size_t index, const std::shared_ptr<Write>& earlier,
                                       const std::filesystem::path& destination);
    // The Direct Save write at the destination the target named, or none (traced) when refused.
    struct DirectSave;
    std::shared_ptr<DirectSave> startDirectSave(const std::string& uri);
    static QByteArray directSaveByte(char answer);
    void notDelivered(size_t index, const std::string& why);
    // The same, telling the folder of this write's copy.
    void notDelivered(size_t index, const std::string& why, const std::shared_ptr<Write>& write);
    void answeredLate(size_t index, const std::filesystem::path& copy, uint64_t waitedNanos);
    std::optional<std::filesystem::path> dropFolder();

    const Parts parts_;
    std::vector<std::shared_ptr<Write>> writes_;  // by file index, GUI thread
    std::vector<bool> reported_;                  // by file index, GUI thread
    std::shared_ptr<DirectSave> directSave_;      // GUI thread
};

// The mime data the ghost drag hands to QDrag: the offer's formats, each answered by the offer when a
// target asks. It holds the offer and a liveness flag that its destructor clears, so a wait that
// something interrupts by destroying it returns without touching it. While an answer waits (the event
// loop turning under the toolkit's own selection code), the drag that holds it is not let go: its
// deferred deletion (the toolkit's, once a target reports the drop finished or its transaction
// expires) is held back until the answer has returned to the toolkit.
class GhostMimeData : public QMimeData {
    Q_OBJECT
public:
    explicit GhostMimeData(std::shared_ptr<GhostDragOffer> offer);
    ~GhostMimeData() override;

    // The offer's formats; Direct Save only once the file is named on the drag window, which the
    // first call made while a drag of ours holds the drag selection does (the toolkit reads the
    // formats as its drag starts, once the drag window holds it).
    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;
    // Cleared when this mime data is destroyed.
    std::shared_ptr<const std::atomic<bool>> liveness() const { return alive_; }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;
    // Holds back the deferred deletion of the drag that holds this mime data while an answer waits.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void answerBegan();
    void answerEnded();

    const std::shared_ptr<GhostDragOffer> offer_;
    const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    mutable std::optional<uint64_t> directSaveTicket_;
    int answering_ = 0;           // answers under way, one inside another counted too
    QPointer<QObject> heldDrag_;  // the drag whose deletion was held back, until the last answer ends
};

}  // namespace ferrovel
