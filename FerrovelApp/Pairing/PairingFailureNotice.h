#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelNet/Session/PairingFailure.h"

namespace ferrovel {

namespace platform {
class DispatchQueue;
}  // namespace platform
struct ManagerCallbacks;

// The one line saying why the last pairing failed, in the words of this desktop; `name` (the other
// Mac's, as the user knows it) is kept as it is.
std::string pairingFailureText(const std::string& name, PairingFailure why);

// Says on screen why a pairing failed: takes the session manager's report onto the main queue, names
// the other Mac as the user knows it and shows the line, which goes when a new pairing begins. Lives
// on the GUI thread.
class PairingFailureNotice : public std::enable_shared_from_this<PairingFailureNotice> {
public:
    // The name of the Mac behind a session's key, from the name it announced (may be empty); empty
    // when nobody knows it (the text then says "the other Mac").
    using NameLookup = std::function<std::string(const std::string& key, const std::string& deviceName)>;

    // Shows the line, or none.
    using Show = std::function<void(std::optional<std::string> line)>;

    PairingFailureNotice(std::shared_ptr<platform::DispatchQueue> mainQueue, NameLookup name, Show show);

    // Takes the manager's failure reports, which come on its queues, onto the main queue; held weakly.
    void install(ManagerCallbacks& callbacks);

    // On the main queue.
    void pairingFailed(const std::string& key, const std::string& deviceName, PairingFailure why);
    // A new pairing began (a dial, or words to compare): the earlier line goes.
    void clear();

private:
    const std::shared_ptr<platform::DispatchQueue> mainQueue_;
    const NameLookup name_;
    const Show show_;
};

}  // namespace ferrovel
