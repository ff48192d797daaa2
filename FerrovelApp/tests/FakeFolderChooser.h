/*
 * Notes the start folder of each request and holds its callback, so a test chooses when to reply
 * and with which folder, or none.
 */
#pragma once
// A folder chooser that keeps the request until the test answers it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "FerrovelApp/Shell/FolderChooser.h"

namespace ferrovel::viewtest {

class FakeFolderChooser final : public FolderChooser {
public:
    void chooseFolder(const std::filesystem::path& start, Done done) override {
        starts.push_back(start);
        pending = std::move(done);
    }
    void answer(std::optional<std::filesystem::path> folder) {
        ASSERT_TRUE(pending) << "nothing was asked";
        // Emptied before the call, so a callback that asks again leaves its new request pending
        // instead of having it cleared.
        Done done = std::move(pending);
        pending = nullptr;
        done(std::move(folder));
    }
    std::vector<std::filesystem::path> starts;
    Done pending;
};

}  // namespace ferrovel::viewtest
