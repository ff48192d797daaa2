#include "FerrovelApp/Diagnostics/CrashReportPromptWindow.h"

#include <cmath>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include "FerrovelApp/Diagnostics/DiagnosticsRuntime.h"
#include "FerrovelApp/Diagnostics/DiagnosticsService.h"

namespace ferrovel {

CrashReportPromptWindow::CrashReportPromptWindow(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

CrashReportPromptWindow::~CrashReportPromptWindow() {
    close();
}

void CrashReportPromptWindow::present(std::optional<ReportEnvelope> envelope) {
    if (window_ && model_ && window_->isVisible()) {
        // A crash or hang report that is up is answered first: it was taken as handled when it was
        // found, so a bug report put in its place would lose it for good. The user can say what went
        // wrong in it, and start the bug report once it is answered.
        const bool userReport = !envelope || envelope->kind == ReportKind::userReport;
        if (userReport && !model_->isUserReport())
            log_.notice("a bug report waits for the answer to the open crash or hang report");
        else if (envelope)
            model_->setEnvelope(std::move(*envelope));
        window_->raise();
        window_->requestActivate();
        return;
    }
    close();
    open(std::move(envelope));
}

void CrashReportPromptWindow::close() {
    // Never called from inside the view's own handlers (answers and the close button are deferred a
    // turn), so both go at once: the window first, as its view reads the model.
    if (window_) {
        window_->disconnect(this);
        window_->close();
        window_.reset();
    }
    model_.reset();
}

void CrashReportPromptWindow::open(std::optional<ReportEnvelope> envelope) {
    if (!deps_.engine)
        return;
    CrashReportPromptViewModel::Dependencies modelDeps;
    modelDeps.mainQueue = deps_.mainQueue;
    modelDeps.worker = deps_.worker;
    const auto runtime = deps_.runtime.lock();
    modelDeps.hasReportAddress = runtime && runtime->hasReportAddress();
    if (runtime)
        modelDeps.asSent = [coordinator = runtime->coordinator()](ReportEnvelope envelope) {
            return coordinator->asSubmitted(std::move(envelope));
        };
    // Each answer closes the window after the current turn, once the button's handler is done.
    const QPointer<CrashReportPromptWindow> self(this);
    const auto closeSoon = [self] {
        QTimer::singleShot(0, self, [self] {
            if (self)
                self->close();
        });
    };
    modelDeps.onSend = [runtime = deps_.runtime, closeSoon](ReportEnvelope envelope) {
        if (const auto live = runtime.lock())
            live->send(std::move(envelope));
        closeSoon();
    };
    modelDeps.onNotNow = closeSoon;
    modelDeps.onNever = [defaults = deps_.defaults, notifications = deps_.notifications, closeSoon] {
        DiagnosticsService::setMode(ReportMode::never, *defaults, notifications.get());
        closeSoon();
    };
    model_ = std::make_unique<CrashReportPromptViewModel>(std::move(envelope), std::move(modelDeps));

    window_ = std::make_unique<QQuickWindow>();
    window_->setFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // A desktop's title bar and task list always name a window, and an untitled one by the
    // executable's lower-case name: the prompt is named after the program as the user knows it.
    window_->setTitle(QStringLiteral("Ferrovel"));
    window_->setMinimumSize(QSize(width, height));
    window_->setMaximumSize(QSize(width, height));
    window_->resize(width, height);
    QQmlComponent component(deps_.engine);
    component.setData("import QtQuick\nimport Ferrovel.App\nCrashReportPromptView {}\n",
                      QUrl(QStringLiteral("qrc:/crashreportprompt/Window.qml")));
    QObject* object =
        component.createWithInitialProperties({{"model", QVariant::fromValue<QObject*>(model_.get())}});
    auto* view = qobject_cast<QQuickItem*>(object);
    if (!view) {
        log_.error("the crash report prompt could not be made: {}", component.errorString().toStdString());
        delete object;
        window_.reset();
        model_.reset();
        return;
    }
    view->setParent(window_.get());
    view->setParentItem(window_->contentItem());
    view->setWidth(width);
    view->setFocus(true);
    // The window is as tall as its content: the ready state is shorter than the gathering guess,
    // and the preview adds its scrolling area while shown.
    const auto fitContent = [window = window_.get(), view] {
        const int contentHeight = static_cast<int>(std::ceil(view->implicitHeight()));
        if (contentHeight <= 0)
            return;
        view->setHeight(contentHeight);
        window->setMinimumSize(QSize(width, contentHeight));
        window->setMaximumSize(QSize(width, contentHeight));
        window->resize(width, contentHeight);
    };
    QObject::connect(view, &QQuickItem::implicitHeightChanged, window_.get(), fitContent);
    fitContent();
    // Closed with its close button: forgotten, nothing sent.
    QObject::connect(window_.get(), &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible)
            QTimer::singleShot(0, this, [this] {
                if (window_ && !window_->isVisible())
                    close();
            });
    });
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window_->setPosition(screen->availableGeometry().center() - QPoint(width / 2, height / 2));
    if (deps_.activate)
        deps_.activate();
    window_->show();
    window_->raise();
    window_->requestActivate();
}

}  // namespace ferrovel
