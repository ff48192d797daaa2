#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "FerrovelCore/Bytes.h"
#include "FerrovelDriveLegacySpike/RPC/RPCReply.h"
#include "FerrovelDriveLegacySpike/RPC/RPCRequest.h"

namespace ferrovel {

// How a call may be scheduled against the other calls of its connection.
struct RPCRequestSerialisation {
    enum class Kind : uint8_t {
        exclusive,   // beside others, but never beside another call holding an equal key
        concurrent,  // beside anything but a barrier
        barrier,     // alone: after everything before it, and nothing starts while it runs
    };
    Kind kind = Kind::barrier;
    Bytes key;  // exclusive only
    bool operator==(const RPCRequestSerialisation&) const = default;

    static RPCRequestSerialisation exclusive(Bytes key) { return {Kind::exclusive, std::move(key)}; }
    static RPCRequestSerialisation concurrent() { return {Kind::concurrent, {}}; }
    static RPCRequestSerialisation barrier() { return {Kind::barrier, {}}; }
};

// A closed range of program versions.
struct RPCVersionRange {
    uint32_t low = 0;
    uint32_t high = 0;
    bool contains(uint32_t version) const { return version >= low && version <= high; }
    bool operator==(const RPCVersionRange&) const = default;
};

// A program served over RPC. reply() blocks for as long as the service's work takes and reports every
// failure inside the reply; it is called on the server's worker threads.
class RPCService {
public:
    virtual ~RPCService() = default;
    virtual uint32_t program() const = 0;
    virtual RPCVersionRange supportedVersions() const = 0;
    virtual RPCReply reply(const RPCRequest& request) = 0;
    // True when the reply takes nothing that can block (no store, or one that never waits), so that
    // the connection may answer it where it reads instead of handing it to a worker.
    virtual bool repliesAtOnce(const RPCRequest&) const { return false; }
    // How the call may overlap with others; a service that does not say runs every call alone.
    virtual RPCRequestSerialisation serialisation(const RPCRequest&) const {
        return RPCRequestSerialisation::barrier();
    }
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::RPCRequestSerialisation> {
    size_t operator()(const ferrovel::RPCRequestSerialisation& s) const noexcept {
        size_t h = std::hash<uint8_t>{}(static_cast<uint8_t>(s.kind));
        for (uint8_t b : s.key)
            h = h * 1'099'511'628'211ull + b;
        return h;
    }
};
