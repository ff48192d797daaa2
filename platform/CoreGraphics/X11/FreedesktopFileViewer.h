#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/FileViewer.h"

namespace ferrovel::platform {

// The desktop's file manager as it answers on the session bus under the freedesktop name
// org.freedesktop.FileManager1: ShowItems opens the files' folders with the files selected. The call
// goes out on a queue of its own, so the caller never waits for the file manager; when none owns the
// name (and the bus cannot start one), nothing is shown.
class FreedesktopFileViewer final : public FileViewer {
public:
    static constexpr const char* service = "org.freedesktop.FileManager1";
    static constexpr const char* objectPath = "/org/freedesktop/FileManager1";
    // How long a call waits for the file manager's answer (the bus may first start one).
    static constexpr int replyTimeoutMs = 3000;

    FreedesktopFileViewer(std::string sessionBusAddress, std::shared_ptr<DispatchQueue> queue);
    void reveal(const std::vector<std::filesystem::path>& files) override;

    // One ShowItems call with these URIs, waiting at most timeoutMs: true when a file manager
    // answered without an error; otherwise false, with why in failure when one is given (the bus's
    // error name and message when the bus answered).
    static bool showItems(const std::string& busAddress, const std::vector<std::string>& uris, int timeoutMs,
                          std::string* failure = nullptr);
    // The file URI of an absolute path, every byte outside the unreserved set and "/" escaped.
    static std::string fileURI(const std::filesystem::path& path);
    // DBUS_SESSION_BUS_ADDRESS; else the runtime directory's "bus" socket when there is one; else
    // empty. Never starts a bus.
    static std::string sessionBusAddress();

private:
    std::string busAddress_;
    std::shared_ptr<DispatchQueue> queue_;
};

}  // namespace ferrovel::platform
