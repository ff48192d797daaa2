#pragma once
#include <functional>
#include <string>

#include "FerrovelApp/Power/MeshPowerController.h"

namespace ferrovel {

// Whether this Mac's power control works, as the mesh power controller's calls find it: the problem
// a user is shown beside the keep-awake setting, and the log's account of it, one line per change of
// state however often the controller retries. Main queue only.
class PowerControlHealth {
public:
    // Called with the new problem, "" once power control works again.
    using OnChange = std::function<void(const std::string& problem)>;
    explicit PowerControlHealth(OnChange onChange);

    void failed(const PowerControlDiagnostic& diagnostic);
    void worked();
    // "" while nothing failed since the last call that worked.
    const std::string& problem() const { return problem_; }

private:
    void change(std::string problem);

    const OnChange onChange_;
    std::string problem_;
};

}  // namespace ferrovel
