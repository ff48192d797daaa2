#pragma once
// The server object on real loopback sockets and a libnfs client of it: one mounted context, the
// fixture that owns the server over a fresh in-memory store, and whole-file reads on either side.
#include <gtest/gtest.h>

#include <nfsc/libnfs.h>

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelDriveLegacySpike/Server/LoopbackNFSServer.h"
#include "FerrovelDriveLegacySpike/Tool/ControlledDriveStore.h"
#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"
#include "platform/Dispatch/DispatchSource.h"
#include "platform/Dispatch/LiveDispatch.h"

namespace ferrovel::testing {

inline uint64_t wallClockMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// One libnfs context mounted on a URL, or the error it gave.
class NFSClient {
public:
    explicit NFSClient(const std::string& url, const std::string& name = "ferrovel-test")
        : nfs_(nfs_init_context()) {
        nfs_set_timeout(nfs_, 10'000);
        nfs4_set_client_name(nfs_, name.c_str());
        struct nfs_url* parsed = nfs_parse_url_dir(nfs_, url.c_str());
        if (!parsed) {
            error_ = nfs_get_error(nfs_);
            return;
        }
        mounted_ = nfs_mount(nfs_, parsed->server, parsed->path) == 0;
        if (!mounted_)
            error_ = nfs_get_error(nfs_);
        nfs_destroy_url(parsed);
    }
    ~NFSClient() { nfs_destroy_context(nfs_); }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    int stat(const std::string& path, struct nfs_stat_64& st) { return nfs_stat64(nfs_, path.c_str(), &st); }
    struct nfs_context* context() {
        return nfs_;
    }
    // The names a directory lists, "." and ".." left out, in the order they came; none when it fails.
    std::optional<std::vector<std::string>> list(const std::string& path) {
        struct nfsdir* dir = nullptr;
        if (nfs_opendir(nfs_, path.c_str(), &dir) != 0)
            return std::nullopt;
        std::vector<std::string> names;
        while (struct nfsdirent* entry = nfs_readdir(nfs_, dir)) {
            const std::string name = entry->name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        nfs_closedir(nfs_, dir);
        return names;
    }

private:
    struct nfs_context* nfs_;
    bool mounted_ = false;
    std::string error_;
};

class LoopbackNFSServerFixture : public ::testing::Test {
protected:
    LoopbackNFSServerFixture() { rebuild(LoopbackNFSServer::makeMountSecret()); }
    ~LoopbackNFSServerFixture() override { server.reset(); }

    // storeMayWait serves the store through a wrapper that does not promise to answer without
    // waiting, so every COMPOUND goes to the server's workers.
    void rebuild(Bytes secret, bool splitExportRootChildren = false,
                 DriveFixtureSeed seed = DriveFixtureSeed::compatibility, bool storeMayWait = false) {
        server.reset();
        store = std::make_shared<InMemoryDriveStore>(seed);
        std::shared_ptr<DriveStore> served = store;
        if (storeMayWait)
            served = std::make_shared<ControlledDriveStore>(store, std::chrono::hours(1),
                                                            std::chrono::nanoseconds(0));
        server = std::make_unique<LoopbackNFSServer>(
            served, std::move(secret), "Ferrovel Drive", splitExportRootChildren, 120'000'000'000ull,
            LoopbackNFSServer::Environment{queues, sources, wallClockMs});
    }
    std::string url(uint16_t port, const std::string& path, const std::string& extra = "") const {
        return "nfs://127.0.0.1" + path + "?version=4&nfsport=" + std::to_string(port) + extra;
    }

    std::shared_ptr<platform::LiveDispatchQueueFactory> queues =
        std::make_shared<platform::LiveDispatchQueueFactory>(2);
    std::shared_ptr<platform::LiveDispatchSourceFactory> sources =
        std::make_shared<platform::LiveDispatchSourceFactory>();
    std::shared_ptr<InMemoryDriveStore> store;
    std::unique_ptr<LoopbackNFSServer> server;
};

// Reads a whole file in 1 MiB pieces.
inline Bytes readAll(struct nfs_context* nfs, const std::string& path) {
    struct nfsfh* fh = nullptr;
    if (nfs_open(nfs, path.c_str(), O_RDONLY, &fh) != 0)
        return {};
    Bytes all, piece(1'048'576);
    for (;;) {
        const int n = nfs_pread(nfs, fh, all.size(), piece.size(), piece.data());
        if (n <= 0)
            break;
        all.insert(all.end(), piece.begin(), piece.begin() + n);
    }
    nfs_close(nfs, fh);
    return all;
}

inline Bytes storeBytes(DriveStore& store, DriveNodeID node) {
    const DriveHandleID h = store.open(node, DriveOpenMode::read());
    Bytes all;
    for (;;) {
        const Bytes piece = store.read(h, all.size(), 1'048'576);
        if (piece.empty())
            break;
        all.insert(all.end(), piece.begin(), piece.end());
    }
    store.close(h);
    return all;
}

}  // namespace ferrovel::testing
