#include "FerrovelApp/Design/PlatformWords.h"

#include <cstring>

namespace ferrovel {
namespace {

constexpr const char* noSettingsPage =
    "no permission page exists here and nothing opens System Settings links, so the button is hidden";

// Finder is the file manager; System Settings pages become what to do here; FileVault is the
// disk's encryption (LUKS) and Login Items the helper's systemd units; the Apple menu's Sleep and
// the lock shortcuts are the desktop's own, which logind reports; the notch is the top of the screen;
// the menu bar is the tray.
constexpr PlatformWords::Entry entries[] = {
    // The Sharing pane and Quick Share.
    {"Notch drops and copied files from paired Macs. Off refuses them silently; you aren't asked. "
     "Dragging has its own switch below.",
     "Drops at the top of the screen and copied files from paired Macs. Off refuses them silently; you "
     "aren't asked. Dragging has its own switch below."},
    {"Reveal received items in Finder", "Reveal received items in the file manager"},
    {"Show notch drop zone", "Show the drop zone at the top of the screen"},
    {"Select completed notch drops in the receive folder.",
     "Select completed drops at the top of the screen in the receive folder."},
    {"Present shared folders at the mount point in Finder.",
     "Present shared folders at the mount point in the file manager."},
    {"Reveal in Finder", "Reveal in File Manager"},
    {"Reveal %1 in Finder", "Reveal %1 in the file manager"},
    {"Open Ferrovel Drive in Finder", "Open Ferrovel Drive in the file manager"},
    {"Open in Finder", "Open in File Manager"},
    {"Shared folders won't appear in Finder until the drive remounts.",
     "Shared folders won't appear in the file manager until the drive remounts."},
    {"Ferrovel Drive is not mounted. Drops into other apps fall back to Finder.",
     "Ferrovel Drive is not mounted. Drops into other apps fall back to the file manager."},
    {"Ferrovel can't read \u201c%1\u201d. Turn on folder access for Ferrovel in System Settings \u2192 "
     "Privacy & Security \u2192 Files and Folders.",
     "Ferrovel can't read \u201c%1\u201d. Your user needs permission to read that folder and open its "
     "subfolders (ls -ld shows who may); have its owner grant it, then try again."},
    {"macOS may ask for access again after restart. Share \u201c%1\u201d read-only?",
     "\u201c%1\u201d holds personal files. Share it read-only?"},
    {"Open System Settings", nullptr, noSettingsPage},
    {"Ferrovel needs %1. Turn them back on in System Settings, under Privacy & Security.", nullptr,
     "no permission is asked for here, so the banner never shows"},
    // The Network pane: the primary path is the local network, not necessarily Wi-Fi.
    {"Wi-Fi only", "Local network"},
    // Dragging.
    {"Couldn't take the dragged items from Finder.",
     "Couldn't take the dragged items from the file manager."},
    // General: what a crash report holds.
    {"Never includes keystrokes, mouse activity, clipboard, or file contents \u2014 only the crash, a "
     "redacted log excerpt, your Mac model, and macOS version.",
     "Never includes keystrokes, mouse activity, clipboard, or file contents \u2014 only the crash, a "
     "redacted log excerpt, your computer's model, and the name and version of its Linux distribution."},
    // Control & Edges.
    {"A tab by the notch says which Mac handed the pointer over. Jumps only \u2014 crossing an edge "
     "already says it.",
     "A tab at the top of the screen says which Mac handed the pointer over. Jumps only \u2014 crossing "
     "an edge already says it."},
    // The connection trouble notice.
    {"Allow Ferrovel in each Mac's Firewall (System Settings \u25b8 Network \u25b8 Firewall \u25b8 Options).",
     "Let Ferrovel through each Mac's firewall (ufw, firewalld or nftables): mDNS on UDP 5353 and its "
     "connections."},
    // Wake & Sleep.
    {"Best effort; cannot wake from shutdown. Enable \u201cWake for network access\u201d in System "
     "Settings on the other Mac. Ethernet is most reliable; Wi-Fi requires supported hardware or a Sleep "
     "Proxy.",
     "Best effort; cannot wake from shutdown. Turn on Wake-on-LAN for the other Mac's network card (in "
     "its firmware setup, and with ethtool -s <interface> wol g). Ethernet is most reliable; few Wi-Fi "
     "cards wake."},
    {"It may be shut down rather than asleep. Enable \u201cWake for network access\u201d in System "
     "Settings on the other Mac. Ethernet is most reliable.",
     "It may be shut down rather than asleep. Turn on Wake-on-LAN for the other Mac's network card (in "
     "its firmware setup, and with ethtool -s <interface> wol g). Ethernet is most reliable."},
    {"Only a lock you make counts: Control-Command-Q, Lock Screen, Touch ID, or putting this Mac to "
     "sleep yourself (Apple menu \u25b8 Sleep, closing the lid). A screen saver, display sleep or idle "
     "sleep does not lock the others.",
     "Only a lock you make counts: the desktop's Lock Screen (or loginctl lock-session), or putting this "
     "Mac to sleep yourself (the desktop's Suspend, systemctl suspend, closing the lid). A screen saver, "
     "display sleep or idle sleep does not lock the others."},
    {"Only a sleep you choose counts: Apple menu \u25b8 Sleep or closing the lid while you are using the "
     "Mac. Waking is never synced; a sleeping Mac wakes the usual way.",
     "Only a sleep you choose counts: the desktop's Suspend (or systemctl suspend) or closing the lid "
     "while you are using the Mac. Waking is never synced; a sleeping Mac wakes the usual way."},
    // The menu bar is the panel's status area, where the tray icon sits.
    {"Ferrovel lives in your menu bar. Click the keyboard icon to pair, connect, or quit.",
     "Ferrovel lives in the tray, in your panel's status area. Click its keyboard icon to pair, connect, "
     "or quit."},
    {"Open Menu-Bar App", "Open from the Tray"},
    {"You can pair a Mac any time from the menu-bar icon.", "You can pair a Mac any time from the tray icon."},
    {"Menu Bar", "Tray"},
    {"Show menu bar icon", "Show tray icon"},
    {"Hide or show Ferrovel in the menu bar.", "Hide or show Ferrovel in the panel's status area."},
    // Lock & Login.
    {"Login Items", "systemd units"},
    // The units may wait for polkit's approval or have failed to turn on; the status covers both.
    {"Needs Login Items approval", "Needs its systemd units turned on"},
    {"Open Login Items\u2026", "Waiting for Approval\u2026"},
    {"Updates by itself.", "Installed by sudo scripts/install-prelogin."},
    {"FileVault", "Disk encryption"},
    {"Unlocks FileVault once. Your password is never stored.",
     "Unlocks the encrypted disk once. Your password is never stored."},
    {"Enter your password so an allowed Mac can log in after the restart. FileVault uses it once; it is "
     "not stored.",
     "Enter your password so an allowed Mac can log in after the restart. The encrypted disk is unlocked "
     "with it once; it is not stored."},
    {"Leave it empty to restart without it; this Mac then stops at FileVault.",
     "Leave it empty to restart without it; this Mac then stops at the disk's passphrase prompt."},
    {"Ready. Restart from the Apple menu now; FileVault unlocks by itself once.",
     "Ready. Restart from the desktop's menu now; the encrypted disk unlocks by itself once."},
    {"The background service did not answer. FileVault may already be set to unlock once at the next "
     "restart.",
     "The background service did not answer. The encrypted disk may already be set to unlock once at the "
     "next restart."},
};

}  // namespace

PlatformWords::PlatformWords(const QTranslator* language, QObject* parent)
    : QTranslator(parent), language_(language) {}

std::span<const PlatformWords::Entry> PlatformWords::table() {
    return entries;
}

const char* PlatformWords::here(const char* mac) {
    if (!mac)
        return nullptr;
    for (const Entry& entry : entries)
        if (std::strcmp(entry.mac, mac) == 0)
            return entry.here;
    return nullptr;
}

QString PlatformWords::translate(const char* context, const char* sourceText, const char* disambiguation,
                                 int n) const {
    const char* replaced = here(sourceText);
    const char* text = replaced ? replaced : sourceText;
    if (language_) {
        QString translated = language_->translate(context, text, disambiguation, n);
        if (!translated.isEmpty())
            return translated;
    }
    // An empty result lets Qt fall back to the source text itself.
    return replaced ? QString::fromUtf8(replaced) : QString();
}

}  // namespace ferrovel
