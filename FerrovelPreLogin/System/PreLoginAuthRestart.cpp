/*
 * Builds the credentials document for the unlock tool, runs the tool with a time limit, and blanks
 * a secret out of text. The functions do not call one another except runFdesetup, which is
 * runProcess with the stored tool path and fixed time-out. A caller therefore passes the document
 * from inputPlist as input itself, after checking that it is not empty, and applies scrub itself
 * to text that may repeat the password.
 */
#include "FerrovelPreLogin/System/PreLoginAuthRestart.h"

#include "FerrovelCore/Support/UnicodeText.h"
#include "platform/Foundation/Process.h"

namespace ferrovel {

namespace {

// The text as XML character data; none when XML 1.0 cannot hold it.
std::optional<std::string> xmlText(const std::string& text) {
    // Gives nothing when the text is not UTF-8.
    auto scalars = UnicodeText::scalars(text);
    if (!scalars)
        return std::nullopt;
    // Tab, line feed and carriage return are the only characters below 0x20 that pass; an escape
    // character, 0x1B, refuses the whole text.
    for (char32_t c : *scalars)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF)
            return std::nullopt;
    std::string out;
    out.reserve(text.size());
    // Going byte by byte is enough: in UTF-8 every byte of a longer character is 0x80 or above, so
    // none can look like a character escaped here.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // A bare carriage return would reach the reader as a line feed.
            case '\r':
                out += "&#13;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string PreLoginAuthRestart::inputPlist(const std::string& username, const std::string& password) {
    const auto user = xmlText(username);
    const auto secret = xmlText(password);
    // An empty result can only mean failure, since even empty credentials yield the full document.
    if (!user || !secret)
        return {};
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>Password</key>\n"
           "\t<string>" +
           *secret +
           "</string>\n"
           "\t<key>Username</key>\n"
           "\t<string>" +
           *user +
           "</string>\n"
           "</dict>\n"
           "</plist>\n";
}

PreLoginAuthRestart::RunResult PreLoginAuthRestart::runProcess(const std::filesystem::path& executable,
                                                               const std::vector<std::string>& arguments,
                                                               const std::optional<std::string>& input,
                                                               std::chrono::milliseconds timeout) {
    // A program named by its path only: a bare name is never looked up on PATH.
    std::error_code error;
    const std::filesystem::path program = std::filesystem::absolute(executable, error);
    if (error || executable.empty())
        return {-1, executable.string() + ": not a program path"};
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::ProcessOptions options;
    options.timeout = timeout;
    options.terminateOnTimeout = true;
    // With the tool's 8-second limit, a program that ignores SIGTERM is killed after about 10
    // seconds.
    options.killGrace = std::chrono::seconds(2);
    options.mergeStandardError = true;
    options.stdinBytes = input.value_or(std::string());
    const platform::ProcessResult result = platform::runProcess(std::move(argv), std::move(options));
    if (!result.started)
        return {-1, result.error};
    RunResult run;
    // An exit status of 3 gives 3 and death by SIGKILL gives 9, so the number alone does not tell
    // an exit from a signal.
    run.status = result.exitCode ? *result.exitCode : result.signal ? *result.signal : -1;
    // Output that is not UTF-8 is dropped whole, but the status is kept.
    if (isValidUTF8(result.standardOutput))
        run.output = result.standardOutput;
    return run;
}

PreLoginAuthRestart::RunResult PreLoginAuthRestart::runFdesetup(
    const std::vector<std::string>& arguments, const std::optional<std::string>& input) const {
    return runProcess(unlockTool_, arguments, input, toolTimeout);
}

std::string PreLoginAuthRestart::scrub(std::string_view text, std::string_view secret) {
    // An empty secret would be found at every position without moving forward, and the loop would
    // never end.
    if (secret.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    // Matches are taken from the left without overlap: "aa" in "aaa" leaves one bullet and "a".
    // Each match becomes one bullet whatever its length, so the secret's length does not show.
    for (size_t at = 0;;) {
        const size_t found = text.find(secret, at);
        if (found == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, found - at));
        out.append("\u2022");
        // May reach the end of the text; the next find then fails and substr gives an empty tail.
        at = found + secret.size();
    }
}

}  // namespace ferrovel
