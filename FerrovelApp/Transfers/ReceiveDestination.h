#pragma once
#include <filesystem>

#include "platform/Foundation/Defaults.h"

// The receive folder: where files sent from other Macs are saved. Stateless; blocks on the file
// system on the caller's thread.
namespace ferrovel::ReceiveDestination {

// The folder of the transfer destination setting (home + "/Ferrovel" when it is absent or empty),
// created with any missing parents; a folder made here is private to this user (0700), as the bulk
// receiver requires of its root. Throws std::filesystem::filesystem_error, unchanged, when it cannot
// be created (a file in the way, access refused); never substitutes another folder.
std::filesystem::path resolvedFolder(const platform::DefaultsStore& defaults);

}  // namespace ferrovel::ReceiveDestination
