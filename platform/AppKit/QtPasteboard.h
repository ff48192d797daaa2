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
class QtPasteboard final : public SystemPasteboard {
public:
    explicit QtPasteboard(QClipboard* clipboard);
    ~QtPasteboard() override;
    QtPasteboard(const QtPasteboard&) = delete;
    QtPasteboard& operator=(const QtPasteboard&) = delete;

    int64_t changeCount() override { return changeCount_; }
    std::optional<std::vector<std::string>> types() override;
    std::optional<std::string> string(const std::string& type) override;
    std::optional<PasteboardBytes> data(const std::string& type) override;
    int64_t clearContents() override;
    bool setString(const std::string& value, const std::string& type) override;
    bool setData(std::optional<PasteboardBytes> data, const std::string& type) override;
    bool writeObjects(const std::vector<PasteboardItem>& items) override;
    bool replaceContents(const PasteboardItem& item) override;
    bool setChangeHandler(std::function<void()> handler) override;

    // From now on providers answer nothing, and promised items leave the clipboard: at exit Qt hands
    // the clipboard to a clipboard manager, which would ask for every type.
    void stop();

    // The MIME types a type is offered under, first the one it is written as.
    static std::vector<std::string> mimeTypesFor(const std::string& type);

private:
    bool owned() const;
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
    // Context of pending retries: destroyed with the pasteboard, it cancels them.
    std::unique_ptr<QObject> retries_;
};

}  // namespace ferrovel::platform
