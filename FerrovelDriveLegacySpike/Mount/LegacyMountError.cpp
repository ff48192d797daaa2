/*
 * Builds the mount driver's error values and their texts. Each factory accepts just the data its
 * case needs and fills the other slots with empty strings, zeros or a zero duration, so that one
 * private constructor serves them all. The constructor has the text composed once by describe and
 * stores it, and what() and description() return that stored string without formatting anything. A
 * new case needs an enumerator, a factory and a branch in describe.
 */
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"

#include <fmt/format.h>

#include <utility>

namespace ferrovel {

using Kind = LegacyMountError::Kind;

// The text is built from the members, not the parameters, since the strings have been moved out of
// the parameters by then. This relies on description_ being declared last in the class: members
// are initialised in declaration order, so an earlier place would read fields not yet constructed.
LegacyMountError::LegacyMountError(Kind kind, std::string path, std::string reason, std::string command,
                                   int32_t status, int32_t code, std::chrono::nanoseconds timeout)
    : kind_(kind),
      path_(std::move(path)),
      reason_(std::move(reason)),
      command_(std::move(command)),
      status_(status),
      code_(code),
      timeout_(timeout),
      description_(describe(kind_, path_, reason_, command_, status_, code_, timeout_)) {}

// description_ is left out because it follows entirely from the compared fields.
bool LegacyMountError::operator==(const LegacyMountError& other) const {
    return kind_ == other.kind_ && path_ == other.path_ && reason_ == other.reason_ &&
           command_ == other.command_ && status_ == other.status_ && code_ == other.code_ &&
           timeout_ == other.timeout_;
}

std::string LegacyMountError::durationText(std::chrono::nanoseconds duration) {
    // Converting to seconds as a double keeps fractions: 1500 ms gives "1.5", while 90 s gives
    // "90" and needs the suffix to become "90.0". One nanosecond gives "1e-09", where the e in the
    // search set prevents a wrong "1e-09.0".
    std::string number = fmt::format("{}", std::chrono::duration<double>(duration).count());
    // The shortest form that reads back the same, always with a fractional part.
    if (number.find_first_of(".en") == std::string::npos)
        number += ".0";
    return number + " seconds";
}

// Static, with everything passed in, so it can run while the object is still being constructed.
// Each case reads only the arguments its factory fills. The switch has no default, which lets a
// compiler warn when an enumerator lacks a branch.
std::string LegacyMountError::describe(Kind kind, const std::string& path, const std::string& reason,
                                       const std::string& command, int32_t status, int32_t code,
                                       std::chrono::nanoseconds timeout) {
    switch (kind) {
        case Kind::mountPointNotAbsolute:
            return "mount point is not an absolute path: " + path;
        case Kind::mountPointOutsideAllowedRoots:
            return "mount point is outside the allowed roots: " + path;
        case Kind::mountPointNotADirectory:
            return "mount point exists and is not a directory: " + path;
        case Kind::mountPointIsASymbolicLink:
            return "mount point is a symbolic link: " + path;
        case Kind::mountPointNotEmpty:
            return "mount point is a non-empty directory that this spike did not create: " + path;
        case Kind::mountPointUnusable:
            return "mount point " + path + " cannot be used: " + reason;
        case Kind::alreadyMounted:
            return "something is already mounted at " + path;
        case Kind::mountPointHeldByAnotherFerrovelProcess:
            return "another Ferrovel process is using " + path + "; quit it and try again";
        case Kind::invalidExportPath:
            return "export path is not of the form /ferrovel/<hex>: " + path;
        case Kind::commandFailed:
            // The reason slot carries the command's message here: "umount", 1 and "busy" become
            // "umount exited 1: busy".
            return command + " exited " + std::to_string(status) + ": " + reason;
        case Kind::commandTimedOut:
            // A limit of five seconds for "stat" reads "stat did not finish within 5.0 seconds".
            return command + " did not finish within " + durationText(timeout);
        case Kind::commandUnavailable:
            return command + " could not be run: " + reason;
        case Kind::mountDidNotAppear:
            return "mount_nfs reported success but nothing is mounted at " + path;
        case Kind::unmountDidNotTakeEffect:
            return "umount reported success but " + path + " is still mounted";
        case Kind::spotlightIndexingStillEnabled:
            return "Spotlight indexing is still enabled on " + path;
        case Kind::mountTableUnavailable:
            // The errno is printed as a bare number, so the text does not depend on the system's
            // own error messages.
            return "the mount table could not be read (errno " + std::to_string(code) + ")";
        case Kind::directoryRemovalRefused:
            return "refused to remove " + path + ": " + reason;
        case Kind::directoryRemovalFailed:
            return "rmdir(" + path + ") failed with errno " + std::to_string(code);
    }
    // Every enumerator returns above, so this is reached only by a value outside the enumeration.
    // It also keeps the function from ending without a result.
    return "unknown mount error";
}

namespace {
// Fills the timeout slot of the cases that have no time limit to report.
constexpr std::chrono::nanoseconds none{0};
}

// The braces call the private constructor with path, reason, command, status, code and timeout
// after the kind. Neighbouring slots share a type, so swapped values would still compile and only
// show up as a wrong text.
LegacyMountError LegacyMountError::mountPointNotAbsolute(std::string path) {
    return {Kind::mountPointNotAbsolute, std::move(path), {}, {}, 0, 0, none};
}
LegacyMountError LegacyMountError::mountPointOutsideAllowedRoots(std::string path) {
    return {Kind::mountPointOutsideAllowedRoots, std::move(path), {}, {}, 0, 0, none};
}
LegacyMountError LegacyMountError::mountPointNotADirectory(std::string path) {
    return {Kind::mountPointNotADirectory, std::move(path), {}, {}, 0, 0, none};
}
LegacyMountError LegacyMountError::mountPointIsASymbolicLink(std::string path) {
    return {Kind::mountPointIsASymbolicLink, std::move(path), {}, {}, 0, 0, none};
}
LegacyMountError LegacyMountError::mountPointNotEmpty(std::string path) {
    return {Kind::mountPointNotEmpty, std::move(path), {}, {}, 0, 0, none};
}
LegacyMountError LegacyMountError::mountPointUnusable(std::string path, std::string reason) {
    return {Kind::mountPointUnusable, std::move(path), std::move(reason), {}, 0, 0, none};
}
LegacyMountError LegacyMountError::alreadyMounted(std::string path) {
    return {Kind::alreadyMounted, std::move(path), {}, {}, 0, 0, none};
}
LegacyMountError LegacyMountError::mountPointHeldByAnotherFerrovelProcess(std::string path) {
    return {Kind::mountPointHeldByAnotherFerrovelProcess, std::move(path), {}, {}, 0, 0, none};
}
LegacyMountError LegacyMountError::invalidExportPath(std::string exportPath) {
    return {Kind::invalidExportPath, std::move(exportPath), {}, {}, 0, 0, none};
}
// The constructor takes the reason before the command, the reverse of this parameter list, so the
// two strings change places. The path stays empty.
LegacyMountError LegacyMountError::commandFailed(std::string command, int32_t status, std::string message) {
    return {Kind::commandFailed, {}, std::move(message), std::move(command), status, 0, none};
}
// The only factory that passes a real duration; describe prints it through durationText.
LegacyMountError LegacyMountError::commandTimedOut(std::string command, std::chrono::nanoseconds timeout) {
    return {Kind::commandTimedOut, {}, {}, std::move(command), 0, 0, timeout};
}
// The strings change places here as well: the reason goes in ahead of the command.
LegacyMountError LegacyMountError::commandUnavailable(std::string command, std::string reason) {
    return {Kind::commandUnavailable, {}, std::move(reason), std::move(command), 0, 0, none};
}
LegacyMountError LegacyMountError::mountDidNotAppear(std::string path) {
    return {Kind::mountDidNotAppear, std::move(path), {}, {}, 0, 0, none};
}
LegacyMountError LegacyMountError::unmountDidNotTakeEffect(std::string path) {
    return {Kind::unmountDidNotTakeEffect, std::move(path), {}, {}, 0, 0, none};
}
LegacyMountError LegacyMountError::spotlightIndexingStillEnabled(std::string path) {
    return {Kind::spotlightIndexingStillEnabled, std::move(path), {}, {}, 0, 0, none};
}
// An errno belongs in the code slot. The status slot before it is for a command's exit status and
// stays 0.
LegacyMountError LegacyMountError::mountTableUnavailable(int32_t code) {
    return {Kind::mountTableUnavailable, {}, {}, {}, 0, code, none};
}
LegacyMountError LegacyMountError::directoryRemovalRefused(std::string path, std::string reason) {
    return {Kind::directoryRemovalRefused, std::move(path), std::move(reason), {}, 0, 0, none};
}
// The errno goes in the code slot again: "/a" and 13 read "rmdir(/a) failed with errno 13".
LegacyMountError LegacyMountError::directoryRemovalFailed(std::string path, int32_t code) {
    return {Kind::directoryRemovalFailed, std::move(path), {}, {}, 0, code, none};
}

}  // namespace ferrovel
