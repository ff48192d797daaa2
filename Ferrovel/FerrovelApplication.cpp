/*
 * Ties the delegate's life to the application's callbacks: they are installed once the delegate
 * exists and removed before it is torn down.
 */
#include "Ferrovel/FerrovelApplication.h"

#include "FerrovelApp/Shell/MenuBarExtraInsertionPolicy.h"

namespace ferrovel {

FerrovelApplication::FerrovelApplication(AppDelegate::Dependencies dependencies)
    : application_(dependencies.application) {
    // Has to come before the next line, which moves the dependencies away.
    MenuBarExtraInsertionPolicy::clearLegacyMenuBarExtraVisibility(*dependencies.environment.defaults);
    delegate_ = AppDelegate::make(std::move(dependencies));
    if (application_) {
        // Weak, so the callbacks do not keep the delegate alive; once it has gone, a termination
        // request is answered with now.
        const std::weak_ptr<AppDelegate> weak = delegate_;
        application_->setDelegate(platform::Application::Delegate{
            [weak] {
                const auto delegate = weak.lock();
                return delegate ? delegate->applicationShouldTerminate() : platform::TerminationReply::now;
            },
            [weak] {
                if (const auto delegate = weak.lock())
                    delegate->applicationWillTerminate();
            }});
    }
}

FerrovelApplication::~FerrovelApplication() {
    if (application_)
        application_->setDelegate({});
    if (delegate_)
        delegate_->tearDown();
    delegate_.reset();
}

void FerrovelApplication::didFinishLaunching() {
    // Uses the delegate unchecked, so it must exist by now.
    delegate_->applicationDidFinishLaunching();
}

}  // namespace ferrovel
