#pragma once
// Removes what identifies the user, this Mac and the other Macs of the mesh from a report's texts:
// identifier keys, this system's machine tokens and identifiers, the home folder, e-mail addresses,
// the user name, ".local" host names and machine names, IP addresses and key-shaped tokens, and what
// would let someone act as this user or Mac: PEM blocks, the values of password, token, secret and
// Authorization pairs, bearer tokens, long runs of hex or base64 (fingerprints, keys, export secrets),
// dashed MAC addresses, pairing words and pairing codes. Machines
// become numbered aliases ("<peer-1>") that stay the same for one machine across every text one
// redactor handles, so a report's crash text, log and description agree.
//
// Text that is not valid UTF-8 comes back with each ill-formed sequence as U+FFFD. A rule whose
// expression cannot be built or run replaces the whole text reached at that rule with
// "[redaction unavailable]": redaction fails closed, never open.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ferrovel {

class ReportRedactor {
public:
    // The rules, in the order they run.
    enum class Rule : uint8_t {
        identifierKeys,
        pemBlocks,
        secretPairs,
        bearerTokens,
        machineTokens,
        machineIDs,
        homeDirectory,
        emailAddresses,
        userNamePair,
        userName,
        localHostNames,
        machineNames,
        macAddresses,
        fingerprints,
        ipv4,
        ipv6,
        encodedRuns,
        keyTokens,
        pairingWords,
        pairingCodes,
    };
    // For tests of the fail-closed path: given a rule and each expression it is about to build
    // (ICU syntax), returns the expression to build instead.
    using PatternRewrite = std::function<std::string(Rule rule, const std::string& pattern)>;

    // A home folder with a trailing "/" is taken without it; a home of "/" alone is never replaced
    // (it would turn every absolute path into "~"). Names shorter than three UTF-16 units, digits only
    // or shaped like an exception or signal constant ("SIGSEGV", "KERN_INVALID_ADDRESS") are not
    // matched, nor identifiers shorter than six. The user name and machine identifiers match in any
    // letter case. pairingWords is the list pairing words are drawn from: three or more of them in a row
    // are hidden.
    ReportRedactor(std::string homeDirectory, std::string userName,
                   const std::vector<std::string>& machineNames, const std::vector<std::string>& machineIDs,
                   std::vector<std::string> pairingWords, PatternRewrite rewrite);
    ReportRedactor(std::string homeDirectory, std::string userName,
                   const std::vector<std::string>& machineNames, const std::vector<std::string>& machineIDs);
    ReportRedactor(std::string homeDirectory, std::string userName,
                   const std::vector<std::string>& machineNames, const std::vector<std::string>& machineIDs,
                   PatternRewrite rewrite);
    ReportRedactor(const ReportRedactor&) = delete;
    ReportRedactor& operator=(const ReportRedactor&) = delete;

    // The redacted text. Safe to call from several threads at once.
    std::string redact(const std::string& text) const;

    const std::string& homeDirectory() const { return homeDirectory_; }
    const std::string& userName() const { return userName_; }
    const std::vector<std::string>& machineNamesLongestFirst() const { return machineNamesLongestFirst_; }
    const std::vector<std::string>& machineIDsLongestFirst() const { return machineIDsLongestFirst_; }

    // The text by which two spellings of one machine are told to be the same: "Anna's MacBook Pro" and
    // "Annas-MacBook-Pro.local" both give "annas-macbook-pro".
    static std::string hostKey(const std::string& text);

private:
    struct Work;
    // The alias of the machine a text names, assigned on first meeting.
    std::string alias(const std::string& text) const;

    std::string homeDirectory_;
    std::string userName_;
    std::vector<std::string> machineNamesLongestFirst_;
    std::vector<std::string> machineIDsLongestFirst_;
    std::vector<std::string> pairingWords_;
    PatternRewrite rewrite_;
    mutable std::mutex lock_;
    mutable std::map<std::string, std::string> hostAliases_;
};

}  // namespace ferrovel
