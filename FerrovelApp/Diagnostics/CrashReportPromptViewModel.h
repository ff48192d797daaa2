#pragma once
// The crash report prompt's state: the report being asked about (none while it is still gathered),
// what the user types, and the preview of exactly what "Send" will upload, recomputed off the main
// queue 0.3 seconds after the last change while the preview is open. Main queue only.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelApp/Diagnostics/CrashReportPreview.h"
#include "FerrovelDiagnostics/Envelope/ReportEnvelope.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

class CrashReportPromptViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the prompt's host")
    Q_PROPERTY(
        QString userDescription READ userDescription WRITE setUserDescription NOTIFY userDescriptionChanged)
    Q_PROPERTY(QString userEmail READ userEmail WRITE setUserEmail NOTIFY userEmailChanged)
    Q_PROPERTY(bool showingPreview READ showingPreview WRITE setShowingPreview NOTIFY showingPreviewChanged)
    // True exactly while no report is there yet.
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY envelopeChanged)
    // The user's own report ("Report a Bug…"), not a crash or hang. A prompt opened before its report
    // exists is one: a crash or hang prompt opens with its report.
    Q_PROPERTY(bool isUserReport READ isUserReport NOTIFY envelopeChanged)
    Q_PROPERTY(bool hasPreview READ hasPreview NOTIFY previewChanged)
    Q_PROPERTY(QString previewText READ previewText NOTIFY previewChanged)
    Q_PROPERTY(bool previewTruncated READ previewTruncated NOTIFY previewChanged)
    // The line under the buttons when nothing can leave this Mac; empty when a report address is set.
    Q_PROPERTY(QString sendCaption READ sendCaption CONSTANT)

public:
    static constexpr uint64_t previewDelayNanos = 300'000'000ull;

    struct Dependencies {
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // Where previews are computed.
        std::shared_ptr<platform::DispatchQueue> worker;
        // The envelope exactly as the send will upload it (its description redacted); runs on the
        // worker. Empty: as given.
        std::function<ReportEnvelope(ReportEnvelope)> asSent;
        // Whether a report address is set.
        bool hasReportAddress = true;
        std::function<void(ReportEnvelope)> onSend;
        std::function<void()> onNotNow;
        std::function<void()> onNever;
    };

    CrashReportPromptViewModel(std::optional<ReportEnvelope> envelope, Dependencies dependencies,
                               QObject* parent = nullptr);
    ~CrashReportPromptViewModel() override;

    QString userDescription() const { return userDescription_; }
    void setUserDescription(const QString& text);
    QString userEmail() const { return userEmail_; }
    void setUserEmail(const QString& text);
    bool showingPreview() const { return showingPreview_; }
    void setShowingPreview(bool showing);
    bool isLoading() const { return !envelope_.has_value(); }
    bool isUserReport() const { return !envelope_ || envelope_->kind == ReportKind::userReport; }
    const std::optional<ReportEnvelope>& envelope() const { return envelope_; }
    bool hasPreview() const { return preview_.has_value(); }
    QString previewText() const;
    bool previewTruncated() const { return preview_ && preview_->isTruncated; }
    QString sendCaption() const;

    // The report arrived: shown ready, its description and e-mail replacing what was typed.
    void setEnvelope(ReportEnvelope envelope);
    // The envelope with the typed description and e-mail, each trimmed and left out when empty;
    // none while loading.
    std::optional<ReportEnvelope> finalEnvelope() const;
    const Dependencies& dependencies() const { return deps_; }

    // The three answers.
    Q_INVOKABLE void send();
    Q_INVOKABLE void notNow();
    Q_INVOKABLE void never();

signals:
    void userDescriptionChanged();
    void userEmailChanged();
    void showingPreviewChanged();
    void envelopeChanged();
    void previewChanged();

private:
    // Cancels the pending preview and, while the preview is open, starts the wait for a new one.
    void refreshPreview();

    Dependencies deps_;
    std::optional<ReportEnvelope> envelope_;
    QString userDescription_;
    QString userEmail_;
    bool showingPreview_ = false;
    std::optional<CrashReportPreview::Display> preview_;
    std::optional<ReportEnvelope> previewedEnvelope_;
    // Bumped by every change: a preview computed for an older one is dropped.
    uint64_t generation_ = 0;
    // Held only by the model: queued work checks it on the main queue before touching the model.
    std::shared_ptr<CrashReportPromptViewModel*> self_;
};

}  // namespace ferrovel
