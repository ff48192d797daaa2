#pragma once
// A short, stable name for the cause of an error the payload host caught, without the error's values,
// so that trace lines of failed drags can be grouped: "seamCapture.promiseNotReady",
// "payloadVault.leaseAlreadyIssued", "promiseReceive.posix(2)". Codes never leave this Mac.
#include <exception>
#include <string>

namespace ferrovel {

// Pure; never throws; any thread. A null pointer gives "unknown".
std::string failureCode(const std::exception_ptr& error);

}  // namespace ferrovel
