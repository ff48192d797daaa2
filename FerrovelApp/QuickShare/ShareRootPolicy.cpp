/*
 * Decides whether a folder may be shared by comparing plain text: the folder and the places it
 * must avoid are first brought to one normalised form, then the rules run in a fixed order and the
 * first match gives the reason. The small helpers compare whole path components, so a folder that
 * merely begins with the same letters as a protected one is not caught. The settings-based denial
 * takes a fresh snapshot of the places and hands it to the other overload, which holds the rules.
 * Nothing is kept between calls.
 */
#include "FerrovelApp/QuickShare/ShareRootPolicy.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {
namespace {

using Reason = ShareRootPolicy::Reason;

// The folders whose trees are the system's: the nine of the Mac layout, then this system's own.
constexpr std::array<std::string_view, 17> systemFolders = {
    "/System", "/Library", "/private", "/etc", "/var",  "/tmp", "/bin", "/sbin", "/usr",
    "/proc",   "/sys",     "/dev",     "/run", "/boot", "/srv", "/opt", "/snap",
};
// Per-user scratch folders below the system folders that may still be shared.
constexpr std::array<std::string_view, 2> scratchExceptions = {"/var/folders/", "/private/var/folders/"};
// The folders that hold every user's home folder.
constexpr std::array<std::string_view, 2> homesRoots = {"/Users", "/home"};

// Safe for a text shorter than the prefix: substr clamps its length, and the shorter piece then
// compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// P equals X or lies inside it.
bool isUnder(std::string_view path, std::string_view folder) {
    // An empty folder is a prefix of everything, and the slash test below would then look at the
    // path's own leading '/', so every absolute path would match.
    if (folder.empty())
        return false;
    // The character after the prefix must be a slash: "/Library/Fonts" lies under "/Library",
    // while "/LibraryOld" has 'O' there and does not.
    return path == folder ||
           (startsWith(path, folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// The rest of `path` after `prefix` is exactly `components` non-empty components.
bool isComponentsBelow(std::string_view path, std::string_view prefix, int components) {
    // The prefix carries its trailing slash, so what remains starts at a component's first letter.
    if (!startsWith(path, prefix))
        return false;
    std::string_view rest = path.substr(prefix.size());
    for (int i = 0; i < components; ++i) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty())
            return false;
        // The last wanted component must also end the path. With "/media/" and 2,
        // "/media/ann/disk" leaves "ann", then "disk" with no slash after it, and matches;
        // "/media/ann/disk/photos" still has a slash after "disk" and does not.
        if (i + 1 == components)
            return slash == std::string_view::npos;
        if (slash == std::string_view::npos)
            return false;
        rest = rest.substr(slash + 1);
    }
    return false;
}

// The folder names a hidden folder directly inside the home folder.
bool isHiddenAtHome(std::string text, const std::string& home) {
    // Trailing slashes go first, or the last component would come out empty and its leading dot
    // would be missed.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos)
        return false;
    // For an entry directly in the root the text before the slash is empty, so the parent is
    // written out as "/".
    const std::string parent = slash == 0 ? std::string("/") : text.substr(0, slash);
    const std::string last = text.substr(slash + 1);
    return !last.empty() && last.front() == '.' && parent == home;
}

// Matches only the top of a volume; folders deeper inside one pass this test. The number is how
// many names follow the prefix, two where a further folder level stands before the volume's own
// name.
bool isVolumeRoot(std::string_view path) {
    return isComponentsBelow(path, "/Volumes/", 1) || isComponentsBelow(path, "/media/", 2) ||
           isComponentsBelow(path, "/run/media/", 2) || isComponentsBelow(path, "/mnt/", 1);
}

}  // namespace

// Works on the text alone, so the folder need not exist. "/a/./b/../c/" becomes "/a/c/" and then
// "/a/c"; the root keeps its single slash because the trimming stops at one character.
std::string ShareRootPolicy::normalized(const std::filesystem::path& path) {
    std::filesystem::path absolute = path;
    if (!absolute.is_absolute()) {
        std::error_code error;
        absolute = std::filesystem::absolute(path, error);
        // When the working folder cannot be used, the relative path is taken from the root, so the
        // result is absolute either way.
        if (error)
            absolute = std::filesystem::path("/") / path;
    }
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

ShareRootPolicy::Places ShareRootPolicy::currentPlaces(const platform::DefaultsStore& defaults) {
    Places places;
    try {
        places.home = normalized(platform::homeFolder());
    } catch (const platform::PrivateFolderError&) {
        // Left empty rather than failing the whole snapshot; the rules about the home folder test
        // for this and are skipped.
        places.home.clear();
    }
    places.transferDestination = normalized(FerrovelSettings::transferDestinationPath(defaults));
    places.mountPoint = normalized(FerrovelSettings::quickShareMountPoint(defaults));
    try {
        places.clipboardScratch = normalized(platform::PrivateFolder::temporaryRoot().path() /
                                             ClipboardBridge::sendStagingFolderName);
    } catch (const platform::PrivateFolderError&) {
        // No usable temporary root: the clipboard stages nothing anywhere.
        places.clipboardScratch.reset();
    }
    return places;
}

std::optional<ShareRootPolicy::Denial> ShareRootPolicy::denial(const std::filesystem::path& folder,
                                                               const platform::DefaultsStore& defaults) {
    return denial(folder, currentPlaces(defaults));
}

std::optional<ShareRootPolicy::Denial> ShareRootPolicy::denial(const std::filesystem::path& folder,
                                                               const Places& places) {
    const std::string path = normalized(folder);
    const auto refuse = [&](Reason reason) { return Denial{path, reason}; };
    const std::string& home = places.home;

    // Only the exact folder is refused here; ordinary folders inside the home go on to the later
    // rules.
    if (path == "/" || (!home.empty() && path == home))
        return refuse(Reason::homeOrUsersRoot);
    for (const std::string_view homes : homesRoots)
        if (path == homes)
            return refuse(Reason::homeOrUsersRoot);
    if (isUnder(path, places.transferDestination))
        return refuse(Reason::transferDestination);
    if (isUnder(path, places.mountPoint))
        return refuse(Reason::mountPoint);
    // Comes before the system folders, because the scratch exception there would let through a
    // staging folder that lies below "/var/folders/".
    if (places.clipboardScratch && isUnder(path, *places.clipboardScratch))
        return refuse(Reason::clipboardScratch);
    if (!home.empty() && isUnder(path, normalized(home + "/Library")))
        return refuse(Reason::library);
    for (const std::string_view system : systemFolders) {
        if (!isUnder(path, system))
            continue;
        // The exceptions end in a slash, so "/var/folders/ab" is let through while "/var/folders"
        // itself stays refused.
        const bool scratch = std::any_of(scratchExceptions.begin(), scratchExceptions.end(),
                                         [&](std::string_view prefix) { return startsWith(path, prefix); });
        if (!scratch)
            return refuse(Reason::systemPath);
        // No listed system folder lies inside another, so one match settles this rule; an excepted
        // path still has to pass the rules below.
        break;
    }
    // Both the folder as given and as normalised: "~/x/../.config" is the hidden folder too.
    if (!home.empty() && (isHiddenAtHome(folder.string(), home) || isHiddenAtHome(path, home)))
        return refuse(Reason::dotDirectoryAtHome);
    if (isVolumeRoot(path))
        return refuse(Reason::volumeRoot);
    return std::nullopt;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new reason without a label. The final return covers values outside the enum.
std::string_view ShareRootPolicy::traceLabel(Reason reason) {
    switch (reason) {
        case Reason::homeOrUsersRoot:
            return "homeOrUsersRoot";
        case Reason::transferDestination:
            return "transferDestination";
        case Reason::mountPoint:
            return "mountPoint";
        case Reason::clipboardScratch:
            return "clipboardScratch";
        case Reason::library:
            return "library";
        case Reason::systemPath:
            return "systemPath";
        case Reason::dotDirectoryAtHome:
            return "dotDirectoryAtHome";
        case Reason::volumeRoot:
            return "volumeRoot";
    }
    return "unknown";
}

}  // namespace ferrovel
