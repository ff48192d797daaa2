/*
 * Writes one-line reports about the sizes that attribute replies give for regular files. The
 * three-argument encodeAttributes encodes first and then passes the result to observe, which
 * compares the size with the last one noted for that file ID and decides whether a line is due.
 * The sink and the noted sizes share one mutex, while building the line and calling the sink
 * happen after it is released.
 */
#include "FerrovelDriveLegacySpike/NFS4/NFS4AttributeTrace.h"

#include <fmt/format.h>

namespace ferrovel {
namespace {

// FNV-1a over the handle, folded to 32 bits: a short tag that tells handles apart in a trace.
uint32_t handleTag(ByteView handle) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint8_t b : handle) {
        hash ^= b;
        hash *= 0x100000001B3ull;
    }
    return static_cast<uint32_t>(hash >> 32) ^ static_cast<uint32_t>(hash);
}

std::string traceLine(const NFS4AttributeMask& requested, const NFS4AttributeContext& context,
                      const NFS4AttributeMask& encoded, uint64_t previousSize, bool changed) {
    namespace A = NFS4Attribute;
    const DriveNodeAttributes& attrs = context.attributes;
    std::string line = fmt::format("nfs getattr fh={:08X} node={} size={} prev={}",
                                   handleTag(context.fileHandle), context.fileID, attrs.size, previousSize);
    if (!changed)
        line += " (unchanged)";
    line += fmt::format(" change=0x{:016x}", context.changeID());
    if (requested.words.size() > 1 && requested.contains(A::timeModify)) {
        line += fmt::format(" mtime={}", driveDateNanoseconds(attrs.modificationDate));
    }
    if (requested.contains(A::spaceAvail) || requested.contains(A::spaceTotal) ||
        requested.contains(A::maxWrite)) {
        line += fmt::format(" avail={} total={} maxWrite={}", context.capacity.freeBytes,
                            context.capacity.totalBytes, context.capacity.maximumWriteBytes);
    } else {
        line += " vol=unasked";
    }
    line += fmt::format(" fsid={:x}:{}", context.fsidMajor, context.fsidMinor);
    std::string want;
    for (uint32_t w : requested.words)
        want += fmt::format("{}0x{:08x}", want.empty() ? "" : ",", w);
    std::string unmet;
    // Lists what was asked for but not encoded: a request for 1, 4 and 53 answered with 1 and 4
    // gives unmet=[53].
    for (uint32_t n : requested.attributeNumbers()) {
        if (!encoded.contains(n))
            unmet += fmt::format("{}{}", unmet.empty() ? "" : ", ", n);
    }
    line += " want=" + want + " unmet=[" + unmet + "]";
    return line;
}

}  // namespace

NFS4AttributeTrace::NFS4AttributeTrace(std::shared_ptr<const platform::Clock> clock)
    : clock_(std::move(clock)) {}

void NFS4AttributeTrace::install(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
    // With the notes gone, each file's next size read only sets a new baseline and gives the new
    // sink no line.
    seen_.clear();
}

bool NFS4AttributeTrace::isEnabled() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(sink_);
}

void NFS4AttributeTrace::observe(const NFS4AttributeMask& requested, const NFS4AttributeContext& context,
                                 const NFS4AttributeMask& encoded) {
    // The word list must be known to be non-empty before its first word is tested for the size
    // bit.
    if (context.type != NFS4FileType::regular || requested.words.empty() ||
        !(requested.words[0] & (1u << NFS4Attribute::size))) {
        return;
    }
    const uint64_t now = clock_->uptimeNanos();
    const uint64_t size = context.attributes.size;
    Sink sink;
    uint64_t previous = 0;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        if (!sink_)
            return;
        auto it = seen_.find(context.fileID);
        if (it == seen_.end()) {
            if (seen_.size() >= maximumFiles) {
                // Makes room in bulk, so a full map drops from 512 to 448 before the new file goes
                // in. The map has no useful order, so any file may go; a dropped one counts as new
                // when next seen.
                for (size_t i = 0; i < evictedWhenFull && !seen_.empty(); ++i)
                    seen_.erase(seen_.begin());
            }
            seen_.emplace(context.fileID, Observation{size, false, now});
            return;
        }
        Observation& seen = it->second;
        changed = seen.size != size;
        // A changed size is reported at once. An unchanged one is reported only if the file has
        // moved before and two seconds have passed since its last line: 10 at 0 s is noted, 20 at
        // 1 s gives a line, 20 at 2 s is silent, and 20 at 3 s gives an "(unchanged)" line.
        if (!changed && !(seen.moved && now - seen.lastEmittedNanos >= repeatIntervalNanos))
            return;
        previous = seen.size;
        seen = Observation{size, true, now};
        // The copy lets the sink run without the lock, so it may call install or isEnabled without
        // deadlock. It also means a replaced sink can still receive a line already under way.
        sink = sink_;
    }
    sink(traceLine(requested, context, encoded, previous, changed));
}

NFS4EncodedAttributes encodeAttributes(const NFS4AttributeMask& requested,
                                       const NFS4AttributeContext& context, NFS4AttributeTrace& trace) {
    NFS4EncodedAttributes result = encodeAttributes(requested, context);
    trace.observe(requested, context, result.mask);
    return result;
}

}  // namespace ferrovel
