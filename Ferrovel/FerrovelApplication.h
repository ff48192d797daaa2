#pragma once
#include <memory>

#include "Ferrovel/AppDelegate.h"

namespace ferrovel {

// The program as the desktop runs it: a menu-bar agent with no main window, whose delegate does the
// launch and the termination work.
class FerrovelApplication {
public:
    // Forgets the remembered status item visibility, then makes the delegate and installs it on the
    // application: the application's termination request asks it and runs its termination work.
    explicit FerrovelApplication(AppDelegate::Dependencies dependencies);
    ~FerrovelApplication();
    FerrovelApplication(const FerrovelApplication&) = delete;
    FerrovelApplication& operator=(const FerrovelApplication&) = delete;

    // The delegate's launch; the caller then runs the event loop.
    void didFinishLaunching();
    const std::shared_ptr<AppDelegate>& delegate() const { return delegate_; }

private:
    std::shared_ptr<platform::Application> application_;
    std::shared_ptr<AppDelegate> delegate_;
};

}  // namespace ferrovel
