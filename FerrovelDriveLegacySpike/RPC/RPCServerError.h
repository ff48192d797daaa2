/*
 * Carries one failure of the server as a kind plus a text, built only through the named factories
 * and compared by both parts.
 */
#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace ferrovel {

class RPCServerError : public std::exception {
public:
    enum class Kind : uint8_t { listenerFailed, alreadyRunning, couldNotBindLoopbackPair };
    static RPCServerError listenerFailed(std::string message) {
        return {Kind::listenerFailed, std::move(message)};
    }
    static RPCServerError alreadyRunning() { return {Kind::alreadyRunning, "RPC server already running"}; }
    static RPCServerError couldNotBindLoopbackPair() {
        return {Kind::couldNotBindLoopbackPair, "could not bind 127.0.0.1 and ::1 on one port"};
    }
    Kind kind() const { return kind_; }
    // listenerFailed: what failed, with the errno text.
    const std::string& message() const { return message_; }
    // The pointer belongs to this object, so it is valid only while the exception lives.
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const RPCServerError& o) const { return kind_ == o.kind_ && message_ == o.message_; }

private:
    // Private, so that kind and text are paired only by the factories above, whose braced returns
    // call it.
    RPCServerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

}  // namespace ferrovel
