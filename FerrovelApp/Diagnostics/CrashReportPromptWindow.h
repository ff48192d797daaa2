#pragma once
// The host of the crash report prompt: one window at a time titled "Ferrovel", 520 × 520, closable
// only. A report that arrives while the prompt is up fills it and brings it to the front; otherwise a
// new prompt opens.
// "Send" hands the envelope to the runtime, "Never ask again" stores the mode never, and each answer
// closes the window; closing it with its close button sends nothing. While a crash or hang report is
// up, a bug report started meanwhile only brings it to the front. GUI thread only.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>

#include <functional>
#include <memory>
#include <optional>

#include "FerrovelApp/Diagnostics/CrashReportPromptViewModel.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/NotificationCenter.h"
#include "platform/Log/Logger.h"

class QQmlEngine;

namespace ferrovel {

class DiagnosticsRuntime;

class CrashReportPromptWindow final : public QObject {
    Q_OBJECT

public:
    static constexpr int width = 520;
    // The height the window opens at, before its content has laid itself out; it then follows the
    // content, growing while the preview is shown.
    static constexpr int height = 520;

    struct Dependencies {
        // The engine the view is made in; none: no prompt is shown.
        QQmlEngine* engine = nullptr;
        std::weak_ptr<DiagnosticsRuntime> runtime;
        std::shared_ptr<platform::DefaultsStore> defaults;
        std::shared_ptr<platform::NotificationCenter> notifications;
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // Where the preview is computed.
        std::shared_ptr<platform::DispatchQueue> worker;
        // Brings the application to the front; may be empty.
        std::function<void()> activate;
    };

    explicit CrashReportPromptWindow(Dependencies dependencies);
    ~CrashReportPromptWindow() override;

    // Shows the prompt gathering (none) or for the envelope.
    void present(std::optional<ReportEnvelope> envelope);
    // The open prompt's window and model; null when none is open.
    QQuickWindow* window() const { return window_.get(); }
    CrashReportPromptViewModel* model() const { return model_.get(); }
    // Closes and forgets the prompt; sends nothing.
    void close();
    const Dependencies& dependencies() const { return deps_; }

private:
    void open(std::optional<ReportEnvelope> envelope);

    Dependencies deps_;
    std::unique_ptr<CrashReportPromptViewModel> model_;
    std::unique_ptr<QQuickWindow> window_;
    platform::Logger log_{"app.ferrovel.diagnostics", "prompt"};
};

}  // namespace ferrovel
