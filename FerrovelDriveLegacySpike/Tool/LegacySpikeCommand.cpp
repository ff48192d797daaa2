/*
 * Turns a command line into a typed invocation and runs it. main drops the program name and calls
 * parse, which picks the verb's allowed options from a table, has scan sort the words into options
 * and positionals, and checks what the verb needs. run then hands the result to the matching
 * LegacySpikeRuns function. Usage errors surface in parse, before any work begins, and end with 2;
 * a failure while running ends with 1, and success with 0.
 */
#include "FerrovelDriveLegacySpike/Tool/LegacySpikeCommand.h"

#include <map>
#include <set>

namespace ferrovel::LegacySpikeCommand {

// Printed after the error text when parse refuses the arguments. Its verbs and options mirror the
// table in parse, so change both together.
const std::string usage =
    "usage:\n"
    "  ferrovel-drive-legacy-spike serve      --state <path>\n"
    "  ferrovel-drive-legacy-spike mount      --state <path> --mount-point <path>\n"
    "  ferrovel-drive-legacy-spike unmount    --mount-point <path>\n"
    "  ferrovel-drive-legacy-spike set-online --state <path> true|false\n"
    "  ferrovel-drive-legacy-spike freeze     --state <path>\n"
    "  ferrovel-drive-legacy-spike thaw       --state <path>";

namespace {

using Kind = LegacySpikeUsageError::Kind;

const std::string stateOption = "--state";
const std::string mountPointOption = "--mount-point";

// After scan, each option present has exactly one non-empty value, and positionals keep their
// order.
struct Scanned {
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
};

Scanned scan(const std::string& verb, const std::vector<std::string>& arguments,
             const std::set<std::string>& allowed) {
    Scanned s;
    // Starts at 1 because arguments[0] is the verb. For set-online --state /tmp/s true, i = 1
    // stores /tmp/s under --state and skips to i = 3, where true becomes the one positional.
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (!a.starts_with("--")) {
            s.positional.push_back(a);
            continue;
        }
        if (!allowed.contains(a))
            throw LegacySpikeUsageError(Kind::unknownOption, verb + " does not take " + a);
        if (s.options.contains(a))
            throw LegacySpikeUsageError(Kind::repeatedOption, verb + " got " + a + " more than once");
        if (i + 1 >= arguments.size())
            throw LegacySpikeUsageError(Kind::missingValue, a + " needs a value");
        if (arguments[i + 1].empty())
            throw LegacySpikeUsageError(Kind::emptyValue, a + " was given an empty value");
        // The increment steps over the value, so it is never scanned as a word of its own; even a
        // value that begins with two dashes is taken as it stands.
        s.options[a] = arguments[++i];
    }
    return s;
}

// Only absence needs checking here, since scan has already refused empty values.
std::filesystem::path required(const Scanned& s, const std::string& verb, const std::string& option) {
    auto it = s.options.find(option);
    if (it == s.options.end())
        throw LegacySpikeUsageError(Kind::missingOption, verb + " requires " + option);
    return LegacySpikeFiles::expandedPath(it->second);
}

void noPositional(const Scanned& s, const std::string& verb) {
    if (!s.positional.empty())
        throw LegacySpikeUsageError(Kind::unexpectedArgument,
                                    verb + " does not take '" + s.positional.front() + "'");
}

}  // namespace

LegacySpikeInvocation parse(const std::vector<std::string>& arguments) {
    if (arguments.empty())
        throw LegacySpikeUsageError(Kind::noVerb, "no verb given");
    const std::string& verb = arguments.front();
    static const std::map<std::string, std::set<std::string>> allowed = {
        {"serve", {stateOption}},        {"mount", {stateOption, mountPointOption}},
        {"unmount", {mountPointOption}}, {"set-online", {stateOption}},
        {"freeze", {stateOption}},       {"thaw", {stateOption}},
    };
    const auto options = allowed.find(verb);
    // Refused before scanning, so an unknown verb is reported ahead of any fault in its options.
    if (options == allowed.end())
        throw LegacySpikeUsageError(Kind::unknownVerb, "unknown verb '" + verb + "'");
    const Scanned s = scan(verb, arguments, options->second);
    if (verb == "mount") {
        // State is checked first: a mount with neither option is told about --state.
        const auto state = required(s, verb, stateOption);
        const auto mountPoint = required(s, verb, mountPointOption);
        noPositional(s, verb);
        return {LegacySpikeInvocation::Mount{state, mountPoint}};
    }
    if (verb == "unmount") {
        const auto mountPoint = required(s, verb, mountPointOption);
        noPositional(s, verb);
        return {LegacySpikeInvocation::Unmount{mountPoint}};
    }
    // The four verbs left all need a state path, and its absence is reported before a bad or
    // absent true/false.
    const auto state = required(s, verb, stateOption);
    if (verb == "set-online") {
        if (s.positional.size() != 1)
            throw LegacySpikeUsageError(Kind::missingOption, verb + " requires true or false");
        const std::string& value = s.positional.front();
        // The match is exact, so True or 1 is refused; past this check, anything but "true" can
        // only be "false".
        if (value != "true" && value != "false")
            throw LegacySpikeUsageError(Kind::notABoolean, "expected true or false, got '" + value + "'");
        return {LegacySpikeInvocation::SetOnline{state, value == "true"}};
    }
    noPositional(s, verb);
    if (verb == "serve")
        return {LegacySpikeInvocation::Serve{state}};
    if (verb == "freeze")
        return {LegacySpikeInvocation::Freeze{state}};
    // Reached only by thaw, as the table let no other verb through. A verb added to the table
    // without its own branch above would also end here.
    return {LegacySpikeInvocation::Thaw{state}};
}

void run(const LegacySpikeInvocation& invocation, LegacySpikeContext& context) {
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // The branch is chosen at compile time for each alternative, so each one touches only
            // the fields it has. The final else takes whatever has no branch of its own.
            if constexpr (std::is_same_v<V, LegacySpikeInvocation::Serve>)
                LegacySpikeRuns::serve(v.state, context);
            else if constexpr (std::is_same_v<V, LegacySpikeInvocation::Mount>)
                LegacySpikeRuns::mount(v.state, v.mountPoint, context);
            else if constexpr (std::is_same_v<V, LegacySpikeInvocation::Unmount>)
                LegacySpikeRuns::unmount(v.mountPoint, context);
            else if constexpr (std::is_same_v<V, LegacySpikeInvocation::SetOnline>)
                LegacySpikeRuns::setOnline(v.state, v.online, context);
            else if constexpr (std::is_same_v<V, LegacySpikeInvocation::Freeze>)
                LegacySpikeRuns::freeze(v.state, context);
            else
                LegacySpikeRuns::thaw(v.state, context);
        },
        invocation.value);
}

int main(const std::vector<std::string>& arguments, LegacySpikeContext& context) {
    // With no arguments at all the range is empty rather than starting past the end, and parse
    // then reports that no verb was given.
    const std::vector<std::string> rest(arguments.empty() ? arguments.end() : arguments.begin() + 1,
                                        arguments.end());
    LegacySpikeInvocation invocation;
    try {
        invocation = parse(rest);
    } catch (const LegacySpikeUsageError& e) {
        context.err(e.description());
        context.err(usage);
        return 2;
    }
    try {
        run(invocation, context);
    } catch (const std::exception& e) {
        context.err(std::string(programName) + ": " + e.what());
        return 1;
    }
    return 0;
}

}  // namespace ferrovel::LegacySpikeCommand
