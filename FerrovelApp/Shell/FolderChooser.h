#pragma once
#include <QPointer>

#include <filesystem>
#include <functional>
#include <optional>

class QFileDialog;

namespace ferrovel {

// Asks the user for one folder without blocking: the answer comes through a callback, later, on the
// GUI thread.
class FolderChooser {
public:
    // The chosen folder, or none when the user cancelled.
    using Done = std::function<void(std::optional<std::filesystem::path> folder)>;

    virtual ~FolderChooser() = default;
    // Shows the chooser, directories only and one of them, starting at `start`, and returns at once.
    virtual void chooseFolder(const std::filesystem::path& start, Done done) = 0;
};

// The chooser as a Qt file dialog. While one is open, asking again brings that one forward; the
// first request's callback is the one answered. Closing the chooser cancels nothing: its dialog
// goes with it and no callback runs. GUI thread only.
class QtFolderChooser final : public FolderChooser {
public:
    QtFolderChooser() = default;
    ~QtFolderChooser() override;
    QtFolderChooser(const QtFolderChooser&) = delete;
    QtFolderChooser& operator=(const QtFolderChooser&) = delete;

    void chooseFolder(const std::filesystem::path& start, Done done) override;

private:
    QPointer<QFileDialog> dialog_;
};

}  // namespace ferrovel
