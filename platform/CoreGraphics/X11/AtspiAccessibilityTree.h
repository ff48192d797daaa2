#pragma once
// The desktop's accessibility bus (AT-SPI 2) read as other programs' element trees. The bus is found
// as every assistive reader finds it: the address given for it (AT_SPI_BUS_ADDRESS), else the one
// the session bus's org.a11y.Bus names, which is asked and never started. It is connected on first
// use, let go by release() and connected again after that or after the bus went away; a program is found by the process behind its connection to the
// bus, so no registry daemon is needed. Every call waits at most the call timeout.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/Accessibility/AccessibilityTree.h"

namespace ferrovel::platform {

namespace dbus {
struct PrivateConnection;
}

class AtspiAccessibilityTree final : public AccessibilityTree {
public:
    struct Options {
        std::string busAddress;         // the accessibility bus itself, when given (AT_SPI_BUS_ADDRESS)
        std::string sessionBusAddress;  // where org.a11y.Bus says it (DBUS_SESSION_BUS_ADDRESS)
        int callTimeoutMs = 200;
    };

    explicit AtspiAccessibilityTree(Options options);
    ~AtspiAccessibilityTree() override;
    AtspiAccessibilityTree(const AtspiAccessibilityTree&) = delete;
    AtspiAccessibilityTree& operator=(const AtspiAccessibilityTree&) = delete;

    std::optional<std::string> unavailableReason() override;
    std::optional<AccessibleHandle> application(int32_t pid) override;
    std::optional<std::vector<AccessibleHandle>> children(AccessibleHandle element) override;
    std::optional<std::string> role(AccessibleHandle element) override;
    std::optional<uint64_t> states(AccessibleHandle element) override;
    std::optional<std::vector<AccessibleAction>> actions(AccessibleHandle element) override;
    bool doAction(AccessibleHandle element, size_t index) override;
    std::optional<std::string> selectedText(AccessibleHandle element) override;
    void release() override;

private:
    // An element on the bus: the connection that shows it and its object path.
    using Object = std::pair<std::string, std::string>;
    // Beyond this many handles the oldest are forgotten (they read as nothing from then on).
    static constexpr size_t maxHandles = 8192;

    // The connection, opened when there is none or the bus went away; null with the reason kept.
    std::shared_ptr<dbus::PrivateConnection> connection();
    std::optional<std::string> findBusAddress(std::string& reason) const;
    AccessibleHandle handleOf(const Object& object);
    std::optional<Object> objectOf(AccessibleHandle handle);
    std::optional<std::vector<AccessibleHandle>> childrenOf(const Object& object);

    const Options options_;
    std::mutex lock_;
    std::shared_ptr<dbus::PrivateConnection> connection_;
    std::string reason_;
    std::map<Object, AccessibleHandle> handles_;
    std::map<AccessibleHandle, Object> objects_;
    std::map<int32_t, std::string> applicationServices_;  // the bus name each process was last found at
    AccessibleHandle next_ = 1;
};

}  // namespace ferrovel::platform
