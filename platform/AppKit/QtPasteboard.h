#pragma once
#include <atomic>
#include <memory>

#include <QMetaObject>

#include "platform/AppKit/Pasteboard.h"

class QClipboard;
class QMimeData;
class QObject;

namespace ferrovel::platform {

// The desktop's clipboard (the CLIPBOARD selection) through QClipboard, under this system's type
// names. There is no change count on X11: every change Qt reports counts one, ours included (Qt
// reports our own write at once, so a write is counted before its count is read). What we write is
// one item: written items merge into one QMimeData, whose promised types ask their providers when a
// program pastes them. GUI thread only.
//
// Qt answers a paste on the GUI thread, from the QMimeData, at once: a provider that waited there
// would hold every other event of the program. So on X11 a paste of a promised file list is taken
// from Qt and answered later, as the selection protocol allows: its providers are asked without
// blocking, and the pasting program gets the list once they have answered, or once the providers'
// bound has passed (with the URLs given by then), or a refusal when none was given. Any other paste
// of a promised type is answered from what the providers have at once.
class QtPasteboard final : public SystemPasteboard {
public:
    explicit QtPasteboard(QClipboard* clipboard);
    ~QtPasteboard() override;
    QtPasteboard(const QtPasteboard&) = delete;
    QtPasteboard& operator=(const QtPasteboard&) = delete;

    int64_t changeCount() override;
    std::optional<std::vector<std::string>> types() override;
    std::optional<std::string> string(const std::string& type) override;
    std::optional<PasteboardBytes> data(const std::string& type) override;
    int64_t clearContents() override;
    bool setString(const std::string& value, const std::string& type) override;
    bool setData(std::optional<PasteboardBytes> data, const std::string& type) override;
    bool writeObjects(const std::vector<PasteboardItem>& items) override;
    using SystemPasteboard::replaceContents;
    bool replaceContents(const std::vector<PasteboardItem>& items) override;
    int64_t lastWriteChangeCount() override { return lastWriteCount_; }
    bool setChangeHandler(std::function<void()> handler) override;

    // From now on providers answer nothing, and promised items leave the clipboard: at exit Qt hands
    // the clipboard to a clipboard manager, which would ask for every type.
    void stop();

    // The MIME types a type is offered under, first the one it is written as.
    static std::vector<std::string> mimeTypesFor(const std::string& type);
    // The same table read the other way: the type a MIME type stands for ("text/plain" and
    // "text/plain;charset=utf-8" the plain text, "text/uri-list" the file URLs); a MIME type the table
    // does not name stands for itself.
    static std::string typeForMimeType(const std::string& mimeType);

private:
    class FileListPastes;

    bool owned() const;
    // What we wrote, when it is on the clipboard and promises its file URLs rather than holding them.
    std::shared_ptr<const PasteboardContent> promisedFileList() const;
    PasteboardContent& ownContent();
    void publish();
    void offer(const std::shared_ptr<PasteboardContent>& content, int attemptsLeft);
    void changed();

    QClipboard* clipboard_;
    QMetaObject::Connection connection_;
    int64_t changeCount_ = 0;
    std::function<void()> onChange_;
    // What we last wrote, while it is on the clipboard.
    std::shared_ptr<PasteboardContent> own_;
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    // Counts writes, so that a retry of a refused write gives way to any later one.
    uint64_t writes_ = 0;
    // The owner window our last accepted write left on the clipboard.
    uint32_t ownerWindow_ = 0;
    // The count our last write left.
    int64_t lastWriteCount_ = 0;
    // While a refused write waits to be claimed again: the owner that got in first copied before our
    // write, so its change is not reported; nor is our own claim when it comes.
    bool superseding_ = false;
    bool claiming_ = false;
    // Context of pending retries: destroyed with the pasteboard, it cancels them.
    std::unique_ptr<QObject> retries_;
    // The pastes of a promised file list on their way; none off X11.
    std::unique_ptr<FileListPastes> fileListPastes_;
};

}  // namespace ferrovel::platform
