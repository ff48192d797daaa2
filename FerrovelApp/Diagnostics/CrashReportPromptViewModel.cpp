/*
 * Holds the prompt's editable state and computes its preview in the background. Each change of
 * text, envelope or preview visibility ends in refreshPreview, which hops from the main queue,
 * after a delay, to the worker and back to the main queue with the result. A generation number and
 * a weak reference, both checked at each return to the main queue, discard work that is out of
 * date or whose model is gone. The answers are passed on to the callbacks in the dependencies.
 */
#include "FerrovelApp/Diagnostics/CrashReportPromptViewModel.h"

#include <utility>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

namespace {

QString typedText(const std::optional<std::string>& field) {
    return field ? QString::fromStdString(*field) : QString();
}

// Trimmed of white space and line breaks; none when nothing remains.
std::optional<std::string> trimmed(const QString& text) {
    std::string value = UnicodeText::trimmingWhiteSpace(text.toStdString());
    if (value.empty())
        return std::nullopt;
    return value;
}

}  // namespace

// self_ owns only a pointer to the model, not the model itself. Queued work holds it weakly, so
// lock() fails once the model is destroyed.
CrashReportPromptViewModel::CrashReportPromptViewModel(std::optional<ReportEnvelope> envelope,
                                                       Dependencies dependencies, QObject* parent)
    : QObject(parent),
      deps_(std::move(dependencies)),
      envelope_(std::move(envelope)),
      self_(std::make_shared<CrashReportPromptViewModel*>(this)) {
    if (envelope_) {
        userDescription_ = typedText(envelope_->userDescription);
        userEmail_ = typedText(envelope_->userEmail);
    }
}

CrashReportPromptViewModel::~CrashReportPromptViewModel() = default;

// Setting the same text again returns early, so it neither signals a change nor restarts the
// preview's wait.
void CrashReportPromptViewModel::setUserDescription(const QString& text) {
    if (text == userDescription_)
        return;
    userDescription_ = text;
    Q_EMIT userDescriptionChanged();
    refreshPreview();
}

void CrashReportPromptViewModel::setUserEmail(const QString& text) {
    if (text == userEmail_)
        return;
    userEmail_ = text;
    Q_EMIT userEmailChanged();
    refreshPreview();
}

// Hiding the preview also goes through refreshPreview, which makes pending work stale. The last
// preview is kept and is there at once when the preview is shown again.
void CrashReportPromptViewModel::setShowingPreview(bool showing) {
    if (showing == showingPreview_)
        return;
    showingPreview_ = showing;
    Q_EMIT showingPreviewChanged();
    refreshPreview();
}

QString CrashReportPromptViewModel::previewText() const {
    return preview_ ? QString::fromStdString(preview_->text) : QString();
}

QString CrashReportPromptViewModel::sendCaption() const {
    return deps_.hasReportAddress ? QString() : tr("No report address is set: the report stays on this Mac.");
}

// The texts are read before the envelope is moved from, and all members are set before the first
// signal, so a slot never sees the new report with the old texts.
void CrashReportPromptViewModel::setEnvelope(ReportEnvelope envelope) {
    userDescription_ = typedText(envelope.userDescription);
    userEmail_ = typedText(envelope.userEmail);
    envelope_ = std::move(envelope);
    Q_EMIT envelopeChanged();
    Q_EMIT userDescriptionChanged();
    Q_EMIT userEmailChanged();
    refreshPreview();
}

std::optional<ReportEnvelope> CrashReportPromptViewModel::finalEnvelope() const {
    if (!envelope_)
        return std::nullopt;
    ReportEnvelope result = *envelope_;
    result.userDescription = trimmed(userDescription_);
    result.userEmail = trimmed(userEmail_);
    return result;
}

void CrashReportPromptViewModel::refreshPreview() {
    // Counted up before the early returns, so that closing the preview or going back to the text
    // already previewed also invalidates work under way.
    const uint64_t generation = ++generation_;
    if (!showingPreview_)
        return;
    std::optional<ReportEnvelope> final = finalEnvelope();
    // Compares the trimmed result, so typing only a trailing space after a finished preview
    // computes nothing new.
    if (!final || (previewedEnvelope_ && *previewedEnvelope_ == *final))
        return;
    const std::weak_ptr<CrashReportPromptViewModel*> weak = self_;
    deps_.mainQueue->asyncAfter(previewDelayNanos, [weak, generation, final = std::move(*final)]() mutable {
        const auto self = weak.lock();
        // Three keystrokes within the delay queue three blocks with, say, generations 4, 5 and 6;
        // only the block carrying 6 goes on to the worker.
        if (!self || (*self)->generation_ != generation)
            return;
        CrashReportPromptViewModel& model = **self;
        model.deps_.worker->async([weak, generation, main = model.deps_.mainQueue,
                                   asSent = model.deps_.asSent, final = std::move(final)]() mutable {
            // The worker never touches the model: it computes from its copy and hands back.
            CrashReportPreview::Display shown =
                CrashReportPreview::displayText(asSent ? asSent(final) : final);
            // Shown as text to read; the document itself is what leaves.
            shown.text = CrashReportPreview::readableText(shown.text);
            main->async([weak, generation, shown = std::move(shown), final = std::move(final)]() mutable {
                const auto self = weak.lock();
                // Checked a second time because the user may have typed while the worker ran. The
                // preview and the envelope it was made from are stored together, which the
                // comparison in refreshPreview relies on.
                if (!self || (*self)->generation_ != generation)
                    return;
                (*self)->preview_ = std::move(shown);
                (*self)->previewedEnvelope_ = std::move(final);
                Q_EMIT(*self)->previewChanged();
            });
        });
    });
}

// Builds the envelope afresh from the current texts, so an answer given before the preview catches
// up still carries the last edit. While loading there is no envelope and nothing happens.
void CrashReportPromptViewModel::send() {
    if (const auto final = finalEnvelope(); final && deps_.onSend)
        deps_.onSend(*final);
}

void CrashReportPromptViewModel::notNow() {
    if (deps_.onNotNow)
        deps_.onNotNow();
}

void CrashReportPromptViewModel::never() {
    if (deps_.onNever)
        deps_.onNever();
}

}  // namespace ferrovel
