#pragma once
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "FerrovelNet/Support/DefaultsStringTable.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// Which paired Mac introduced each Mac accepted through a mesh introduction, so the Macs list can name
// the introducer. The whole table lives in memory and every change rewrites it at once. Confined to the
// main queue.
class MeshIntroductionLedger {
public:
    static constexpr const char* key = "app.ferrovel.mesh.introducedBy";
    // Written by earlier versions, read by none: removed at every start.
    static constexpr const char* retiredRevocationsKey = "app.ferrovel.mesh.introductionsRevoked";

    // Removes the retired key, then loads the table; a stored value that is not a dictionary of strings
    // loads as empty.
    explicit MeshIntroductionLedger(std::shared_ptr<platform::DefaultsStore> defaults);

    // Introduced Mac to the Mac that introduced it.
    const DefaultsStringTable& introducedBy() const { return introducedBy_; }
    // Notes (or replaces) the introducer of a Mac; nothing is written when it is already the one held,
    // or for text that is not UTF-8.
    void recordIntroduction(const std::string& introduced, const std::string& introducer);
    // Forgets the introductions of Macs not kept (whoever introduced them); writes only when that
    // removed any.
    void prune(const std::set<std::string>& keeping);

private:
    std::shared_ptr<platform::DefaultsStore> defaults_;
    DefaultsStringTable introducedBy_;
};

}  // namespace ferrovel
