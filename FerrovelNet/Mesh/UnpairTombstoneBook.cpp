#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"

namespace ferrovel {

namespace {

// Integers count as numbers too: a table written by another tool may hold whole seconds.
std::optional<double> number(const platform::DefaultsValue& value) {
    if (auto real = value.asDouble()) return real;
    if (auto integer = value.asInteger()) return static_cast<double>(*integer);
    return std::nullopt;
}

}  // namespace

UnpairTombstoneBook::UnpairTombstoneBook(std::shared_ptr<PinStore> pins,
                                         std::shared_ptr<platform::DefaultsStore> defaults, std::string key,
                                         std::shared_ptr<const platform::Clock> now)
    : pins_(std::move(pins)), defaults_(std::move(defaults)), key_(std::move(key)), now_(std::move(now)) {}

double UnpairTombstoneBook::nowSeconds() const { return static_cast<double>(now_->wallClockMs()) / 1000.0; }

bool UnpairTombstoneBook::isLive(double date, double now) { return now - date <= lifetime; }

// The whole table, or nothing when it is missing, not a dictionary, or any value is not a number.
platform::DefaultsValue::Dictionary UnpairTombstoneBook::readTable() const {
    auto value = defaults_->object(key_);
    if (!value) return {};
    const auto* dictionary = value->asDictionary();
    if (dictionary == nullptr) return {};
    platform::DefaultsValue::Dictionary table;
    for (const auto& [machine, date] : *dictionary) {
        auto seconds = number(date);
        if (!seconds) return {};
        table.emplace(machine, *seconds);
    }
    return table;
}

void UnpairTombstoneBook::add(const PinnedPeer& peer) {
    std::lock_guard guard(lock_);
    pins_->add(peer);
    auto table = readTable();
    const double now = nowSeconds();
    table[peer.machineID] = now;

    const double cutoff = now - lifetime;
    for (auto it = table.begin(); it != table.end();) {
        if (*it->second.asDouble() < cutoff) {
            pins_->remove(it->first);
            it = table.erase(it);
        } else {
            ++it;
        }
    }
    while (table.size() > capacity) {
        auto oldest = table.begin();
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (*it->second.asDouble() < *oldest->second.asDouble()) oldest = it;
        }
        pins_->remove(oldest->first);
        table.erase(oldest);
    }
    defaults_->set(key_, platform::DefaultsValue(std::move(table)));
}

bool UnpairTombstoneBook::isLive(const std::string& machineID) {
    std::lock_guard guard(lock_);
    auto table = readTable();
    auto it = table.find(machineID);
    return it != table.end() && isLive(*it->second.asDouble(), nowSeconds());
}

std::optional<std::string> UnpairTombstoneBook::machineID(const TLSFingerprint& fingerprint) {
    std::lock_guard guard(lock_);
    auto machine = pins_->machineID(fingerprint);
    if (!machine) return std::nullopt;
    auto table = readTable();
    auto it = table.find(*machine);
    if (it == table.end() || !isLive(*it->second.asDouble(), nowSeconds())) return std::nullopt;
    return machine;
}

void UnpairTombstoneBook::remove(const std::string& machineID) {
    std::lock_guard guard(lock_);
    pins_->remove(machineID);
    auto table = readTable();
    if (table.erase(machineID) != 0) defaults_->set(key_, platform::DefaultsValue(std::move(table)));
}

}  // namespace ferrovel
