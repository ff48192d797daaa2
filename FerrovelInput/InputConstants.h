#pragma once
#include <cstdint>
#include <exception>

namespace ferrovel {

namespace InputConstants {
// The mark every poster of this system writes into an event's source-user-data field, so the
// capture side recognises its own events and never forwards them again: the ASCII bytes "FRVLSYNT".
inline constexpr int64_t echoMagic = 0x4652564C53594E54;
}  // namespace InputConstants

// Errors of the input module.
class InputError : public std::exception {
public:
    enum class Kind : uint8_t { tapCreationFailed };
    static InputError tapCreationFailed() { return InputError(Kind::tapCreationFailed); }
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return "event tap creation failed"; }
    bool operator==(const InputError& other) const { return kind_ == other.kind_; }

private:
    explicit InputError(Kind kind) : kind_(kind) {}
    Kind kind_;
};

}  // namespace ferrovel
