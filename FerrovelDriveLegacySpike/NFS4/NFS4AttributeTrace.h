#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "FerrovelDriveLegacySpike/NFS4/NFS4Attributes.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

// A debug trace of size reads: a line when a file's reported size moves, and while it keeps moving at
// most one every two seconds. Silent until a sink is installed; remembers at most 512 files.
class NFS4AttributeTrace {
public:
    using Sink = std::function<void(const std::string& line)>;

    explicit NFS4AttributeTrace(std::shared_ptr<const platform::Clock> clock);

    // Sets the sink (none removes it) and forgets every file seen.
    void install(Sink sink);
    bool isEnabled() const;
    // Looks at one encode of a context's attributes; calls the sink, outside the lock, when a line is due.
    void observe(const NFS4AttributeMask& requested, const NFS4AttributeContext& context,
                 const NFS4AttributeMask& encoded);

    static constexpr size_t maximumFiles = 512;
    static constexpr size_t evictedWhenFull = 64;
    static constexpr uint64_t repeatIntervalNanos = 2'000'000'000;

private:
    struct Observation {
        uint64_t size = 0;
        bool moved = false;
        uint64_t lastEmittedNanos = 0;
    };
    std::shared_ptr<const platform::Clock> clock_;
    mutable std::mutex mutex_;
    Sink sink_;
    std::unordered_map<uint64_t, Observation> seen_;
};

// encodeAttributes, then the trace's look at what was encoded.
NFS4EncodedAttributes encodeAttributes(const NFS4AttributeMask& requested,
                                       const NFS4AttributeContext& context, NFS4AttributeTrace& trace);

}  // namespace ferrovel
