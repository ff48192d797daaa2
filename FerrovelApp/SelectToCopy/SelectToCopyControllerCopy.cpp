// The two copy paths: the text read is written to the clipboard, or the program's own Copy command
// is pressed; either way the clipboard is watched until the copy shows, and a menu copy that put
// files or secret-marked content there is undone.
#include <utility>

#include "FerrovelApp/SelectToCopy/SelectToCopyController.h"

namespace ferrovel {

namespace {

// Returns raw bytes, so the comparisons made with it are byte for byte. An empty optional differs
// from any byte vector, even an empty one.
std::optional<std::vector<uint8_t>> plainTextOf(const PasteboardTextProbe& probe) {
    return probe.pb->data(platform::PasteboardType::plainText);
}

}  // namespace

void SelectToCopyController::cancelVerify() {
    if (auto task = std::exchange(verifyTask_, nullptr))
        task->cancel();
}

// Closes the episode once its copy has shown up. Setting handled stops callbacks that still hold
// the episode. The read ticket is the one selection-change reads run under. A backstop timer still
// waiting is not cancelled here; it finds the episode handled and posts no key.
void SelectToCopyController::confirm(const std::shared_ptr<SelectionEpisode>& episode) {
    episode->handled = true;
    cancelVerify();
    if (pendingEpisode_ == episode)
        pendingEpisode_ = nullptr;
    episode->readTicket->cancel();
}

// Compares contents, not change counts: copying "abc" over an existing "abc" shows no notice,
// while copying it over a clipboard without plain text does.
void SelectToCopyController::flashIfNew(const std::optional<std::vector<uint8_t>>& copied,
                                        const std::optional<std::vector<uint8_t>>& previousText) {
    if (copied != previousText && parts_.hud && parts_.showHUD())
        parts_.hud->flashCopied();
}

// Writes the text from the settle read to the clipboard, then leaves a repeating check to prove it
// arrived. The guards run before the write, so an episode dropped here leaves the clipboard as it
// was.
void SelectToCopyController::copySelectedText(const std::shared_ptr<SelectionEpisode>& episode,
                                              const SelectionAXSnapshot& snapshot, std::vector<uint8_t> text) {
    const SelectionFingerprint fingerprint =
        SelectionFingerprint::make({snapshot.pid, snapshot.focusedElement, snapshot.selectedRange}, text);
    // A gesture that changed no selection and lands on the same process, element, range and text
    // as the last proven copy is a repeat. Once a selection change was seen, the same fingerprint
    // is copied again.
    if (!episode->sawSelectionChange && lastPathACopy_ == fingerprint) {
        endEpisode(episode);  // copied already
        return;
    }
    const PasteboardTextProbe probe = parts_.probeFactory();
    // Taken before the write and handed to the check, which needs a count to compare with. If the
    // baseline is 12 and this reads 13, something else was copied during the gesture and that
    // content stays.
    const int64_t before = probe.pb->changeCount();
    if (before != episode->changeCountBaseline) {
        endEpisode(episode);  // the clipboard changed by other means during the gesture
        return;
    }
    if (parts_.secureInputActive() || !parts_.localControlActive()) {
        resetEpisode();
        return;
    }
    episode->latestPlainUTF8 = text;
    const auto previousText = plainTextOf(probe);
    const auto front = parts_.axReader->frontmostAppPID();
    // Asked again right before the write, because the settle read is asynchronous and the user may
    // have switched programs or the gate may have closed since.
    if (!front || *front != snapshot.pid || releaseTooOld(*episode) || !gateAllows()) {
        resetEpisode();
        return;
    }
    // The text read is the selection itself: it goes on the clipboard as it stands, without a
    // keystroke into the program (whose Copy key may mean something else there, as in a terminal).
    platform::PasteboardItem item;
    item.values.emplace_back(platform::PasteboardType::plainText, text);
    probe.pb->replaceContents(item);
    cancelVerify();
    // Looks every 10 ms for up to 320 ms, about 32 times. The weak pointer lets the controller be
    // destroyed while the checks are still scheduled.
    verifyTask_ = parts_.scheduler->scheduleRepeating(
        verifyPollMs, verifyDeadlineMs,
        [weak = weak_from_this(), episode, text = std::move(text), fingerprint, before, previousText] {
            if (auto self = weak.lock())
                self->verifySynthesizedCopy(episode, text, fingerprint, before, previousText);
        });
}

// One look at the clipboard. A plain return keeps the repeating task going, so a mismatch means
// "not yet" rather than failure; only a changed count, no concealed marker and identical bytes
// together confirm the copy.
void SelectToCopyController::verifySynthesizedCopy(const std::shared_ptr<SelectionEpisode>& episode,
                                                   const std::vector<uint8_t>& text,
                                                   const SelectionFingerprint& fingerprint, int64_t before,
                                                   const std::optional<std::vector<uint8_t>>& previousText) {
    if (!parts_.enabled() || episode->handled) {
        cancelVerify();
        return;
    }
    const PasteboardTextProbe probe = parts_.probeFactory();
    if (probe.pb->changeCount() == before || probe.hasConcealedMarker())
        return;
    if (plainTextOf(probe) != text)
        return;
    confirm(episode);
    // Only a copy seen on the clipboard makes the selection "copied already".
    lastPathACopy_ = fingerprint;
    flashIfNew(text, previousText);
}

// Used when the settle read gave no usable text. What the program will put on the clipboard is
// unknown beforehand, so the old content is saved first and the result is judged afterwards in
// verifyMenuCopy.
void SelectToCopyController::copyThroughMenu(const std::shared_ptr<SelectionEpisode>& episode,
                                             const SelectionAXSnapshot& snapshot) {
    const PasteboardTextProbe probe = parts_.probeFactory();
    if (probe.hasConcealedMarker()) {
        resetEpisode();  // a concealed item on the clipboard is never replaced
        return;
    }
    const int64_t before = probe.pb->changeCount();
    if (before != episode->changeCountBaseline) {
        endEpisode(episode);
        return;
    }
    auto previousText = plainTextOf(probe);
    // Must precede the press, which may replace the content at once; verifyMenuCopy restores from
    // this.
    auto saved = probe.snapshot();
    // On false the episode has already been reset, so there is nothing to watch for.
    if (!pressOrSynthesize(episode, snapshot.pid, before))
        return;
    cancelVerify();
    verifyTask_ = parts_.scheduler->scheduleRepeating(
        verifyPollMs, verifyDeadlineMs,
        [weak = weak_from_this(), episode, before, saved = std::move(saved), previousText = std::move(previousText)] {
            if (auto self = weak.lock())
                self->verifyMenuCopy(episode, before, saved, previousText);
        });
}

// An unknown frontmost program counts as "not in front". Called right before each press or
// keystroke, since an earlier answer may no longer hold.
bool SelectToCopyController::stillFrontAndInTime(const SelectionEpisode& episode, int32_t pid) const {
    const auto front = parts_.axReader->frontmostAppPID();
    return front && *front == pid && !releaseTooOld(episode) && gateAllows();
}

// Tries the menu first and the keystroke second. True means a copy was requested, not that it
// happened; false means the episode was reset.
bool SelectToCopyController::pressOrSynthesize(const std::shared_ptr<SelectionEpisode>& episode, int32_t pid,
                                               int64_t before) {
    if (!stillFrontAndInTime(*episode, pid)) {
        resetEpisode();
        return false;
    }
    // A press reported as done may still copy nothing, so a one-shot backstop looks again after 60
    // ms. That leaves about 260 of the 320 ms of checking for a keystroke's copy to appear.
    if (parts_.axReader->pressCopyMenu(pid)) {
        if (auto task = std::exchange(backstopTask_, nullptr))
            task->cancel();
        backstopTask_ = parts_.scheduler->schedule(fallbackBackstopMs, [weak = weak_from_this(), episode, before, pid] {
            if (auto self = weak.lock())
                self->backstop(episode, before, pid);
        });
        return true;
    }
    // synthesizeCopy takes no pid, so the intended program must still be in front when the key is
    // posted.
    if (!stillFrontAndInTime(*episode, pid) || !parts_.synthesizer) {
        resetEpisode();
        return false;
    }
    parts_.synthesizer->synthesizeCopy();
    return true;
}

// Posts the key only if the press left the change count where it was. With a count of 12 before
// the press, 13 now means something was copied, and a second copy request would be redundant.
void SelectToCopyController::backstop(const std::shared_ptr<SelectionEpisode>& episode, int64_t before,
                                      int32_t pid) {
    backstopTask_ = nullptr;
    if (pendingEpisode_ != episode || episode->handled || parts_.probeFactory().pb->changeCount() != before)
        return;
    if (!stillFrontAndInTime(*episode, pid) || !parts_.synthesizer) {
        resetEpisode();
        return;
    }
    parts_.synthesizer->synthesizeCopy();
}

// Accepts the first change of the count as the result of the copy, whatever its type, and then
// decides whether to keep it.
void SelectToCopyController::verifyMenuCopy(const std::shared_ptr<SelectionEpisode>& episode, int64_t before,
                                            const std::optional<PasteboardTextProbe::Snapshot>& saved,
                                            const std::optional<std::vector<uint8_t>>& previousText) {
    if (!parts_.enabled() || episode->handled) {
        cancelVerify();
        return;
    }
    const PasteboardTextProbe probe = parts_.probeFactory();
    if (probe.pb->changeCount() == before)
        return;
    const auto newText = plainTextOf(probe);
    const bool concealed = probe.hasConcealedMarker();
    const bool files = probe.hasFileURLType();
    // Files and concealed content outrank text: a clipboard holding both a file URL and the file's
    // name as text is restored, not announced. Content with no text, no files and no marker, such
    // as an image, stays without a notice.
    const bool plainText = !concealed && !files && newText && !newText->empty();
    confirm(episode);
    if (plainText)
        flashIfNew(newText, previousText);
    else if (files || concealed)
        probe.restore(saved);
}

}  // namespace ferrovel
