#pragma once
// A home folder of its own for the Quick Share tests, in a place the share-root policy allows whatever
// the clone's place or the temporary folder: the policy refuses everything below the system folders
// (/tmp, /var, /srv, ...), so a build tree or TMPDIR there cannot hold the folders a test shares.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/QuickShare/ShareRootPolicy.h"
#include "platform/Foundation/PrivateFolder.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel::quicksharetest {

struct QuickShareTestHome {
    // The base the folder is made in: the working folder (the build tree) when the policy would let a
    // home below it share its folders, otherwise this user's cache folder in the real home.
    static std::filesystem::path shareableBase() {
        std::vector<std::filesystem::path> candidates = {std::filesystem::current_path()};
        try {
            candidates.push_back(platform::xdgBaseFolder("XDG_CACHE_HOME", ".cache") / "ferrovel-tests");
        } catch (const platform::PrivateFolderError&) {
        }
        for (const auto& base : candidates) {
            ShareRootPolicy::Places places;
            places.home = ShareRootPolicy::normalized(base / "probe" / "home");
            if (!ShareRootPolicy::denial(base / "probe" / "home" / "Shared", places)) {
                std::filesystem::create_directories(base);
                return base;
            }
        }
        ADD_FAILURE() << "no folder outside the system folders to make a test home in";
        return std::filesystem::current_path();
    }

    explicit QuickShareTestHome(const std::string& prefix) : root(prefix) {
        std::filesystem::create_directories(root.path() / "home");
    }

    // The temporary folder follows the base for the test's life: what a test makes there can be shared too.
    testsupport::ScopedEnv tmp{"TMPDIR", shareableBase().string()};
    testsupport::TemporaryFolder root;
    testsupport::ScopedEnv home{"HOME", (root.path() / "home").string()};

    // The home itself, or a name below it.
    std::filesystem::path path(const std::string& name = "") const { return root.path() / "home" / name; }
};

}  // namespace ferrovel::quicksharetest
