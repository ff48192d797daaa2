// The loopback NFS server through libnfs, each figure beside baselines measured in the same run:
// - listing the 10,002 entries of "Design" (entries/s), beside the store's own enumerate plus
//   attributes and readdir plus lstat of 10,002 files in shared memory; goal at least 25,000/s;
// - a 100 MiB sequential read in 1 MiB nfs_preads (MB/s), beside the store's read, pread of a file in
//   shared memory and a raw loopback TCP floor (1 MiB answers to 16-byte requests, the answers taken
//   in turn from 100 MiB as the read's are); goal at least half the floor;
// - a 100 MiB write in 3,072-byte pieces, synchronous and 16 in flight, into a store seeded empty,
//   beside the store's own write and pwrite of the same pieces into shared memory;
// - 100 MiB in WRITEs of 64 KiB and 1 MiB, one at a time and 16 in flight, through an RPC client of
//   this file's own (libnfs cannot encode a WRITE of 4 KiB or more), beside raw loopback TCP sending
//   the same pieces of the same 100 MiB, each answered by 128 bytes with as many in flight; goal: 1 MiB
//   at least half of it. Both print the fastest and slowest repetition and the page faults the process
//   took per 4 KiB page written. The 1 MiB WRITEs also go into a file emptied before each pass, each
//   write growing it;
// - nfs_stat64 of "Design/hello.txt" per second, beside the NULL round trip, lstat and a 4-byte TCP
//   echo; goal: NULL within three times the echo.
// Each runs three times and reports the median (the RPC writes and their floor, whose single passes
// are short, seven times); Google Benchmark prints the core count and the load.
// The repetitions of all cases run in a random order, so a change in a shared machine's load falls
// on a figure and its baselines alike, and each bulk case makes one untimed pass first, so neither a
// figure nor its baseline pays for first touches.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <nfsc/libnfs.h>
// After libnfs.h, which defines what it needs.
#include <nfsc/libnfs-raw.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelDriveLegacySpike/Server/LoopbackNFSServer.h"
#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"
#include "bench/BenchFiles.h"
#include "bench/InterleavedRuns.h"
#include "platform/Dispatch/DispatchSource.h"
#include "platform/Dispatch/LiveDispatch.h"

using namespace ferrovel;

namespace {

constexpr uint64_t kMiB = 1'048'576;
constexpr uint64_t kBulk = 100 * kMiB;
constexpr size_t kPiece = 3'072;
constexpr int64_t kDesignEntries = 10'002;

uint64_t wallClockMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// One server over its own store, listening on loopback, and a libnfs context mounted on it.
class Served {
public:
    explicit Served(DriveFixtureSeed seed)
        : store_(std::make_shared<InMemoryDriveStore>(seed)),
          server_(store_, LoopbackNFSServer::makeMountSecret(), "Ferrovel Drive", false, 120'000'000'000ull,
                  LoopbackNFSServer::Environment{
                      queues_, std::make_shared<platform::LiveDispatchSourceFactory>(), wallClockMs}) {
        port_ = server_.start(std::nullopt).nfs;
        nfs_ = nfs_init_context();
        nfs_set_timeout(nfs_, 60'000);
        nfs4_set_client_name(nfs_, "bench");
        const std::string url =
            "nfs://127.0.0.1" + server_.exportPath() + "?version=4&nfsport=" + std::to_string(port_);
        struct nfs_url* parsed = nfs_parse_url_dir(nfs_, url.c_str());
        if (!parsed || nfs_mount(nfs_, parsed->server, parsed->path) != 0)
            std::abort();
        nfs_destroy_url(parsed);
    }
    ~Served() {
        nfs_destroy_context(nfs_);
        server_.stop();
    }
    nfs_context* nfs() { return nfs_; }
    InMemoryDriveStore& store() { return *store_; }
    uint16_t port() const { return port_; }
    const std::string& exportPath() const { return server_.exportPath(); }

private:
    std::shared_ptr<platform::LiveDispatchQueueFactory> queues_ =
        std::make_shared<platform::LiveDispatchQueueFactory>(4);
    std::shared_ptr<InMemoryDriveStore> store_;
    LoopbackNFSServer server_;
    uint16_t port_ = 0;
    nfs_context* nfs_ = nullptr;
};

Bytes payload(uint64_t size) {
    Bytes bytes(size);
    bench::fillPseudoRandom(std::span<uint8_t>(bytes));
    return bytes;
}

// The compatibility tree with a 100 MiB file "Client Docs/big.bin" written through the store.
Served& compatibility() {
    static Served served(DriveFixtureSeed::compatibility);
    static const bool seeded = [] {
        InMemoryDriveStore& store = served.store();
        const DriveNodeID docs = store.lookup("Client Docs", store.root()).id;
        const DriveNodeID big = store.createFile("big.bin", docs).id;
        const Bytes bytes = payload(kBulk);
        const DriveHandleID h = store.open(big, DriveOpenMode::write());
        for (uint64_t at = 0; at < kBulk; at += kMiB)
            store.write(h, at, ByteView(bytes.data() + at, kMiB));
        store.close(h);
        return true;
    }();
    (void)seeded;
    return served;
}

Served& empty() {
    static Served served(DriveFixtureSeed::empty);
    return served;
}

const bench::ScratchFolder& scratch() {
    static const bench::ScratchFolder folder("nfs", bench::ScratchPlace::sharedMemory);
    static const bool made = [] {
        std::filesystem::create_directory(folder.path() / "listing");
        for (int64_t i = 0; i < kDesignEntries; ++i)
            std::ofstream(folder.path() / "listing" / ("file " + std::to_string(i) + ".txt")) << "x";
        const Bytes bytes = payload(kBulk);
        folder.writeFile("big.bin", bytes);
        return true;
    }();
    (void)made;
    return folder;
}

// Runs libnfs's event loop until the flag is set.
void serviceUntil(nfs_context* nfs, const bool& done) {
    while (!done) {
        pollfd p{nfs_get_fd(nfs), static_cast<short>(nfs_which_events(nfs)), 0};
        if (poll(&p, 1, 60'000) <= 0 || nfs_service(nfs, p.revents) < 0)
            std::abort();
    }
}

// --- Listing ---------------------------------------------------------------------------------------

void BM_ListDesignThroughLibnfs(benchmark::State& state) {
    nfs_context* nfs = compatibility().nfs();
    int64_t listed = 0;
    for (auto _ : state) {
        struct nfsdir* dir = nullptr;
        if (nfs_opendir(nfs, "Design", &dir) != 0) {
            state.SkipWithError(nfs_get_error(nfs));
            break;
        }
        while (nfs_readdir(nfs, dir))
            ++listed;
        nfs_closedir(nfs, dir);
    }
    state.SetItemsProcessed(listed);
}

void BM_StoreEnumerateAndAttributes(benchmark::State& state) {
    InMemoryDriveStore& store = compatibility().store();
    const DriveNodeID design = store.lookup("Design", store.root()).id;
    int64_t listed = 0;
    for (auto _ : state) {
        std::optional<DriveDirectoryCursor> cursor;
        do {
            const DriveDirectoryPage page = store.enumerate(design, cursor, 4'096);
            for (const auto& entry : page.entries) {
                benchmark::DoNotOptimize(store.attributes(entry.id));
                ++listed;
            }
            cursor = page.nextCursor;
        } while (cursor);
    }
    state.SetItemsProcessed(listed);
}

void BM_SharedMemoryReaddirAndLstat(benchmark::State& state) {
    const std::string folder = (scratch().path() / "listing").string();
    int64_t listed = 0;
    for (auto _ : state) {
        DIR* dir = opendir(folder.c_str());
        while (dirent* entry = readdir(dir)) {
            struct stat st {};
            lstat((folder + "/" + entry->d_name).c_str(), &st);
            ++listed;
        }
        closedir(dir);
    }
    state.SetItemsProcessed(listed);
}

// --- Sequential read -------------------------------------------------------------------------------

// The 100 MiB in 1 MiB nfs_preads into one buffer.
bool readThroughLibnfs(nfs_context* nfs, Bytes& buffer) {
    struct nfsfh* fh = nullptr;
    if (nfs_open(nfs, "Client Docs/big.bin", O_RDONLY, &fh) != 0)
        return false;
    for (uint64_t at = 0; at < kBulk; at += kMiB)
        if (nfs_pread(nfs, fh, at, kMiB, buffer.data()) != static_cast<int>(kMiB))
            std::abort();
    nfs_close(nfs, fh);
    return true;
}

void BM_Read100MiBThroughLibnfs(benchmark::State& state) {
    nfs_context* nfs = compatibility().nfs();
    Bytes buffer(kMiB);
    if (!readThroughLibnfs(nfs, buffer)) {
        state.SkipWithError(nfs_get_error(nfs));
        return;
    }
    for (auto _ : state)
        readThroughLibnfs(nfs, buffer);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void BM_Read100MiBFromTheStore(benchmark::State& state) {
    InMemoryDriveStore& store = compatibility().store();
    const DriveNodeID big = store.lookup("big.bin", store.lookup("Client Docs", store.root()).id).id;
    auto readAll = [&] {
        const DriveHandleID h = store.open(big, DriveOpenMode::read());
        for (uint64_t at = 0; at < kBulk; at += kMiB)
            benchmark::DoNotOptimize(store.read(h, at, kMiB));
        store.close(h);
    };
    readAll();
    for (auto _ : state)
        readAll();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void BM_Read100MiBFromSharedMemory(benchmark::State& state) {
    const std::string path = (scratch().path() / "big.bin").string();
    Bytes buffer(kMiB);
    auto readAll = [&] {
        const int fd = open(path.c_str(), O_RDONLY);
        for (uint64_t at = 0; at < kBulk; at += kMiB)
            if (pread(fd, buffer.data(), kMiB, static_cast<off_t>(at)) != static_cast<ssize_t>(kMiB))
                std::abort();
        close(fd);
    };
    readAll();
    for (auto _ : state)
        readAll();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// A loopback TCP server thread that answers each request of requestBytes with the next answerBytes of
// its source, starting over at its end. A source as large as the file a read serves keeps the floor
// sending from memory as cold as the server's, not from one buffer that stays in the cache.
class LoopbackAnswerer {
public:
    LoopbackAnswerer(size_t requestBytes, size_t answerBytes, size_t sourceBytes = 0)
        : request_(requestBytes), answerBytes_(answerBytes), source_(std::max(sourceBytes, answerBytes)) {
        bench::fillPseudoRandom(std::span<uint8_t>(source_));
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        thread_ = std::thread([this] { serve(); });
        client_ = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (connect(client_, reinterpret_cast<sockaddr*>(&address), length) != 0)
            std::abort();
    }
    ~LoopbackAnswerer() {
        shutdown(client_, SHUT_RDWR);
        close(client_);
        thread_.join();
        close(listener_);
    }
    // One request out, its whole answer back.
    void roundTrip() {
        if (!sendAll(client_, request_.data(), request_.size()) ||
            !receiveAll(client_, buffer(), answerBytes_))
            std::abort();
    }
    // `count` requests with up to `window` of them unanswered (the answers are small, so the
    // answering side never waits to send while this side sends). The requests are the pieces of
    // `source` in turn when one is given, so they are sent from memory as cold as a client's that
    // sends a large file; otherwise one buffer, sent again and again.
    void pipelined(uint64_t count, int window, const Bytes* source = nullptr) {
        uint64_t sent = 0, answered = 0;
        const size_t pieces = source ? source->size() / request_.size() : 1;
        while (answered < count) {
            while (sent < count && sent - answered < static_cast<uint64_t>(window)) {
                const uint8_t* piece =
                    source ? source->data() + (sent % pieces) * request_.size() : request_.data();
                if (!sendAll(client_, piece, request_.size()))
                    std::abort();
                ++sent;
            }
            if (!receiveAll(client_, buffer(), answerBytes_))
                std::abort();
            ++answered;
        }
    }

private:
    static bool sendAll(int fd, const uint8_t* data, size_t size) {
        for (size_t done = 0; done < size;) {
            const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    static bool receiveAll(int fd, uint8_t* data, size_t size) {
        for (size_t done = 0; done < size;) {
            const ssize_t n = recv(fd, data + done, size - done, 0);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    uint8_t* buffer() {
        received_.resize(answerBytes_);
        return received_.data();
    }
    void serve() {
        const int fd = accept(listener_, nullptr, nullptr);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        Bytes request(request_.size());
        for (size_t at = 0; receiveAll(fd, request.data(), request.size()) &&
                            sendAll(fd, source_.data() + at, answerBytes_);) {
            at = at + 2 * answerBytes_ <= source_.size() ? at + answerBytes_ : 0;
        }
        close(fd);
    }

    Bytes request_;
    size_t answerBytes_;
    Bytes source_, received_;
    int listener_ = -1, client_ = -1;
    std::thread thread_;
};

void BM_TcpFloor1MiBAnswers(benchmark::State& state) {
    LoopbackAnswerer answerer(16, kMiB, kBulk);
    for (uint64_t at = 0; at < kBulk; at += kMiB)
        answerer.roundTrip();
    for (auto _ : state)
        for (uint64_t at = 0; at < kBulk; at += kMiB)
            answerer.roundTrip();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// --- Writes of 3,072-byte pieces -------------------------------------------------------------------

const Bytes& writeSource() {
    static const Bytes bytes = payload(kBulk);
    return bytes;
}

void removeWritten(Served& served) {
    served.store().remove("written.bin", served.store().root());
}

void BM_Write100MiBThroughLibnfs(benchmark::State& state) {
    Served& served = empty();
    nfs_context* nfs = served.nfs();
    const Bytes& source = writeSource();
    for (auto _ : state) {
        struct nfsfh* fh = nullptr;
        if (nfs_create(nfs, "written.bin", O_WRONLY, 0644, &fh) != 0) {
            state.SkipWithError(nfs_get_error(nfs));
            break;
        }
        for (uint64_t at = 0; at < kBulk; at += kPiece) {
            const size_t n = std::min<uint64_t>(kPiece, kBulk - at);
            if (nfs_pwrite(nfs, fh, at, n, source.data() + at) != static_cast<int>(n))
                std::abort();
        }
        nfs_close(nfs, fh);
        state.PauseTiming();
        removeWritten(served);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

struct AsyncWrites {
    nfs_context* nfs = nullptr;
    struct nfsfh* fh = nullptr;
    const Bytes* source = nullptr;
    uint64_t next = 0;
    int inFlight = 0;
    bool failed = false;
    bool done = false;

    void issue() {
        while (inFlight < 16 && next < kBulk) {
            const size_t n = std::min<uint64_t>(kPiece, kBulk - next);
            if (nfs_pwrite_async(nfs, fh, next, n, source->data() + next, completed, this) != 0)
                std::abort();
            next += n;
            ++inFlight;
        }
        done = inFlight == 0 && next >= kBulk;
    }
    static void completed(int status, nfs_context*, void*, void* self) {
        auto* writes = static_cast<AsyncWrites*>(self);
        if (status < 0)
            writes->failed = true;
        --writes->inFlight;
        writes->issue();
    }
};

void BM_Write100MiBThroughLibnfs16InFlight(benchmark::State& state) {
    Served& served = empty();
    nfs_context* nfs = served.nfs();
    for (auto _ : state) {
        AsyncWrites writes{nfs, nullptr, &writeSource()};
        if (nfs_create(nfs, "written.bin", O_WRONLY, 0644, &writes.fh) != 0) {
            state.SkipWithError(nfs_get_error(nfs));
            break;
        }
        writes.issue();
        serviceUntil(nfs, writes.done);
        if (writes.failed) {
            state.SkipWithError("a write failed");
            break;
        }
        nfs_close(nfs, writes.fh);
        state.PauseTiming();
        removeWritten(served);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void BM_Write100MiBIntoTheStore(benchmark::State& state) {
    InMemoryDriveStore store(DriveFixtureSeed::empty);
    const Bytes& source = writeSource();
    for (auto _ : state) {
        const DriveNodeID node = store.createFile("written.bin", store.root()).id;
        const DriveHandleID h = store.open(node, DriveOpenMode::write());
        for (uint64_t at = 0; at < kBulk; at += kPiece) {
            const size_t n = std::min<uint64_t>(kPiece, kBulk - at);
            store.write(h, at, ByteView(source.data() + at, n));
        }
        store.close(h);
        state.PauseTiming();
        store.remove("written.bin", store.root());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void BM_Write100MiBIntoSharedMemory(benchmark::State& state) {
    const std::string path = (scratch().path() / "written.bin").string();
    const Bytes& source = writeSource();
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (uint64_t at = 0; at < kBulk; at += kPiece) {
            const size_t n = std::min<uint64_t>(kPiece, kBulk - at);
            if (pwrite(fd, source.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
                std::abort();
        }
        close(fd);
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// --- Large writes through an RPC client of the benchmark's own ---------------------------------------

// libnfs cannot encode a WRITE of 4 KiB or more, so these calls are made here: AUTH_SYS, COMPOUND
// {PUTFH, WRITE} with the anonymous state, each call one record sent with one gathered write whose
// data part is the caller's buffer, and `window` calls unanswered at most.
class RpcWriteClient {
public:
    RpcWriteClient(uint16_t port, const std::string& exportPath, const std::string& fileName) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            std::abort();
        // The file's handle: from the root down the export path to the file.
        Bytes ops;
        uint32_t count = 0;
        putWord(ops, 24);  // PUTROOTFH
        ++count;
        size_t from = 1;
        const std::string path = exportPath + "/" + fileName;
        while (from <= path.size()) {
            const size_t slash = std::min(path.find('/', from), path.size());
            putWord(ops, 15);  // LOOKUP
            putOpaque(ops, reinterpret_cast<const uint8_t*>(path.data() + from), slash - from);
            ++count;
            from = slash + 1;
        }
        putWord(ops, 10);  // GETFH
        ++count;
        Bytes call = callHeader(count);
        call.insert(call.end(), ops.begin(), ops.end());
        sendRecord(call, nullptr, 0);
        Reader reply(receiveReply());
        for (uint32_t i = 0; i + 1 < count; ++i)
            reply.operation();
        reply.operation();
        handle_ = reply.opaque();
    }
    ~RpcWriteClient() { close(fd_); }

    // Writes `size` bytes of `source` from offset 0 in `piece`-byte WRITEs.
    void write(const Bytes& source, uint64_t size, size_t piece, int window) {
        uint64_t sent = 0, answered = 0, expected = 0;
        while (answered < size) {
            while (sent < size && (sent - answered) / piece < static_cast<uint64_t>(window)) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, size - sent));
                Bytes call = callHeader(2);
                putWord(call, 22);  // PUTFH
                putOpaque(call, handle_.data(), handle_.size());
                putWord(call, 38);  // WRITE
                putWord(call, 0);   // the anonymous state: seqid 0 and 12 zero bytes
                call.insert(call.end(), 12, 0);
                putWord(call, static_cast<uint32_t>(sent >> 32));
                putWord(call, static_cast<uint32_t>(sent));
                putWord(call, 0);  // UNSTABLE4; the data's length and bytes follow in sendRecord
                sendRecord(call, source.data() + sent, n);
                sent += n;
            }
            Reader reply(receiveReply());
            reply.operation();
            reply.operation();
            const uint32_t written = reply.word();
            expected = std::min<uint64_t>(piece, size - answered);
            if (written != expected)
                std::abort();
            answered += written;
        }
    }

private:
    static void putWord(Bytes& out, uint32_t word) {
        const uint32_t big = htonl(word);
        const auto* p = reinterpret_cast<const uint8_t*>(&big);
        out.insert(out.end(), p, p + 4);
    }
    static void putOpaque(Bytes& out, const uint8_t* data, size_t size) {
        putWord(out, static_cast<uint32_t>(size));
        out.insert(out.end(), data, data + size);
        out.insert(out.end(), (4 - size % 4) % 4, 0);
    }
    // RPC call of NFSv4 COMPOUND with this process's AUTH_SYS, an empty tag, minor version 0 and
    // `operations` operations to follow.
    Bytes callHeader(uint32_t operations) {
        Bytes out;
        for (uint32_t word : {++xid_, 0u, 2u, 100'003u, 4u, 1u, 1u})
            putWord(out, word);
        Bytes auth;
        putWord(auth, 0);
        putOpaque(auth, reinterpret_cast<const uint8_t*>("bench"), 5);
        putWord(auth, static_cast<uint32_t>(getuid()));
        putWord(auth, static_cast<uint32_t>(getgid()));
        putWord(auth, 0);
        putOpaque(out, auth.data(), auth.size());
        putWord(out, 0);
        putWord(out, 0);
        putWord(out, 0);  // tag
        putWord(out, 0);  // minor version
        putWord(out, operations);
        return out;
    }
    // One record, the call's head and then `size` bytes of `data` and their padding, in one writev.
    void sendRecord(Bytes head, const uint8_t* data, size_t size) {
        static const uint8_t zeros[4] = {};
        if (data)
            putWord(head, static_cast<uint32_t>(size));
        const size_t padding = data ? (4 - size % 4) % 4 : 0;
        Bytes marker;
        putWord(marker, 0x8000'0000u | static_cast<uint32_t>(head.size() + size + padding));
        iovec parts[4] = {{marker.data(), 4}, {head.data(), head.size()}, {const_cast<uint8_t*>(data), size},
                          {const_cast<uint8_t*>(zeros), padding}};
        size_t total = 4 + head.size() + size + padding;
        int first = 0;
        while (total > 0) {
            const ssize_t n = writev(fd_, parts + first, 4 - first);
            if (n <= 0)
                std::abort();
            total -= static_cast<size_t>(n);
            for (size_t left = static_cast<size_t>(n); left > 0 && first < 4;) {
                const size_t take = std::min(left, parts[first].iov_len);
                parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + take;
                parts[first].iov_len -= take;
                left -= take;
                if (parts[first].iov_len == 0)
                    ++first;
            }
            while (first < 4 && parts[first].iov_len == 0)
                ++first;
        }
    }
    void receiveExactly(uint8_t* data, size_t size) {
        for (size_t done = 0; done < size;) {
            const ssize_t n = recv(fd_, data + done, size - done, 0);
            if (n <= 0)
                std::abort();
            done += static_cast<size_t>(n);
        }
    }
    // The next reply's COMPOUND result, past the RPC header, its status and its tag; aborts on a
    // refusal.
    Bytes receiveReply() {
        uint8_t marker[4];
        receiveExactly(marker, 4);
        uint32_t length = 0;
        std::memcpy(&length, marker, 4);
        length = ntohl(length);
        if (!(length & 0x8000'0000u))
            std::abort();  // this server answers in one fragment
        Bytes record(length & 0x7FFF'FFFFu);
        receiveExactly(record.data(), record.size());
        Reader r(std::move(record));
        r.word();  // xid
        if (r.word() != 1 || r.word() != 0)
            std::abort();  // a reply, accepted
        r.word();
        r.opaque();  // verifier
        if (r.word() != 0 || r.word() != 0)
            std::abort();  // SUCCESS, NFS4_OK
        r.opaque();  // tag
        r.word();    // result count
        return r.rest();
    }
    // Reads XDR words and opaques off a reply.
    class Reader {
    public:
        explicit Reader(Bytes bytes) : bytes_(std::move(bytes)) {}
        uint32_t word() {
            if (at_ + 4 > bytes_.size())
                std::abort();
            uint32_t value = 0;
            std::memcpy(&value, bytes_.data() + at_, 4);
            at_ += 4;
            return ntohl(value);
        }
        Bytes opaque() {
            const uint32_t size = word();
            if (at_ + size > bytes_.size())
                std::abort();
            Bytes value(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                        bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
            at_ += (size + 3) / 4 * 4;
            return value;
        }
        // An operation's number and its status, which must be NFS4_OK.
        void operation() {
            word();
            if (word() != 0)
                std::abort();
        }
        Bytes rest() const { return Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), bytes_.end()); }

    private:
        Bytes bytes_;
        size_t at_ = 0;
    };

    int fd_ = -1;
    uint32_t xid_ = 0;
    Bytes handle_;
};

// 100 MiB in WRITEs of state.range(0) bytes with state.range(1) unanswered at most, into one file of
// an empty store, overwritten on each pass after the first.
// The page faults the whole process has taken so far (the server's threads with the client's).
int64_t minorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Faults per 4 KiB page of what the timed passes wrote: about 0 when every write lands in memory
// already touched, 1 or more when each goes into fresh memory.
void countFaultsPerPage(benchmark::State& state, int64_t faultsBefore) {
    const double pages = static_cast<double>(state.iterations()) * static_cast<double>(kBulk) / 4'096.0;
    state.counters["faults_per_page"] = static_cast<double>(minorFaults() - faultsBefore) / pages;
}

void BM_Write100MiBThroughRpc(benchmark::State& state) {
    Served& served = empty();
    const auto piece = static_cast<size_t>(state.range(0));
    const int window = static_cast<int>(state.range(1));
    static const bool created = (served.store().createFile("large.bin", served.store().root()), true);
    (void)created;
    RpcWriteClient client(served.port(), served.exportPath(), "large.bin");
    client.write(writeSource(), kBulk, piece, window);
    // The untimed pass must have left the source's bytes in the file, each where it was written.
    InMemoryDriveStore& store = served.store();
    const DriveHandleID h = store.open(store.lookup("large.bin", store.root()).id, DriveOpenMode::read());
    for (uint64_t at = 0; at < kBulk; at += kMiB) {
        if (store.read(h, at, kMiB) != Bytes(writeSource().begin() + static_cast<std::ptrdiff_t>(at),
                                              writeSource().begin() + static_cast<std::ptrdiff_t>(at + kMiB))) {
            state.SkipWithError("the store does not hold the bytes written");
            break;
        }
    }
    store.close(h);
    const int64_t faults = minorFaults();
    for (auto _ : state)
        client.write(writeSource(), kBulk, piece, window);
    countFaultsPerPage(state, faults);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// The same WRITEs into a file emptied before each pass, so that every write grows it, as a copy onto
// the drive does.
void BM_Write100MiBThroughRpcIntoAnEmptyFile(benchmark::State& state) {
    Served& served = empty();
    const auto piece = static_cast<size_t>(state.range(0));
    const int window = static_cast<int>(state.range(1));
    InMemoryDriveStore& store = served.store();
    static const DriveNodeID node = store.createFile("grown.bin", store.root()).id;
    RpcWriteClient client(served.port(), served.exportPath(), "grown.bin");
    auto truncate = [&] { store.setAttributes(DriveAttributeUpdate{.size = 0}, node); };
    client.write(writeSource(), kBulk, piece, window);
    const int64_t faults = minorFaults();
    for (auto _ : state) {
        state.PauseTiming();
        truncate();
        state.ResumeTiming();
        client.write(writeSource(), kBulk, piece, window);
    }
    countFaultsPerPage(state, faults);
    truncate();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// The floor: the same pieces of the same 100 MiB over raw loopback TCP, each answered by 128 bytes (a
// WRITE's answer is about as long), with the same number unanswered.
void BM_TcpFloorWritePieces(benchmark::State& state) {
    const auto piece = static_cast<size_t>(state.range(0));
    const int window = static_cast<int>(state.range(1));
    LoopbackAnswerer answerer(piece, 128);
    answerer.pipelined(kBulk / piece, window, &writeSource());
    const int64_t faults = minorFaults();
    for (auto _ : state)
        answerer.pipelined(kBulk / piece, window, &writeSource());
    countFaultsPerPage(state, faults);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// --- Growing writes against the store's size ---------------------------------------------------------

// A 3 KiB write that grows a file, in a store of state.range(0) entries, beside a 3 KiB overwrite in
// the same store. The growth is the figure; it should not depend on how many entries the store holds.
InMemoryDriveStore& storeOfEntries(int64_t entries) {
    static std::map<int64_t, std::unique_ptr<InMemoryDriveStore>> stores;
    auto& store = stores[entries];
    if (!store) {
        store = std::make_unique<InMemoryDriveStore>(DriveFixtureSeed::empty);
        const DriveNodeID folder = store->createDirectory("entries", store->root()).id;
        for (int64_t index = 0; index < entries; ++index) {
            char name[32];
            std::snprintf(name, sizeof name, "file%06lld.txt", static_cast<long long>(index));
            store->createFile(name, folder);
        }
    }
    return *store;
}

void growingOrOverwriting(benchmark::State& state, bool grow) {
    InMemoryDriveStore& store = storeOfEntries(state.range(0));
    const DriveNodeID node = store.createFile("growing.bin", store.root()).id;
    const DriveHandleID h = store.open(node, DriveOpenMode::write());
    const Bytes piece = payload(kPiece);
    uint64_t at = 0;
    for (auto _ : state) {
        store.write(h, grow ? at : 0, ByteView(piece.data(), piece.size()));
        at += kPiece;
        if (grow && at >= 64 * kMiB) {  // stays far below the byte budget
            state.PauseTiming();
            store.setAttributes(DriveAttributeUpdate{.size = 0}, node);
            at = 0;
            state.ResumeTiming();
        }
    }
    store.close(h);
    store.remove("growing.bin", store.root());
}

void BM_GrowingWrite3KiBIntoTheStore(benchmark::State& state) { growingOrOverwriting(state, true); }
void BM_Overwrite3KiBInTheStore(benchmark::State& state) { growingOrOverwriting(state, false); }

// --- Small round trips -----------------------------------------------------------------------------

void BM_StatThroughLibnfs(benchmark::State& state) {
    nfs_context* nfs = compatibility().nfs();
    for (auto _ : state) {
        struct nfs_stat_64 st {};
        if (nfs_stat64(nfs, "Design/hello.txt", &st) != 0)
            std::abort();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_NullRoundTrip(benchmark::State& state) {
    nfs_context* nfs = compatibility().nfs();
    rpc_context* rpc = nfs_get_rpc_context(nfs);
    for (auto _ : state) {
        bool done = false;
        auto answered = [](rpc_context*, int status, void*, void* flag) {
            if (status != RPC_STATUS_SUCCESS)
                std::abort();
            *static_cast<bool*>(flag) = true;
        };
        if (rpc_nfs4_null_async(rpc, answered, &done) != 0)
            std::abort();
        serviceUntil(nfs, done);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Lstat(benchmark::State& state) {
    const std::string path = (scratch().path() / "listing" / "file 1.txt").string();
    for (auto _ : state) {
        struct stat st {};
        benchmark::DoNotOptimize(lstat(path.c_str(), &st));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TcpEcho4Bytes(benchmark::State& state) {
    LoopbackAnswerer answerer(4, 4);
    for (auto _ : state)
        answerer.roundTrip();
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

#define FERROVEL_NFS_BENCH(fn) BENCHMARK(fn)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()

FERROVEL_NFS_BENCH(BM_ListDesignThroughLibnfs)->Unit(benchmark::kMillisecond);
FERROVEL_NFS_BENCH(BM_StoreEnumerateAndAttributes)->Unit(benchmark::kMillisecond);
FERROVEL_NFS_BENCH(BM_SharedMemoryReaddirAndLstat)->Unit(benchmark::kMillisecond);
FERROVEL_NFS_BENCH(BM_Read100MiBThroughLibnfs)->Unit(benchmark::kMillisecond)->Iterations(1);
FERROVEL_NFS_BENCH(BM_Read100MiBFromTheStore)->Unit(benchmark::kMillisecond)->Iterations(1);
FERROVEL_NFS_BENCH(BM_Read100MiBFromSharedMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
FERROVEL_NFS_BENCH(BM_TcpFloor1MiBAnswers)->Unit(benchmark::kMillisecond)->Iterations(1);
FERROVEL_NFS_BENCH(BM_Write100MiBThroughLibnfs)->Unit(benchmark::kMillisecond)->Iterations(1);
FERROVEL_NFS_BENCH(BM_Write100MiBThroughLibnfs16InFlight)->Unit(benchmark::kMillisecond)->Iterations(1);
FERROVEL_NFS_BENCH(BM_Write100MiBIntoTheStore)->Unit(benchmark::kMillisecond)->Iterations(1);
FERROVEL_NFS_BENCH(BM_Write100MiBIntoSharedMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
// The RPC writes and their floor print the spread of their repetitions beside the median.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double slowest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
// Seven single passes of 100 MiB for each piece size and number in flight.
void writePasses(benchmark::internal::Benchmark* b, const std::vector<int64_t>& pieces) {
    b->ArgsProduct({pieces, {1, 16}})
        ->ArgNames({"piece", "inFlight"})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(7)
        ->ComputeStatistics("min", fastest)
        ->ComputeStatistics("max", slowest);
}
void smallAndLargePieces(benchmark::internal::Benchmark* b) { writePasses(b, {65'536, 1'048'576}); }
void largePieces(benchmark::internal::Benchmark* b) { writePasses(b, {1'048'576}); }
FERROVEL_NFS_BENCH(BM_Write100MiBThroughRpc)->Apply(smallAndLargePieces);
FERROVEL_NFS_BENCH(BM_Write100MiBThroughRpcIntoAnEmptyFile)->Apply(largePieces);
FERROVEL_NFS_BENCH(BM_TcpFloorWritePieces)->Apply(smallAndLargePieces);
FERROVEL_NFS_BENCH(BM_GrowingWrite3KiBIntoTheStore)->Arg(10)->Arg(100'000)->Unit(benchmark::kNanosecond);
FERROVEL_NFS_BENCH(BM_Overwrite3KiBInTheStore)->Arg(10)->Arg(100'000)->Unit(benchmark::kNanosecond);
FERROVEL_NFS_BENCH(BM_StatThroughLibnfs)->Unit(benchmark::kMicrosecond);
FERROVEL_NFS_BENCH(BM_NullRoundTrip)->Unit(benchmark::kMicrosecond);
FERROVEL_NFS_BENCH(BM_Lstat)->Unit(benchmark::kMicrosecond);
FERROVEL_NFS_BENCH(BM_TcpEcho4Bytes)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    ferrovel::bench::initializeInterleaved(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
