#include "FerrovelApp/Shell/FolderChooser.h"

#include <QFile>
#include <QFileDialog>
#include <QString>

#include <memory>

namespace ferrovel {

QtFolderChooser::~QtFolderChooser() {
    if (dialog_) {
        // Gone without an answer: the callback belonged to a pane that may be gone too.
        QObject::disconnect(dialog_, nullptr, nullptr, nullptr);
        delete dialog_.data();
    }
}

void QtFolderChooser::chooseFolder(const std::filesystem::path& start, Done done) {
    if (dialog_) {
        dialog_->raise();
        dialog_->activateWindow();
        return;
    }
    auto* dialog =
        new QFileDialog(nullptr, QFileDialog::tr("Choose a folder"), QFile::decodeName(start.c_str()));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Answered once, whichever way the dialog ends.
    auto answer = std::make_shared<Done>(std::move(done));
    // The dialog goes before the chooser (its destructor deletes an open one), so `this` is safe here.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [this, dialog, answer](int result) {
        // Closed, it is deleted soon: the next request opens a new one.
        dialog_ = nullptr;
        Done reply = std::move(*answer);
        *answer = nullptr;
        if (!reply)
            return;
        const QStringList chosen = dialog->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty() && !chosen.front().isEmpty())
            reply(std::filesystem::path(QFile::encodeName(chosen.front()).toStdString()));
        else
            reply(std::nullopt);
    });
    dialog_ = dialog;
    dialog->open();
}

}  // namespace ferrovel
