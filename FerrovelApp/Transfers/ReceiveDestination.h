#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/FileCalls.h"

// The receive folder: where files sent from other Macs are saved. Stateless; blocks on the file
// system on the caller's thread.
namespace ferrovel::ReceiveDestination {

// The folder of the transfer destination setting (home + "/Ferrovel" when it is absent or empty),
// created with any missing parents; a folder made here is private to this user (0700), since what
// lands there is nobody else's to read. Throws std::filesystem::filesystem_error, unchanged, when it cannot
// be created (a file in the way, access refused); never substitutes another folder.
std::filesystem::path resolvedFolder(const platform::DefaultsStore& defaults);

// Whether a folder lies where the desktop guards access: its path, with "." and ".." resolved,
// begins (as plain text, case counted) with home + "/Downloads", "/Desktop" or "/Documents".
bool isTCCProtected(const std::filesystem::path& folder, const std::filesystem::path& home);
// The same under this user's home folder.
bool isTCCProtected(const std::filesystem::path& folder);
// The desktop's settings page where a program is given access to folders: none, since this desktop
// guards no folders per program, so no settings link is offered.
std::optional<std::string> filesAndFoldersSettingsURL();
// Whether a file can be made in the folder: creates an empty ".ferrovel_probe_<UUID>" there and
// removes it again (a failed removal is ignored). Never throws; any error answers false.
bool probeWritable(const std::filesystem::path& folder);
// Whether a folder can be read: it exists, is a directory (a link to one counts) and its entries can
// be listed. Never throws; any error answers false. This system has no security-scoped access to
// start or end around the check.
bool probeReadable(const std::filesystem::path& folder, platform::FileCalls& files);

}  // namespace ferrovel::ReceiveDestination
