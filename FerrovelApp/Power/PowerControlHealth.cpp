/*
 * Keeps the text of the current power control problem and reports only when it changes, with the
 * empty string meaning no problem.
 */
#include "FerrovelApp/Power/PowerControlHealth.h"

#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

const platform::Logger& healthLog() {
    static const platform::Logger logger("app.ferrovel.app", "meshpower");
    return logger;
}

}  // namespace

PowerControlHealth::PowerControlHealth(OnChange onChange) : onChange_(std::move(onChange)) {}

void PowerControlHealth::failed(const PowerControlDiagnostic& diagnostic) {
    std::string problem = diagnostic.description();
    // Compares the description, not the status: a retry failing with the same text is silent,
    // while a different text is logged and passed on.
    if (problem == problem_)
        return;
    healthLog().error("power control failure: {}", problem);
    change(std::move(problem));
}

void PowerControlHealth::worked() {
    if (problem_.empty())
        return;
    healthLog().notice("power control works again");
    change({});
}

void PowerControlHealth::change(std::string problem) {
    problem_ = std::move(problem);
    if (onChange_)
        onChange_(problem_);
}

}  // namespace ferrovel
