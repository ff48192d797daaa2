#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"

#include "FerrovelCore/Codec/BinaryReader.h"

namespace ferrovel {

namespace {

std::shared_ptr<platform::DefaultsStore> withoutRetiredKey(
    std::shared_ptr<platform::DefaultsStore> defaults) {
    defaults->remove(MeshIntroductionLedger::retiredRevocationsKey);
    return defaults;
}

}  // namespace

MeshIntroductionLedger::MeshIntroductionLedger(std::shared_ptr<platform::DefaultsStore> defaults)
    : defaults_(withoutRetiredKey(std::move(defaults))),
      introducedBy_(loadDefaultsStringTable(*defaults_, key)) {}

void MeshIntroductionLedger::recordIntroduction(const std::string& introduced,
                                                const std::string& introducer) {
    // Text the database cannot hold would spoil every later write of the table.
    if (!isValidUTF8(introduced) || !isValidUTF8(introducer))
        return;
    const auto found = introducedBy_.find(introduced);
    if (found != introducedBy_.end() && found->second == introducer)
        return;
    introducedBy_.insert_or_assign(introduced, introducer);
    storeDefaultsStringTable(*defaults_, key, introducedBy_);
}

void MeshIntroductionLedger::prune(const std::set<std::string>& keeping) {
    if (pruneStringTable(introducedBy_, keeping))
        storeDefaultsStringTable(*defaults_, key, introducedBy_);
}

}  // namespace ferrovel
