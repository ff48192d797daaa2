#pragma once
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ferrovel::platform {

// Opens URLs with whatever the desktop hands them to: a browser, a file manager, a settings page.
// Used on the GUI thread.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Hands the URL to its handler; false when the URL is malformed or nothing takes its scheme.
    virtual bool open(const std::string& url) = 0;
    // Whether open would find a handler for the URL, without opening it.
    virtual bool canOpen(const std::string& url) const = 0;
};

// The desktop's own handlers, through Qt's desktop services: web pages and local files. Other
// schemes have no handler here, so they are refused without asking the desktop.
class DesktopWorkspace final : public Workspace {
public:
    bool open(const std::string& url) override;
    bool canOpen(const std::string& url) const override;
};

// A workspace for tests: takes the URLs of the schemes it is given (every scheme when given none)
// and keeps them in order instead of opening them.
class InMemoryWorkspace final : public Workspace {
public:
    InMemoryWorkspace() = default;
    explicit InMemoryWorkspace(std::set<std::string> handledSchemes)
        : handledSchemes_(std::move(handledSchemes)) {}

    bool open(const std::string& url) override;
    bool canOpen(const std::string& url) const override;
    // The URLs taken so far, oldest first.
    const std::vector<std::string>& opened() const { return opened_; }

private:
    std::optional<std::set<std::string>> handledSchemes_;
    std::vector<std::string> opened_;
};

}  // namespace ferrovel::platform
