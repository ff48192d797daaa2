/*
 * Rewords the application's Mac-specific English texts for a Linux desktop at the moment they are
 * translated. translate() looks the source text up in a fixed table through here(), then asks the
 * language translator, if there is one, for the replacement or, failing that, for the original
 * text. Without a translation, the English replacement is returned. The program's code and QML can
 * thus keep one set of source texts, which serve as the keys of the table. The table is constant,
 * so lookups change no state.
 */
#include "FerrovelApp/Design/PlatformWords.h"

#include <cstring>

namespace ferrovel {
namespace {

// Stands in the third field of an entry whose replacement is null, where it records why the text
// has none. Such an entry changes nothing on screen: here() returns null for it exactly as for a
// text that isn't listed, so "Open System Settings" would still appear in its original words if
// something displayed it. Listing it shows that the text was considered and not forgotten. An
// entry with a replacement leaves this field out.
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
     "Drops at the top of the screen and copied files from paired computers. Off refuses them silently; "
     "you aren't asked. Dragging has its own switch below."},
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
     "A tab at the top of the screen says which computer handed the pointer over. Jumps only \u2014 "
     "crossing an edge already says it."},
    // The connection trouble notice.
    {"Allow Ferrovel in each Mac's Firewall (System Settings \u25b8 Network \u25b8 Firewall \u25b8 Options).",
     "Let Ferrovel through each computer's firewall (ufw, firewalld or nftables): mDNS on UDP 5353 and "
     "its connections."},
    // Wake & Sleep.
    {"Best effort; cannot wake from shutdown. Enable \u201cWake for network access\u201d in System "
     "Settings on the other Mac. Ethernet is most reliable; Wi-Fi requires supported hardware or a Sleep "
     "Proxy.",
     "Best effort; cannot wake from shutdown. Turn on Wake-on-LAN for the other computer's network card "
     "(in its firmware setup, and with ethtool -s <interface> wol g). Ethernet is most reliable; few Wi-Fi "
     "cards wake."},
    {"It may be shut down rather than asleep. Enable \u201cWake for network access\u201d in System "
     "Settings on the other Mac. Ethernet is most reliable.",
     "It may be shut down rather than suspended. Turn on Wake-on-LAN for the other computer's network "
     "card (in its firmware setup, and with ethtool -s <interface> wol g). Ethernet is most reliable."},
    {"Only a lock you make counts: Control-Command-Q, Lock Screen, Touch ID, or putting this Mac to "
     "sleep yourself (Apple menu \u25b8 Sleep, closing the lid). A screen saver, display sleep or idle "
     "sleep does not lock the others.",
     "Only a lock you make counts: the desktop's Lock Screen (or loginctl lock-session), or suspending "
     "this computer yourself (the desktop's Suspend, systemctl suspend, closing the lid). A screen saver, "
     "display sleep or idle suspend does not lock the others."},
    {"Only a sleep you choose counts: Apple menu \u25b8 Sleep or closing the lid while you are using the "
     "Mac. Waking is never synced; a sleeping Mac wakes the usual way.",
     "Only a suspend you choose counts: the desktop's Suspend (or systemctl suspend) or closing the lid "
     "while you are using the computer. Waking is never synced; a suspended computer wakes the usual "
     "way."},
    // The menu bar is the panel's status area, where the tray icon sits.
    {"Ferrovel lives in your menu bar. Click the keyboard icon to pair, connect, or quit.",
     "Ferrovel lives in the tray, in your panel's status area. Click its keyboard icon to pair, connect, "
     "or quit."},
    {"Open Menu-Bar App", "Open from the Tray"},
    {"You can pair a Mac any time from the menu-bar icon.",
     "You can pair a computer any time from the tray icon."},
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
     "Enter your password so an allowed computer can log in after the restart. The encrypted disk is "
     "unlocked with it once; it is not stored."},
    {"Leave it empty to restart without it; this Mac then stops at FileVault.",
     "Leave it empty to restart without it; this computer then stops at the disk's passphrase prompt."},
    {"Ready. Restart from the Apple menu now; FileVault unlocks by itself once.",
     "Ready. Restart from the desktop's menu now; the encrypted disk unlocks by itself once."},
    {"The background service did not answer. FileVault may already be set to unlock once at the next "
     "restart.",
     "The background service did not answer. The encrypted disk may already be set to unlock once at the "
     "next restart."},
    // The local machine is this computer and its peers are computers: nothing here can tell a peer's make.
    // Onboarding.
    {"One keyboard.\nEvery Mac.", "One keyboard.\nEvery computer."},
    {"Ferrovel shares a single keyboard and mouse across the Macs on your network. Move your pointer to a "
     "screen edge \u2014 it crosses to the next Mac.",
     "Ferrovel shares a single keyboard and mouse across the computers on your network. Move your pointer "
     "to a screen edge \u2014 it crosses to the next computer."},
    {"This Mac", "This computer"},
    {"Pair a Mac", "Pair a computer"},
    {"This Mac can't pair until the problem below is fixed. You can skip this step and pair later.",
     "This computer can't pair until the problem below is fixed. You can skip this step and pair later."},
    {"Open Ferrovel on your other Mac too. When it appears, pair it \u2014 then confirm the words match "
     "on both.",
     "Open Ferrovel on your other computer too. When it appears, pair it \u2014 then confirm the words "
     "match on both."},
    {"Move your pointer to the screen edge toward your other Mac to start sharing.",
     "Move your pointer to the screen edge toward your other computer to start sharing."},
    {"1 Mac paired", "1 computer paired"},
    {"%n Macs paired", "%n computers paired"},
    // Pairing, the panel and its notices.
    {"Confirm these words match on BOTH Macs:", "Confirm these words match on BOTH computers:"},
    {"Looking for Macs nearby\u2026", "Looking for computers nearby\u2026"},
    {"No Macs found.", "No computers found."},
    {"Can't look for Macs nearby. %1.", "Can't look for computers nearby. %1."},
    {"Unpair this Mac?", "Unpair this computer?"},
    {"No paired Macs yet.", "No paired computers yet."},
    {"wants to connect to this Mac", "wants to connect to this computer"},
    {"Confirm these words match on the other Mac:", "Confirm these words match on the other computer:"},
    {"This Mac \u00b7 %1", "This computer \u00b7 %1"},
    {"%1 is on %2 and this Mac is on %3. Different Wi\u2011Fi networks can slow pointer motion and file "
     "sharing \u2014 put both Macs on the same network when you can.",
     "%1 is on %2 and this computer is on %3. Different Wi\u2011Fi networks can slow pointer motion and "
     "file sharing \u2014 put both computers on the same network when you can."},
    {"%1 isn't answering this Mac", "%1 isn't answering this computer"},
    {"%1 wasn't added to your Macs", "%1 wasn't added to your computers"},
    {"This Mac keeps connecting to %1, but %1 never replies \u2014 it almost certainly doesn't have this "
     "Mac paired any more. Unpair %1 here and pair the two Macs again.",
     "This computer keeps connecting to %1, but %1 never replies \u2014 it almost certainly doesn't have "
     "this computer paired any more. Unpair %1 here and pair the two computers again."},
    {"%1 was introduced with a different security fingerprint than the one this Mac has. That happens "
     "after a reinstall \u2014 pair with %1 by hand to accept the new identity.",
     "%1 was introduced with a different security fingerprint than the one this computer has. That "
     "happens after a reinstall \u2014 pair with %1 by hand to accept the new identity."},
    {"%1 was introduced by a Mac that has already introduced as many new Macs as this Mac takes from it "
     "for now. If you use %1, pair with it by hand.",
     "%1 was introduced by a computer that has already introduced as many new computers as this computer "
     "takes from it for now. If you use %1, pair with it by hand."},
    {"Open Paired Macs", "Open Paired Computers"},
    // Why a pairing failed.
    {"the other Mac", "the other computer"},
    {"Couldn't pair with %1: this Mac can't reach it.", "Couldn't pair with %1: this computer can't reach it."},
    {"This Mac's Wi-Fi is off", "This computer's Wi-Fi is off"},
    {"Your other Macs can't reach this one until Wi-Fi is back on or an Ethernet cable is plugged in.",
     "Your other computers can't reach this one until Wi-Fi is back on or an Ethernet cable is plugged in."},
    {"This Mac has dropped off Wi-Fi", "This computer has dropped off Wi-Fi"},
    {"The problem is on this Mac, not the others. Ferrovel will reconnect by itself once Wi-Fi rejoins "
     "\u2014 if it doesn't come back, pick your network in the Wi-Fi menu.",
     "The problem is on this computer, not the others. Ferrovel will reconnect by itself once Wi-Fi "
     "rejoins \u2014 if it doesn't come back, pick your network in the desktop's network settings."},
    {"%1 isn't showing up on this network and didn't answer at its last address. It may be on a different "
     "Wi-Fi or router, or switched off. Put both Macs on the same network and it will connect by itself.",
     "%1 isn't showing up on this network and didn't answer at its last address. It may be on a different "
     "Wi-Fi or router, or switched off. Put both computers on the same network and it will connect by "
     "itself."},
    {"Found over direct Wi-Fi, but not reachable on your network \u2014 Ferrovel can see it without being "
     "able to connect. Put both Macs on the same Wi-Fi (a second router or a guest network puts them on "
     "different ones).",
     "Found over direct Wi-Fi, but not reachable on your network \u2014 Ferrovel can see it without being "
     "able to connect. Put both computers on the same Wi-Fi (a second router or a guest network puts "
     "them on different ones)."},
    {"%1 is online but there's no live session. Check these \u2014 if none apply, the other Mac may have "
     "turned the connection off (press its \u27f3 to reconnect):",
     "%1 is online but there's no live session. Check these \u2014 if none apply, the other computer may "
     "have turned the connection off (press its \u27f3 to reconnect):"},
    {"Put both Macs on the same Wi-Fi / network.", "Put both computers on the same Wi-Fi / network."},
    {"The pointer can't reach another Mac from here", "The pointer can't reach another computer from here"},
    {"The shared layout has this Mac's screens sitting apart from every other Mac's, so there is no edge "
     "for the pointer to cross.",
     "The shared layout has this computer's screens sitting apart from every other computer's, so there "
     "is no edge for the pointer to cross."},
    {"%@ can't be reached from this Mac. The shared layout has left the desk in separate pieces \u2014 "
     "drag them together in Arrange displays.",
     "%@ can't be reached from this computer. The shared layout has left the desk in separate pieces "
     "\u2014 drag them together in Arrange displays."},
    {"No other Macs connected yet.", "No other computers connected yet."},
    {"Pointer locked to this Mac", "Pointer locked to this computer"},
    {"Lock Pointer to This Mac (%1)", "Lock Pointer to This Computer (%1)"},
    {"Lock Pointer to This Mac", "Lock Pointer to This Computer"},
    // The tray icon's accessible name, after the program's.
    {", pointer locked to this Mac", ", pointer locked to this computer"},
    {"Search Macs\u2026", "Search computers\u2026"},
    {"Jump to a Mac", "Jump to a computer"},
    {"No Macs found", "No computers found"},
    {"No paired Macs", "No paired computers"},
    // Dragging and its notification.
    {"Drag Between Macs", "Drag Between Computers"},
    {"The other Mac stopped answering.", "The other computer stopped answering."},
    {"Control of the other Mac ended mid-drag.", "Control of the other computer ended mid-drag."},
    {"The other Mac is running an older Ferrovel.", "The other computer is running an older Ferrovel."},
    // The crash prompt, quitting and the identity.
    {"No report address is set: the report stays on this Mac.",
     "No report address is set: the report stays on this computer."},
    {"%1 is controlling this Mac. Quitting will end the session.",
     "%1 is controlling this computer. Quitting will end the session."},
    {"Another Mac is controlling this one. Quitting will end the session.",
     "Another computer is controlling this one. Quitting will end the session."},
    {". The key file %1 is damaged and was kept as it is. To make a new identity, move that file "
     "elsewhere and start Ferrovel again; the Macs paired with this one must then pair with it again.",
     ". The key file %1 is damaged and was kept as it is. To make a new identity, move that file "
     "elsewhere and start Ferrovel again; the computers paired with this one must then pair with it "
     "again."},
    // The Settings window's panes: the Macs pane is Computers, and Wake & Sleep suspends as logind does.
    {"Macs", "Computers"},
    {"Wake & Sleep", "Wake & Suspend"},
    // General.
    {"This Mac: %1", "This computer: %1"},
    {"The name nearby Macs see before pairing. Leave empty to show a random label.",
     "The name nearby computers see before pairing. Leave empty to show a random label."},
    {"Show Mac name next to icon", "Show computer name next to icon"},
    {"Show which Mac you're sharing with while one controls the other.",
     "Show which computer you're sharing with while one controls the other."},
    {"One keyboard and mouse, across every Mac.", "One keyboard and mouse, across every computer."},
    // Computers (the arrangement): the desktop's display settings place a computer's own screens.
    {"Pair a Mac to arrange it here.", "Pair a computer to arrange it here."},
    {"Your other Macs aren't reachable right now \u2014 they'll appear here when they're online.",
     "Your other computers aren't reachable right now \u2014 they'll appear here when they're online."},
    {"That spot overlaps another screen, so the layout was left as it was. Some screens are hidden until "
     "the Mac they belong to describes them \u2014 try again in a moment, or drop it somewhere clear.",
     "That spot overlaps another screen, so the layout was left as it was. Some screens are hidden until "
     "the computer they belong to describes them \u2014 try again in a moment, or drop it somewhere "
     "clear."},
    {"Drag a screen to place its Mac on the shared layout \u2014 a Mac's own screens move together, "
     "arranged the way its Displays settings have them. Adjacent edges you can cross stay unmarked; a "
     "red edge means the pointer cannot cross there.",
     "Drag a screen to place its computer on the shared layout \u2014 a computer's own screens move "
     "together, arranged the way its desktop's display settings have them. Adjacent edges you can cross "
     "stay unmarked; a red edge means the pointer cannot cross there."},
    {"Ferrovel moved this Mac as close as it could, and there is still no edge to cross. Drag the screens "
     "together in Arrange displays.",
     "Ferrovel moved this computer as close as it could, and there is still no edge to cross. Drag the "
     "screens together in Arrange displays."},
    {"There is no other Mac to move next to yet \u2014 wait for one to come online, or pair one.",
     "There is no other computer to move next to yet \u2014 wait for one to come online, or pair one."},
    {"That would have put this Mac on top of another screen, so the layout was left as it was.",
     "That would have put this computer on top of another screen, so the layout was left as it was."},
    // Sharing and Quick Share.
    {"Copy on one Mac, paste on another.", "Copy on one computer, paste on another."},
    {"Drag a file onto the other Mac's screen to copy it over.",
     "Drag a file onto the other computer's screen to copy it over."},
    {"Share folders from this Mac", "Share folders from this computer"},
    {"Paired Macs can see the folders listed below. Turning this off shares nothing from this Mac; "
     "folders shared by other Macs still appear in Ferrovel Drive.",
     "Paired computers can see the folders listed below. Turning this off shares nothing from this "
     "computer; folders shared by other computers still appear in Ferrovel Drive."},
    {"From this Mac", "From this computer"},
    {"Folders shared with paired Macs. Each folder is read-only until you allow writing.",
     "Folders shared with paired computers. Each folder is read-only until you allow writing."},
    {"Not reaching other Macs \u2014 turn on \u201cShare folders from this Mac\u201d in Settings \u25b8 "
     "Sharing.",
     "Not reaching other computers \u2014 turn on \u201cShare folders from this computer\u201d in "
     "Settings \u25b8 Sharing."},
    {"No remote Macs sharing folders", "No other computers sharing folders"},
    {"\u201c%1\u201d stops being shared and paired Macs lose access to it right away. The folder itself "
     "is not touched.",
     "\u201c%1\u201d stops being shared and paired computers lose access to it right away. The folder "
     "itself is not touched."},
    {"Another Ferrovel instance is using Ferrovel Drive on this Mac.",
     "Another Ferrovel instance is using Ferrovel Drive on this computer."},
    // Network and Privacy & Security.
    {"Connected Macs", "Connected computers"},
    {"No Mac connected.", "No computer connected."},
    {"Keystrokes stop going to the other Mac while a prompt holds the keyboard. A prompt that doesn't "
     "hold it can't be told apart.",
     "Keystrokes stop going to the other computer while a prompt holds the keyboard. A prompt that "
     "doesn't hold it can't be told apart."},
    // Control & Edges: the built-in pointing device is a touchpad.
    {"Instantly brings control back to this Mac. Works from any Mac.",
     "Instantly brings control back to this computer. Works from any computer."},
    {"Opens the Jump to\u2026 switcher from any Mac.", "Opens the Jump to\u2026 switcher from any computer."},
    {"Keeps the pointer on the Mac it is on. Press again to unlock.",
     "Keeps the pointer on the computer it is on. Press again to unlock."},
    {"Use the whole edge when it leads to another Mac. The pointer enters at the nearest shared point.",
     "Use the whole edge when it leads to another computer. The pointer enters at the nearest shared "
     "point."},
    {"The far Mac's edge glows as your pointer approaches.",
     "The far computer's edge glows as your pointer approaches."},
    {"Name the Mac you came from", "Name the computer you came from"},
    {"Match the cursor feel to your device. Auto follows the trackpad; pick Mouse if you mostly use a "
     "mouse.",
     "Match the cursor feel to your device. Auto follows the touchpad; pick Mouse if you mostly use a "
     "mouse."},
    {"Trackpad", "Touchpad"},
    {"Trackpad sensitivity", "Touchpad sensitivity"},
    {"How fast the cursor moves from the trackpad. Lower it if it feels too fast. %1%.",
     "How fast the cursor moves from the touchpad. Lower it if it feels too fast. %1%."},
    {"How far the remote Mac scrolls. Applies on the Mac being controlled. %1%.",
     "How far the remote computer scrolls. Applies on the computer being controlled. %1%."},
    // Wake & Sleep: a sleep the system makes is logind's suspend; the display still sleeps.
    {"Wake paired Macs from sleep", "Wake paired computers from suspend"},
    {"Sends a network signal to wake a paired Mac before connecting to it.",
     "Sends a network signal to wake a paired computer before connecting to it."},
    {"Wakes a paired Mac when this one wakes, when it drops off while you're working, and when you come "
     "back to your desk.",
     "Wakes a paired computer when this one wakes, when it drops off while you're working, and when you "
     "come back to your desk."},
    {"Mesh Sleep Sync", "Mesh Suspend Sync"},
    {"Any Mac in use keeps the others awake. When all are idle past the threshold, each Mac may sleep on "
     "its own. Idle sleep never sleeps another Mac; only Sleep Sync below does, and only on a Mac that "
     "allows it.",
     "Any computer in use keeps the others awake. When all are idle past the threshold, each computer may "
     "suspend on its own. Idle suspend never suspends another computer; only Suspend Sync below does, "
     "and only on a computer that allows it."},
    {"Keep paired Macs awake together", "Keep paired computers awake together"},
    {"While any paired Mac is in use, the others stay awake too.",
     "While any paired computer is in use, the others stay awake too."},
    {"How long every Mac must be idle before each may sleep on its own.",
     "How long every computer must be idle before each may suspend on its own."},
    {"Dim this Mac's display while it is kept awake for the mesh",
     "Dim this computer's display while it is kept awake for the mesh"},
    {"Only while no one is using this Mac and no peer is controlling it. Brightness is restored "
     "automatically. Displays that don't support brightness control are unaffected.",
     "Only while no one is using this computer and no peer is controlling it. Brightness is restored "
     "automatically. Displays that don't support brightness control are unaffected."},
    {"Let this Mac sleep now", "Let this computer suspend now"},
    {"Lock the other Macs when this one locks", "Lock the other computers when this one locks"},
    {"Locking this Mac yourself locks every connected Mac that lets it. Nothing is ever unlocked remotely.",
     "Locking this computer yourself locks every connected computer that lets it. Nothing is ever "
     "unlocked remotely."},
    {"Let my other Macs lock this one", "Let my other computers lock this one"},
    {"When one of your other Macs is locked on purpose, this Mac locks too. Only this Mac decides this; "
     "it never changes because another Mac did.",
     "When one of your other computers is locked on purpose, this computer locks too. Only this computer "
     "decides this; it never changes because another computer did."},
    {"This Mac can\u2019t be locked remotely", "This computer can\u2019t be locked remotely"},
    {"Sleep Sync", "Suspend Sync"},
    {"Put my other Macs to sleep when this one sleeps", "Suspend my other computers when this one suspends"},
    {"Putting this Mac to sleep yourself sleeps every connected Mac that lets it. Idle sleep never does.",
     "Suspending this computer yourself suspends every connected computer that lets it. Idle suspend "
     "never does."},
    {"Let my other Macs put this one to sleep", "Let my other computers suspend this one"},
    {"When another of your Macs is put to sleep on purpose, this Mac sleeps too. It stays awake if you "
     "were using it to control that Mac. Only this Mac decides this.",
     "When another of your computers is suspended on purpose, this computer suspends too. It stays awake "
     "if you were using it to control that computer. Only this computer decides this."},
    // The permissions step and the Privacy & Security pane: nothing is granted here, only checked.
    {"Permissions", "This desktop"},
    {"Set up permissions", "What this desktop gives Ferrovel"},
    {"Three permissions power input sharing. Location is optional and only shows Wi-Fi names.",
     "Nothing is granted here, only checked: the X server's input extensions and the mDNS daemon power "
     "input sharing. The Wi-Fi name is optional."},
    {"Granted", "Ready"},
    // Lock & Login: the greeter is the login screen, and its X server lets the helper type there.
    {"Unlock from another Mac", "Unlock from another computer"},
    {"All paired Macs are allowed.", "All paired computers are allowed."},
    {"Moving this Mac\u2019s own mouse takes control back.",
     "Moving this computer\u2019s own mouse takes control back."},
    {"Log in from another Mac", "Log in from another computer"},
    {"Accessibility", "Input at the login screen"},
    {"Lets the helper move the pointer and type.",
     "The login screen's X server lets the helper move the pointer and type (XTEST)."},
    {"Needs Accessibility", "Needs input at the login screen"},
    {"No Mac synced to the helper yet", "No computer synced to the helper yet"},
    {"Right-click and scrolling don\u2019t work at the login window.",
     "Right-click and scrolling don\u2019t work at the login screen."},
    {"Last at the login window", "Last at the login screen"},
    {"Allowed Macs", "Allowed computers"},
    {"Only these Macs can connect at the login window.",
     "Only these computers can connect at the login screen."},
    {"Restart this Mac?", "Restart this computer?"},
    {"An allowed Mac can log in after the restart.", "An allowed computer can log in after the restart."},
};

}  // namespace

// The language translator is taken as a source to consult and is not given a parent here, so its
// ownership stays with the caller. It may be null: the table's replacements then still apply and
// appear in English. It should not be needed as a separate lookup for the reworded texts, because
// translate() passes them on to it itself.
PlatformWords::PlatformWords(const QTranslator* language, QObject* parent)
    : QTranslator(parent), language_(language) {}

// Gives a read-only view of the whole table, including the entries with a null replacement, so a
// reader must check that field before using it as a string. The array has static storage and the
// span stays valid for the life of the program. Its length comes from the array, so a new entry
// shows up here with no count to update. This is also the way to tell a text listed without a
// replacement from one that isn't listed, which here() cannot do.
std::span<const PlatformWords::Entry> PlatformWords::table() {
    return entries;
}

const char* PlatformWords::here(const char* mac) {
    // strcmp() has undefined behaviour on a null pointer, so a null text is turned away before the
    // search.
    if (!mac)
        return nullptr;
    // The first match ends the search, so if a key were listed twice the later entry would have no
    // effect. Order matters in no other way, and entries can be grouped by subject. The scan is
    // linear and runs for each text translated, but strcmp() stops at the first differing byte,
    // which keeps the misses short. A match returns its replacement even when that is null,
    // without looking further.
    for (const Entry& entry : entries)
        if (std::strcmp(entry.mac, mac) == 0)
            return entry.here;
    // Reached when no key matches. To translate() this means the same as a listed entry without a
    // replacement: keep the original text.
    return nullptr;
}

// Qt calls this for each text it translates once the object is installed. For "Pair a Mac" the
// table gives "Pair a computer"; the language translator is asked for that, and if it has nothing
// the English "Pair a computer" is returned. The table looks at neither the context nor the
// disambiguation, so an entry applies wherever its text occurs. That matters most for short keys
// such as "Permissions", "Granted" or "Macs": a new use of the same word in another view is
// reworded as well.
QString PlatformWords::translate(const char* context, const char* sourceText, const char* disambiguation,
                                 int n) const {
    // Kept apart from the text passed on, because the last line has to know whether the table
    // supplied a replacement. Placeholders must survive the rewording, since they are filled in
    // after this method returns: "Reveal %1 in Finder" becomes "Reveal %1 in the file manager",
    // and localized() then puts the name in place of %1. A replacement that lost its %1 would lose
    // the name too.
    const char* replaced = here(sourceText);
    // From here on the replacement takes the place of the source text, also as the key for the
    // language lookup. A language's string table must therefore hold "This computer", under the
    // same context as the original, for that text to be translated; a translation stored under
    // "This Mac" is not consulted. Texts without a replacement are still looked up by their
    // original words.
    const char* text = replaced ? replaced : sourceText;
    // Without a language the table's English is the final wording, so the lookup is skipped and
    // not treated as a failure.
    if (language_) {
        // The count goes along so that the language can pick its plural form. The %n itself stays
        // in the string here, and QCoreApplication::translate() fills it in afterwards: with a
        // count of 3 and no translation, "%n Macs paired" leaves this method as "%n computers
        // paired" and reaches the screen as "3 computers paired". An empty result means that the
        // language doesn't know the text, and the English replacement is used so that the Mac
        // wording doesn't return.
        QString translated = language_->translate(context, text, disambiguation, n);
        if (!translated.isEmpty())
            return translated;
    }
    // An empty result lets Qt fall back to the source text itself.
    return replaced ? QString::fromUtf8(replaced) : QString();
}

}  // namespace ferrovel
