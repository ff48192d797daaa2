/*
 * Holds the server's limits as plain values; make builds them from raw settings, raising counts
 * and sizes below 1 and leaving timeouts as given.
 */
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>

namespace ferrovel {

// The RPC server's limits. Counts, byte limits and the backlog are at least 1.
struct RPCServerConfiguration {
    int64_t maximumRecordBytes = 1;
    int64_t maximumConnections = 1;
    int64_t receiveChunkBytes = 1;
    uint64_t idleTimeoutNanos = 0;       // while a record is partly received, and first of a connection
    uint64_t keepAliveTimeoutNanos = 0;  // nothing buffered and nothing outstanding
    // Empty means that the idle timeout applies instead.
    std::optional<uint64_t> dispatchTimeoutNanos;  // while requests are outstanding
    int32_t listenBacklog = 1;
    int64_t maximumConcurrentRequestsPerConnection = 1;
    int64_t maximumConcurrentRequests = 1;
    int64_t maximumInFlightRecordBytes = 1;

    // Raises bad sizes rather than reporting them: a maximumConnections of 0 or -5 becomes 1.
    // Setting the fields directly skips this, so callers should build the value here.
    static RPCServerConfiguration make(int64_t maximumRecordBytes, int64_t maximumConnections,
                                       int64_t receiveChunkBytes, uint64_t idleTimeoutNanos,
                                       uint64_t keepAliveTimeoutNanos,
                                       std::optional<uint64_t> dispatchTimeoutNanos, int32_t listenBacklog,
                                       int64_t maximumConcurrentRequestsPerConnection,
                                       int64_t maximumConcurrentRequests,
                                       std::optional<int64_t> maximumInFlightRecordBytes) {
        auto atLeastOne = [](int64_t v) { return std::max<int64_t>(1, v); };
        RPCServerConfiguration c;
        c.maximumRecordBytes = atLeastOne(maximumRecordBytes);
        c.maximumConnections = atLeastOne(maximumConnections);
        c.receiveChunkBytes = atLeastOne(receiveChunkBytes);
        c.idleTimeoutNanos = idleTimeoutNanos;
        c.keepAliveTimeoutNanos = keepAliveTimeoutNanos;
        c.dispatchTimeoutNanos = dispatchTimeoutNanos;
        c.listenBacklog = std::max<int32_t>(1, listenBacklog);
        c.maximumConcurrentRequestsPerConnection = atLeastOne(maximumConcurrentRequestsPerConnection);
        c.maximumConcurrentRequests = atLeastOne(maximumConcurrentRequests);
        // Falls back to the size of one record, so that a single record of the largest size fits.
        // With maximumRecordBytes 4096 and no value given it is 4096; an explicit 0 becomes 1.
        c.maximumInFlightRecordBytes = atLeastOne(maximumInFlightRecordBytes.value_or(maximumRecordBytes));
        return c;
    }
    // Only an absent value falls back. An explicit 0 is returned as 0.
    uint64_t effectiveDispatchTimeoutNanos() const { return dispatchTimeoutNanos.value_or(idleTimeoutNanos); }
};

}  // namespace ferrovel
