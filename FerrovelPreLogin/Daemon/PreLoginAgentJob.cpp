#include "FerrovelPreLogin/Daemon/PreLoginAgentJob.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace ferrovel {

namespace fs = std::filesystem;

namespace {

void requireOneLine(const std::string& text, const char* what) {
    if (text.empty() || text.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
        throw std::invalid_argument(std::string(what) + " path is empty or holds a line break: " + text);
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::optional<std::string> readSmallText(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error) || fs::file_size(path, error) > 1'048'576 || error)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The "*.conf" files of a folder in the order LightDM reads them (by name).
std::vector<fs::path> confFiles(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".conf")
            out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

bool fileSetsSetupScript(const fs::path& path) {
    const auto text = readSmallText(path);
    return text && PreLoginAgentJob::setsSetupScript(*text);
}

}  // namespace

std::string PreLoginAgentJob::shellQuoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

PreLoginAgentJob::Files PreLoginAgentJob::make(const fs::path& program, const PreLoginPaths& paths) {
    const std::string programText = program.string();
    requireOneLine(programText, "program");
    requireOneLine(paths.root().string(), "root");
    const std::string hookPath = paths.agentHookFile().string();
    // LightDM splits the setting into words; only a path of plain characters stays one word.
    const bool plain = !hookPath.empty() && std::all_of(hookPath.begin(), hookPath.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._-+").find(c) != std::string_view::npos;
    });
    if (!plain)
        throw std::invalid_argument("the greeter hook path cannot be named in the greeter's configuration: " +
                                    hookPath);

    Files files;
    files.jobFile =
        "# Written by the Ferrovel pre-login daemon; removed when login-screen control is turned off.\n"
        "[Seat:*]\n"
        "greeter-setup-script=" +
        hookPath + "\n";

    std::string command = "setsid -f sh -c " +
                          shellQuoted("while :; do \"$0\" \"$@\" </dev/null >/dev/null 2>&1 && exit 0; sleep " +
                                      std::to_string(restartDelaySeconds) + "; done") +
                          " " + shellQuoted(programText) + " " + shellQuoted("agent");
    if (paths != PreLoginPaths::system())
        command += " " + shellQuoted("--root") + " " + shellQuoted(paths.root().string());
    command += " </dev/null >/dev/null 2>&1\n";

    files.hookFile = "#!/bin/sh\n" + std::string(programComment) + programText +
                     "\n"
                     "# Run by the greeter as root just before the login window shows: starts the Ferrovel\n"
                     "# login-window agent in a session of its own and returns at once. The agent is started\n"
                     "# again " +
                     std::to_string(restartDelaySeconds) +
                     " seconds after it ends with a failure, never after it ends well.\n" + command +
                     "exit 0\n";
    return files;
}

std::vector<std::string> PreLoginAgentJob::programArguments(std::string_view hookFile) {
    const auto firstEnd = hookFile.find('\n');
    if (firstEnd == std::string_view::npos)
        return {};
    std::string_view second = hookFile.substr(firstEnd + 1);
    second = second.substr(0, second.find('\n'));
    if (!second.starts_with(programComment))
        return {};
    const std::string_view program = second.substr(programComment.size());
    if (program.empty())
        return {};
    return {std::string(program), "agent"};
}

bool PreLoginAgentJob::setsSetupScript(std::string_view configuration) {
    size_t start = 0;
    while (start <= configuration.size()) {
        const auto end = std::min(configuration.find('\n', start), configuration.size());
        const std::string_view line = trimmed(configuration.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[')
            continue;
        const auto equals = line.find('=');
        if (equals != std::string_view::npos && trimmed(line.substr(0, equals)) == "greeter-setup-script")
            return true;
    }
    return false;
}

PreLoginAgentJob::OtherSetupScripts PreLoginAgentJob::otherSetupScripts(const PreLoginPaths& paths) {
    // LightDM reads the drop-in folders in this order, each by name, and then lightdm.conf; a later
    // setting wins.
    const fs::path root = paths.root();
    const fs::path ours = paths.agentJobFile();
    OtherSetupScripts out;
    for (const char* folder : {"usr/share/lightdm/lightdm.conf.d", "etc/xdg/lightdm/lightdm.conf.d"})
        for (const auto& file : confFiles(root / folder))
            if (fileSetsSetupScript(file))
                out.earlier.push_back(file);
    for (const auto& file : confFiles(ours.parent_path())) {
        if (file.filename() == ours.filename())
            continue;
        if (!fileSetsSetupScript(file))
            continue;
        if (file.filename() < ours.filename()) {
            out.earlier.push_back(file);
        } else if (!out.later) {
            out.later = file;
        }
    }
    const fs::path main = root / "etc/lightdm/lightdm.conf";
    if (!out.later && fileSetsSetupScript(main))
        out.later = main;
    return out;
}

}  // namespace ferrovel
