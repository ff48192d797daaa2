#pragma once
#include <QtQml/qqmlregistration.h>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ferrovel {

namespace platform {
class DispatchQueue;
}
class ConfirmationWindowPresenter;

// A question put to the user. Texts are shown as given (callers localize them). At most one of the
// two callbacks runs, on the GUI thread.
struct ConfirmationPrompt {
    std::string id;
    std::string title;
    std::string message;
    std::string confirmLabel;
    bool isDestructive = false;
    std::function<void()> onConfirm;
    std::function<void()> onCancel;  // may be empty
};

// Where a view model keeps the question it wants answered. The view's ConfirmationHost shows it;
// either way it is taken up, the slot is cleared before a callback runs.
class ConfirmationSlot : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("A view model owns its confirmation slot")
    Q_PROPERTY(bool hasPrompt READ hasPrompt NOTIFY promptChanged)
    Q_PROPERTY(QString promptID READ promptID NOTIFY promptChanged)
    Q_PROPERTY(QString title READ title NOTIFY promptChanged)
    Q_PROPERTY(QString message READ message NOTIFY promptChanged)
    Q_PROPERTY(QString confirmLabel READ confirmLabel NOTIFY promptChanged)
    Q_PROPERTY(bool isDestructive READ isDestructive NOTIFY promptChanged)

public:
    using QObject::QObject;

    // Asks the question, replacing one not yet taken up.
    void present(ConfirmationPrompt prompt);
    const std::optional<ConfirmationPrompt>& prompt() const { return prompt_; }
    // Clears the slot and hands over what it held.
    std::optional<ConfirmationPrompt> take();

    // The user confirmed: clears the slot, then runs the prompt's onConfirm.
    Q_INVOKABLE void confirm();
    // Cancelled or dismissed any other way: clears the slot, then runs onCancel if a prompt was
    // there and has one. A dismissal reported after a button did nothing more.
    Q_INVOKABLE void cancel();

    bool hasPrompt() const { return prompt_.has_value(); }
    QString promptID() const;
    QString title() const;
    QString message() const;
    QString confirmLabel() const;
    bool isDestructive() const { return prompt_ && prompt_->isDestructive; }

signals:
    void promptChanged();

private:
    std::optional<ConfirmationPrompt> prompt_;
};

// Takes a slot's question up for a host shown floating (the menu-bar panel): when the slot's prompt
// changes to a new one, clears the slot, dismisses the host, and on a later main-queue turn hands
// the prompt to the application's presenter. A prompt already there when it starts watching is left
// alone. In the sheet presentation it does nothing (the host's sheet shows the slot).
class ConfirmationRouter : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(ferrovel::ConfirmationSlot* slot READ slot WRITE setSlot NOTIFY slotChanged)
    Q_PROPERTY(bool floating READ floating WRITE setFloating NOTIFY floatingChanged)
    Q_PROPERTY(QJSValue dismissHost READ dismissHostScript WRITE setDismissHostScript NOTIFY floatingChanged)

public:
    explicit ConfirmationRouter(QObject* parent = nullptr);
    ~ConfirmationRouter() override;

    // Where floating prompts go, and the queue of the main thread. A router made by QML takes those
    // installed on its engine.
    void setPresentation(ConfirmationWindowPresenter* presenter,
                         std::shared_ptr<platform::DispatchQueue> mainQueue);

    ConfirmationSlot* slot() const { return slot_; }
    void setSlot(ConfirmationSlot* slot);
    bool floating() const { return floating_; }
    void setFloating(bool floating);
    void setDismissHost(std::function<void()> dismissHost) { dismissHost_ = std::move(dismissHost); }
    QJSValue dismissHostScript() const { return dismissHostScript_; }
    void setDismissHostScript(const QJSValue& dismissHost);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void slotChanged();
    void floatingChanged();

private:
    void promptChanged();

    QPointer<ConfirmationSlot> slot_;
    QMetaObject::Connection slotConnection_;
    std::optional<QString> lastID_;
    bool floating_ = false;
    std::function<void()> dismissHost_;
    QJSValue dismissHostScript_;
    QPointer<ConfirmationWindowPresenter> presenter_;
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
};

}  // namespace ferrovel
