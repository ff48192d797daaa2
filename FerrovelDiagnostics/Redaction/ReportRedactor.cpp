#include "FerrovelDiagnostics/Redaction/ReportRedactor.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {
namespace {

constexpr char unavailableText[] = "[redaction unavailable]";
constexpr std::array<const char*, 4> identifierKeys = {"crashReporterKey", "sleepWakeUUID",
                                                       "deviceIdentifierForVendor", "bootSessionUUID"};
// The fixed prefix and placeholder of key-shaped tokens (license keys).
constexpr char keyTokenPrefix[] = "FRVL";
constexpr char keyTokenPlaceholder[] = "<license-key>";

std::vector<char32_t> scalarsOf(const std::string& text) {
    auto scalars = UnicodeText::scalars(text);
    return scalars ? std::move(*scalars) : std::vector<char32_t>{};
}

size_t utf16Length(const std::string& text) {
    size_t length = 0;
    for (char32_t c : scalarsOf(text))
        length += c > 0xFFFF ? 2 : 1;
    return length;
}

bool isASCIIAlphanumeric(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The text as an expression that matches it literally: ASCII letters and digits and everything outside
// ASCII stand for themselves (none of them is an operator), every other character is written as a
// code point escape.
std::string literal(const std::string& text) {
    std::string out;
    const std::string valid = UnicodeText::repairingUTF8(text);
    size_t i = 0;
    for (char32_t c : scalarsOf(valid)) {
        const size_t width = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (c >= 0x80 || isASCIIAlphanumeric(c))
            out.append(valid, i, width);
        else {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += "\\x{";
            out.push_back(hex[(c >> 4) & 0xF]);
            out.push_back(hex[c & 0xF]);
            out += "}";
        }
        i += width;
    }
    return out;
}

std::string trimmed(const std::string& text) {
    return UnicodeText::trimmingWhiteSpace(UnicodeText::repairingUTF8(text));
}

// Exception and signal constants ("EXC_BAD_ACCESS", "SIGSEGV") that happen to be a Mac's name.
bool looksLikeConstant(const std::string& name) {
    const std::string_view view(name);
    if (!view.starts_with("EXC_") && !view.starts_with("KERN_") && !view.starts_with("SIG"))
        return false;
    return std::all_of(view.begin(), view.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool allNumeric(const std::string& name) {
    const auto scalars = scalarsOf(name);
    return std::all_of(scalars.begin(), scalars.end(),
                       [](char32_t c) { return UnicodeText::generalCategory(c).front() == 'N'; });
}

void sortLongestFirst(std::vector<std::string>& list) {
    std::vector<std::pair<size_t, std::string>> keyed;
    for (auto& item : list)
        keyed.emplace_back(utf16Length(item), std::move(item));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    list.clear();
    for (auto& [length, item] : keyed)
        list.push_back(std::move(item));
}

icu::UnicodeString unicode(const std::string& text) {
    return icu::UnicodeString::fromUTF8(text);
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

struct Match {
    int32_t start;
    int32_t end;
};

// Every match of the expression in the text, leftmost first and not overlapping; none when the
// expression cannot be built or run. `required`, when given, is a text that every match contains: where
// it does not occur the expression is still built, but the pass over the text is skipped.
std::optional<std::vector<Match>> findAll(const icu::UnicodeString& text, const std::string& pattern,
                                          uint32_t flags, const char* required = nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(unicode(pattern), flags, where, status));
    if (U_FAILURE(status) || !compiled)
        return std::nullopt;
    std::vector<Match> matches;
    if (required && text.indexOf(unicode(required)) < 0)
        return matches;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
    if (U_FAILURE(status) || !matcher)
        return std::nullopt;
    while (matcher->find(status)) {
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        if (U_FAILURE(status))
            return std::nullopt;
        matches.push_back({start, end});
    }
    if (U_FAILURE(status))
        return std::nullopt;
    return matches;
}

// The text with each match replaced by what `replacement` gives for its stretch.
template <typename F>
icu::UnicodeString rebuilt(const icu::UnicodeString& text, const std::vector<Match>& matches,
                           F&& replacement) {
    icu::UnicodeString out;
    int32_t last = 0;
    for (size_t i = 0; i < matches.size(); ++i) {
        out.append(text, last, matches[i].start - last);
        out.append(replacement(i));
        last = matches[i].end;
    }
    out.append(text, last, text.length() - last);
    return out;
}

}  // namespace

// One redaction in progress: the current text and the rules that run over it.
struct ReportRedactor::Work {
    const ReportRedactor& redactor;
    icu::UnicodeString text;

    std::string pattern(Rule rule, std::string expression) const {
        return redactor.rewrite_ ? redactor.rewrite_(rule, expression) : expression;
    }
    void failClosed() { text = icu::UnicodeString(unavailableText); }

    // Replaces every match with the literal replacement; `required` as for findAll.
    void replace(Rule rule, const std::string& expression, const std::string& replacement, uint32_t flags = 0,
                 const char* required = nullptr) {
        const auto matches = findAll(text, pattern(rule, expression), flags, required);
        if (!matches)
            return failClosed();
        if (matches->empty())
            return;
        const icu::UnicodeString with = unicode(replacement);
        text = rebuilt(text, *matches, [&](size_t) { return with; });
    }

    void identifierKeys() {
        for (const char* key : ferrovel::identifierKeys) {
            const std::string k = literal(key);
            const std::string name(key);
            replace(Rule::identifierKeys, "\"" + k + R"re("\s*:\s*"[^"]*")re",
                    "\"" + name + "\":\"<redacted>\"", 0, key);
            replace(Rule::identifierKeys, "'" + k + R"re('\s*:\s*'[^']*')re", "'" + name + "':'<redacted>'",
                    0, key);
            replace(Rule::identifierKeys, "<key>" + k + R"re(</key>\s*<string>[^<]*</string>)re",
                    "<key>" + name + "</key><string><redacted></string>", 0, key);
            replace(Rule::identifierKeys,
                    "(?<![A-Za-z0-9_])" + k + R"re((?![A-Za-z0-9_])\s*[:=]\s*[^\s,;}\]"']+)re",
                    name + " = <redacted>", 0, key);
        }
    }

    void machineIDs() {
        const auto& ids = redactor.machineIDsLongestFirst_;
        if (ids.empty())
            return;
        std::string alternation;
        for (const auto& id : ids)
            alternation += (alternation.empty() ? "" : "|") + literal(id);
        replace(Rule::machineIDs, "(?:" + alternation + ")", "<machine-id>");
        // In another letter case only where it stands apart: a short identifier's letters in another
        // case inside a longer hex token are not that identifier.
        replace(Rule::machineIDs, "(?<![A-Za-z0-9])(?:" + alternation + ")(?![A-Za-z0-9])", "<machine-id>",
                UREGEX_CASE_INSENSITIVE);
    }

    void homeDirectory() {
        const auto& home = redactor.homeDirectory_;
        if (home.empty() || home == "/")
            return;
        replace(Rule::homeDirectory, literal(home) + R"re((?![A-Za-z0-9_\-])(?!\.[A-Za-z0-9]))re", "~");
    }

    // E-mail addresses, "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}" leftmost first, found from each
    // "@" rather than tried at every position: a long run of name characters would otherwise be scanned
    // again from each of its positions, and a long token in a log would take hours. Every start in one
    // run meets the same "@" and so the same domain, so the leftmost is the run's first character at
    // or after where the search resumes; only the domain part is an expression.
    void emailAddresses() {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where;
        std::unique_ptr<icu::RegexPattern> domain(icu::RegexPattern::compile(
            unicode(pattern(Rule::emailAddresses, R"re([A-Za-z0-9.-]+\.[A-Za-z]{2,})re")), 0, where, status));
        if (U_FAILURE(status) || !domain)
            return failClosed();
        const int32_t firstAt = text.indexOf(char16_t('@'));
        if (firstAt < 0)
            return;
        std::unique_ptr<icu::RegexMatcher> matcher(domain->matcher(text, status));
        if (U_FAILURE(status) || !matcher)
            return failClosed();
        const auto isNameCharacter = [](char16_t c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '_' || c == '%' || c == '+' || c == '-';
        };
        std::vector<Match> matches;
        int32_t resumeAt = 0;
        for (int32_t at = firstAt; at >= 0; at = text.indexOf(char16_t('@'), at + 1)) {
            int32_t start = at;
            while (start > resumeAt && isNameCharacter(text.charAt(start - 1)))
                --start;
            if (start == at)
                continue;
            matcher->region(at + 1, text.length(), status);
            const bool found = matcher->lookingAt(status);
            if (U_FAILURE(status))
                return failClosed();
            if (!found)
                continue;
            const int32_t end = matcher->end(status);
            if (U_FAILURE(status))
                return failClosed();
            matches.push_back({start, end});
            resumeAt = end;
            at = end - 1;
        }
        if (matches.empty())
            return;
        const icu::UnicodeString with = unicode("<email>");
        text = rebuilt(text, matches, [&](size_t) { return with; });
    }

    // The exact spelling runs before the machine names, any other letter case after them, so "Anna's
    // MacBook" of user "anna" is named as the machine it is.
    void userName(bool anyCase) {
        const auto& user = redactor.userName_;
        if (user.empty())
            return;
        const std::string exact = UnicodeText::repairingUTF8(user);
        replace(Rule::userName, "(?<![A-Za-z0-9])" + literal(user) + "(?![A-Za-z0-9])", "<user>",
                anyCase ? UREGEX_CASE_INSENSITIVE : 0, anyCase ? nullptr : exact.c_str());
    }

    void localHostNames() {
        const auto matches = findAll(
            text, pattern(Rule::localHostNames, R"re((?<![A-Za-z0-9.-])[A-Za-z0-9][A-Za-z0-9-]*\.local\b)re"),
            0, ".local");
        if (!matches)
            return failClosed();
        if (matches->empty())
            return;
        text = rebuilt(text, *matches, [&](size_t i) {
            const auto& m = (*matches)[i];
            return unicode(redactor.alias(utf8(text.tempSubStringBetween(m.start, m.end))));
        });
    }

    void machineNames() {
        const auto& names = redactor.machineNamesLongestFirst_;
        if (names.empty())
            return;
        struct Found {
            int32_t start;
            int32_t end;
            size_t name;  // index into names
        };
        std::vector<Found> found;
        for (size_t n = 0; n < names.size(); ++n) {
            const auto matches = findAll(
                text, pattern(Rule::machineNames, "(?<![A-Za-z0-9])" + literal(names[n]) + "(?![A-Za-z0-9])"),
                UREGEX_CASE_INSENSITIVE);
            if (!matches)
                return failClosed();
            for (const auto& m : *matches)
                found.push_back({m.start, m.end, n});
        }
        if (found.empty())
            return;
        std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
            return a.start != b.start ? a.start < b.start : (a.end - a.start) > (b.end - b.start);
        });
        // Overlapping matches become one span named by the longer name (or, at equal length, the
        // one first in order); the list is longest first, so that is the lower index.
        std::vector<Found> spans;
        for (const auto& f : found) {
            if (!spans.empty() && f.start < spans.back().end) {
                auto& span = spans.back();
                span.end = std::max(span.end, f.end);
                span.name = std::min(span.name, f.name);
            } else {
                spans.push_back(f);
            }
        }
        std::vector<Match> matches;
        for (const auto& s : spans)
            matches.push_back({s.start, s.end});
        text =
            rebuilt(text, matches, [&](size_t i) { return unicode(redactor.alias(names[spans[i].name])); });
    }

    // Replaces what follows each match's first group, keeping the group (a key and its separator): a
    // quoted value keeps its quotes.
    void replaceAfterKey(Rule rule, const std::string& expression, const std::string& replacement,
                         uint32_t flags) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where;
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(unicode(pattern(rule, expression)), flags, where, status));
        if (U_FAILURE(status) || !compiled)
            return failClosed();
        std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
        if (U_FAILURE(status) || !matcher)
            return failClosed();
        std::vector<Match> matches;
        std::vector<icu::UnicodeString> withs;
        while (matcher->find(status)) {
            const int32_t start =
                matcher->groupCount() >= 1 ? matcher->end(1, status) : matcher->start(status);
            const int32_t end = matcher->end(status);
            if (U_FAILURE(status))
                return failClosed();
            if (start < 0 || start >= end)
                continue;
            const char16_t first = text.charAt(start);
            if ((first == '"' || first == '\'') && end - start >= 2 && text.charAt(end - 1) == first)
                withs.push_back(icu::UnicodeString(first) + unicode(replacement) + icu::UnicodeString(first));
            else
                withs.push_back(unicode(replacement));
            matches.push_back({start, end});
        }
        if (U_FAILURE(status))
            return failClosed();
        if (!matches.empty())
            text = rebuilt(text, matches, [&](size_t i) { return withs[i]; });
    }

    void pemBlocks() {
        // A block cut off before its end line (a truncated log) is hidden to the end of the text.
        replace(Rule::pemBlocks,
                R"re(-----BEGIN ([A-Z0-9 ]{1,64})-----(?:(?!-----END )[\s\S])*(?:-----END \1-----|$))re",
                "<pem-block>", 0, "-----BEGIN ");
    }

    void secretPairs() {
        replaceAfterKey(
            Rule::secretPairs,
            R"re(((?<![A-Za-z0-9_.\-])[A-Za-z0-9_.\-]*?(?:password|passwd|passphrase|pwd|token|secret|authorization|api[_\-]?key)["']?[ \t]*[:=][ \t]*)(?:"[^"\n]*"|'[^'\n]*'|(?:(?:bearer|basic)[ \t]+)?[^\s"',;&}\]]+))re",
            "<redacted>", UREGEX_CASE_INSENSITIVE);
        replaceAfterKey(Rule::bearerTokens, R"re(((?<![A-Za-z0-9])bearer[ \t]+)[A-Za-z0-9._~+/\-]{8,}=*)re",
                        "<redacted>", UREGEX_CASE_INSENSITIVE);
    }

    void macAddresses() {
        replace(Rule::macAddresses,
                R"re((?<![0-9A-Fa-f\-])[0-9A-Fa-f]{2}(?:-[0-9A-Fa-f]{2}){5}(?![0-9A-Fa-f\-]))re", "<mac>", 0,
                "-");
        // Three dotted groups of four, and twelve bare hex digits with a letter among them (twelve
        // decimal digits are a count, not an address).
        replace(Rule::macAddresses,
                R"re((?<![0-9A-Fa-f.])[0-9A-Fa-f]{4}(?:\.[0-9A-Fa-f]{4}){2}(?![0-9A-Fa-f.]))re", "<mac>", 0,
                ".");
        replace(Rule::macAddresses,
                R"re((?<![0-9A-Za-z_\-])(?=[0-9]*[A-Fa-f])[0-9A-Fa-f]{12}(?![0-9A-Za-z_\-]))re", "<mac>");
    }

    void fingerprints() {
        replace(Rule::fingerprints,
                R"re((?<![0-9A-Fa-f:])[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){15,}(?![0-9A-Fa-f:]))re",
                "<fingerprint>", 0, ":");
    }

    // Runs of 32 or more hex digits, or of base64 with digits and letters of both cases: keys, secrets,
    // fingerprints. A run that touches "_" is part of a symbol ("_ZN8ferrovel14Report…") and stays.
    void encodedRuns() {
        const auto matches = findAll(text, pattern(Rule::encodedRuns, R"re([A-Za-z0-9+/]{32,}={0,2})re"), 0);
        if (!matches)
            return failClosed();
        std::vector<Match> kept;
        std::vector<icu::UnicodeString> withs;
        for (const auto& m : *matches) {
            if ((m.start > 0 && text.charAt(m.start - 1) == '_') ||
                (m.end < text.length() && text.charAt(m.end) == '_'))
                continue;
            bool hex = true, digit = false, upper = false, lower = false;
            for (int32_t i = m.start; i < m.end; ++i) {
                const char16_t c = text.charAt(i);
                digit |= c >= '0' && c <= '9';
                upper |= c >= 'A' && c <= 'Z';
                lower |= c >= 'a' && c <= 'z';
                hex &= (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            }
            if (hex)
                withs.push_back(unicode("<hex>"));
            else if (digit && upper && lower)
                withs.push_back(unicode("<base64>"));
            else
                continue;
            kept.push_back(m);
        }
        if (!kept.empty())
            text = rebuilt(text, kept, [&](size_t i) { return withs[i]; });
    }

    void pairingWords() {
        const auto& words = redactor.pairingWords_;
        if (words.empty())
            return;
        std::string alternation;
        for (const auto& w : words)
            alternation += (alternation.empty() ? "" : "|") + literal(w);
        const std::string word = "(?:" + alternation + ")";
        replace(Rule::pairingWords, "(?<![A-Za-z])" + word + "(?:(?:[ \\-]|, ?)" + word + "){2,}(?![A-Za-z])",
                "<pairing-words>", UREGEX_CASE_INSENSITIVE);
    }

    // A six-digit PIN or an eight-digit code (also written in two groups) named as such.
    void pairingCodes() {
        replaceAfterKey(
            Rule::pairingCodes,
            R"re(((?<![A-Za-z0-9])(?:code|pin|passcode|sas)["']?[ \t]*[:=#]?[ \t]*["']?)(?:\d{8}|\d{6}|\d{4}[ \-]\d{4}|\d{3}[ \-]\d{3})(?![0-9]))re",
            "<code>", UREGEX_CASE_INSENSITIVE);
    }

    void keyTokens() {
        replace(Rule::keyTokens,
                std::string("(?<![A-Za-z0-9-])(?:") + keyTokenPrefix +
                    R"re(-)?[A-Z0-9]{4}(?:-[A-Z0-9]{4}){2,4}(?![A-Za-z0-9-]))re",
                keyTokenPlaceholder, UREGEX_CASE_INSENSITIVE, "-");
    }

    void run() {
        identifierKeys();
        pemBlocks();
        secretPairs();
        replace(Rule::machineTokens, R"re(\bm-[0-9a-f]{24}\b)re", "<redacted-machine>", 0, "m-");
        machineIDs();
        homeDirectory();
        emailAddresses();
        replace(Rule::userNamePair, R"re("userName"\s*:\s*"[^"]*")re", R"re("userName":"<user>")re", 0,
                "\"userName\"");
        userName(false);
        localHostNames();
        machineNames();
        userName(true);
        macAddresses();
        fingerprints();
        replace(Rule::ipv4, R"re(\b\d{1,3}(\.\d{1,3}){3}\b)re", "<ipv4>", 0, ".");
        replace(Rule::ipv6, R"re(\b(?:[A-Fa-f0-9]{0,4}:){3,7}[A-Fa-f0-9]{0,4}\b)re", "<ipv6>", 0, ":");
        encodedRuns();
        keyTokens();
        pairingWords();
        pairingCodes();
    }
};

ReportRedactor::ReportRedactor(std::string homeDirectory, std::string userName,
                               const std::vector<std::string>& machineNames,
                               const std::vector<std::string>& machineIDs)
    : ReportRedactor(std::move(homeDirectory), std::move(userName), machineNames, machineIDs, {},
                     PatternRewrite{}) {}

ReportRedactor::ReportRedactor(std::string homeDirectory, std::string userName,
                               const std::vector<std::string>& machineNames,
                               const std::vector<std::string>& machineIDs, PatternRewrite rewrite)
    : ReportRedactor(std::move(homeDirectory), std::move(userName), machineNames, machineIDs, {},
                     std::move(rewrite)) {}

ReportRedactor::ReportRedactor(std::string homeDirectory, std::string userName,
                               const std::vector<std::string>& machineNames,
                               const std::vector<std::string>& machineIDs,
                               std::vector<std::string> pairingWords, PatternRewrite rewrite)
    : homeDirectory_(std::move(homeDirectory)),
      userName_(std::move(userName)),
      pairingWords_(std::move(pairingWords)),
      rewrite_(std::move(rewrite)) {
    if (homeDirectory_.size() > 1 && homeDirectory_.back() == '/')
        homeDirectory_.pop_back();
    for (const auto& given : machineNames) {
        std::string name = trimmed(given);
        if (utf16Length(name) < 3 || allNumeric(name) || looksLikeConstant(name))
            continue;
        machineNamesLongestFirst_.push_back(std::move(name));
    }
    for (const auto& given : machineIDs) {
        std::string id = trimmed(given);
        if (utf16Length(id) >= 6)
            machineIDsLongestFirst_.push_back(std::move(id));
    }
    sortLongestFirst(machineNamesLongestFirst_);
    sortLongestFirst(machineIDsLongestFirst_);
}

std::string ReportRedactor::redact(const std::string& text) const {
    Work work{*this, unicode(text)};
    work.run();
    return utf8(work.text);
}

std::string ReportRedactor::hostKey(const std::string& text) {
    std::string lower = UnicodeText::lowercased(UnicodeText::repairingUTF8(text)).value_or(std::string());
    if (std::string_view(lower).ends_with(".local"))
        lower.resize(lower.size() - 6);
    std::string key;
    for (char32_t c : scalarsOf(lower)) {
        if (c == U'\'' || c == U'\u2019')
            continue;
        const char category = UnicodeText::generalCategory(c).front();
        if (category != 'L' && category != 'M' && category != 'N') {
            if (!key.empty() && key.back() != '-')
                key.push_back('-');  // runs collapse, and a leading run is trimmed
            continue;
        }
        icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(key);
    }
    while (!key.empty() && key.back() == '-')
        key.pop_back();
    return key;
}

std::string ReportRedactor::alias(const std::string& text) const {
    const std::string key = hostKey(text);
    std::lock_guard guard(lock_);
    auto it = hostAliases_.find(key);
    if (it == hostAliases_.end())
        it = hostAliases_.emplace(key, "<peer-" + std::to_string(hostAliases_.size() + 1) + ">").first;
    return it->second;
}

}  // namespace ferrovel
