// The two-desktop pair with the shared drive in use: A shares two folders of its home (seeded as the
// share registry stores them), both programs mount through the stand-in mount tool (this machine's
// kernel has no NFS client), and B's volume is read through its loopback NFS server with libnfs while
// the stand-in holds B's mount call open. The shared drive tests and the two-program drive benchmark
// share it; each step answers what went wrong, or nothing.
#pragma once

#include <nfsc/libnfs.h>
// After libnfs.h, which the raw interface builds on.
#include <fcntl.h>
#include <nfsc/libnfs-raw-nfs4.h>
#include <nfsc/libnfs-raw.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ferrovel/tests/Run/TwoDesktopsRig.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelDriveLegacySpike/tests/LoopbackNFSServerTestSupport.h"
#include "FerrovelDriveMountKit/Store/DriveName.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Foundation/Defaults.h"
#include "testsupport/TcpPortProbe.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

namespace ferrovel::runtest {

// One side's stand-in mount tool: a link to the stand-in program in a folder of the test's own, whose
// path the side's program is given as FERROVEL_MOUNT_TOOL, and the files the stand-in keeps beside it
// (Ferrovel/tests/programs/MountToolStandIn.cpp).
class MountToolStandIn {
public:
    MountToolStandIn() { std::filesystem::create_symlink(FERROVEL_MOUNT_TOOL_STAND_IN, path()); }
    std::filesystem::path path() const { return folder_.path() / "mount-tool"; }

    // Armed, each call is held until released; disarmed, every call is answered at once.
    void arm() const { std::ofstream(file(".armed")) << "held\n"; }
    void disarm() const { std::filesystem::remove(file(".armed")); }
    // Lets every call up to the numbered one answer.
    void release(long call) const { std::ofstream(file(".released")) << call << "\n"; }

    // The calls so far, in order, one JSON object each.
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> found;
        std::ifstream lines(file(".calls"));
        for (std::string line; std::getline(lines, line);) {
            auto call = nlohmann::json::parse(line, nullptr, false);
            if (call.is_object())
                found.push_back(std::move(call));
        }
        return found;
    }
    // The first call after the first `after`, once it is made.
    std::optional<nlohmann::json> waitForCallAfter(size_t after,
                                                   std::chrono::milliseconds bound = 60s) const {
        std::optional<nlohmann::json> found;
        testsupport::waitFor(
            [&] {
                const auto all = calls();
                if (all.size() > after)
                    found = all[after];
                return found.has_value();
            },
            bound);
        return found;
    }

private:
    std::filesystem::path file(const char* suffix) const { return path().string() + suffix; }
    testsupport::TemporaryFolder folder_{"ferrovel-mount-tool"};
};

// What a mount call asked for: the export and the port of the server behind it.
struct MountCall {
    long number = 0;
    std::string exportPath;  // "/ferrovel/<secret>/<volume>"
    uint16_t port = 0;
    std::string mountPoint;

    static std::optional<MountCall> of(const nlohmann::json& call) {
        const std::string source = call.value("source", "");
        const std::string host = "127.0.0.1:";
        if (source.rfind(host, 0) != 0 || !call.contains("port") || !call["port"].is_number_integer())
            return std::nullopt;
        return MountCall{call.value("call", 0L), source.substr(host.size()),
                         static_cast<uint16_t>(call["port"].get<int>()), call.value("mountPoint", "")};
    }
    std::string url() const {
        return "nfs://127.0.0.1" + exportPath + "?version=4&nfsport=" + std::to_string(port);
    }
};

// Pseudo-random bytes, the same for the same seed.
inline Bytes patterned(size_t size, uint32_t seed) {
    Bytes bytes(size);
    uint32_t x = seed | 1;
    for (auto& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    return bytes;
}

// Every entry under a folder with its kind, size and modification time, symbolic links not followed;
// the paths under `skipped` (and what they hold) left out.
inline std::map<std::string, std::string> treeListing(const std::filesystem::path& root,
                                                      const std::vector<std::filesystem::path>& skipped) {
    std::map<std::string, std::string> listing;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (std::find(skipped.begin(), skipped.end(), it->path()) != skipped.end()) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        listing[it->path().lexically_relative(root).string()] =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return listing;
}

// Sends one COMPOUND on a mounted context's connection, the operations as built, and waits for the
// answer: the status of the whole, or -1 when no answer came.
inline int rawCompound(nfs_context* nfs, std::vector<nfs_argop4>& operations) {
    struct Answer {
        bool done = false;
        int status = -1;
    } answer;
    COMPOUND4args args{};
    args.argarray.argarray_len = static_cast<u_int>(operations.size());
    args.argarray.argarray_val = operations.data();
    rpc_context* rpc = nfs_get_rpc_context(nfs);
    const auto answered = [](rpc_context*, int status, void* data, void* self) {
        auto* into = static_cast<Answer*>(self);
        into->done = true;
        if (status == RPC_STATUS_SUCCESS && data)
            into->status = static_cast<int>(static_cast<COMPOUND4res*>(data)->status);
    };
    if (rpc_nfs4_compound_async(rpc, answered, &args, &answer) != 0)
        return -1;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!answer.done && std::chrono::steady_clock::now() < until) {
        pollfd p{nfs_get_fd(nfs), static_cast<short>(nfs_which_events(nfs)), 0};
        if (::poll(&p, 1, 1000) < 0 || nfs_service(nfs, p.revents) < 0)
            break;
    }
    return answer.done ? answer.status : -1;
}

// The status of a CREATE of a folder by a raw name inside the folder the path names (its components
// below the export root), sent as one COMPOUND so the name reaches the server as it stands.
inline int createFolderByRawName(nfs_context* nfs, const std::string& exportPath,
                                 const std::vector<std::string>& below, std::string name) {
    std::vector<std::string> components;
    std::istringstream parts(exportPath);
    for (std::string part; std::getline(parts, part, '/');)
        if (!part.empty())
            components.push_back(part);
    components.insert(components.end(), below.begin(), below.end());
    std::vector<nfs_argop4> operations;
    nfs_argop4 root{};
    root.argop = OP_PUTROOTFH;
    operations.push_back(root);
    for (auto& component : components) {
        nfs_argop4 lookup{};
        lookup.argop = OP_LOOKUP;
        lookup.nfs_argop4_u.oplookup.objname.utf8string_len = static_cast<u_int>(component.size());
        lookup.nfs_argop4_u.oplookup.objname.utf8string_val = component.data();
        operations.push_back(lookup);
    }
    nfs_argop4 create{};
    create.argop = OP_CREATE;
    create.nfs_argop4_u.opcreate.objtype.type = NF4DIR;
    create.nfs_argop4_u.opcreate.objname.utf8string_len = static_cast<u_int>(name.size());
    create.nfs_argop4_u.opcreate.objname.utf8string_val = name.data();
    operations.push_back(create);
    return rawCompound(nfs, operations);
}

// The file a path names on the other side of the drive, written in `pieceBytes` pieces with up to
// `window` writes in flight through libnfs's asynchronous calls; false when one failed.
inline bool writeThroughLibnfs(nfs_context* nfs, const std::string& path, const Bytes& bytes,
                               size_t pieceBytes, int window) {
    struct Writes {
        nfs_context* nfs;
        struct nfsfh* fh = nullptr;
        const Bytes* source;
        size_t piece;
        int window;
        uint64_t next = 0;
        int inFlight = 0;
        bool failed = false;
        bool done = false;
        void issue() {
            while (!failed && inFlight < window && next < source->size()) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, source->size() - next));
                if (nfs_pwrite_async(nfs, fh, next, n, source->data() + next, completed, this) != 0) {
                    failed = true;
                    break;
                }
                next += n;
                ++inFlight;
            }
            done = inFlight == 0 && (failed || next >= source->size());
        }
        static void completed(int status, nfs_context*, void*, void* self) {
            auto* writes = static_cast<Writes*>(self);
            writes->failed = writes->failed || status < 0;
            --writes->inFlight;
            writes->issue();
        }
    } writes{nfs, nullptr, &bytes, pieceBytes, window};
    if (nfs_create(nfs, path.c_str(), O_WRONLY | O_TRUNC, 0644, &writes.fh) != 0)
        return false;
    writes.issue();
    while (!writes.done) {
        pollfd p{nfs_get_fd(nfs), static_cast<short>(nfs_which_events(nfs)), 0};
        if (::poll(&p, 1, 30'000) <= 0 || nfs_service(nfs, p.revents) < 0) {
            writes.failed = true;
            break;
        }
    }
    return nfs_close(nfs, writes.fh) == 0 && !writes.failed;
}

class SharedDriveRig : public TwoDesktopsRig {
public:
    // A's two shares, in A's home: a writable one and a read-only one (the registry's default), with a
    // folder beside them that neither shares and that the writable share links to.
    static constexpr const char* writableShare = "Projects";
    static constexpr const char* readOnlyShare = "Reference";
    static constexpr const char* bigFile = "big.bin";
    static constexpr size_t bigFileBytes = 10u << 20;
    // "Café menu.txt" with its é decomposed, as a Mac's file system writes names.
    static constexpr const char* decomposedName = "Cafe\xCC\x81 menu.txt";
    static constexpr const char* linkName = "Elsewhere";

    // Why B's drive cannot be mounted by the kernel here; empty where it can (as root, with an NFSv4
    // client in the kernel and mount.nfs4 installed).
    static std::string kernelClientMissing() {
        if (::geteuid() != 0)
            return "not root: the mount tool refuses a mount /etc/fstab does not list";
        if (readFile("/proc/filesystems").find("nfs4") == std::string::npos)
            return "this kernel lists no nfs4 file system in /proc/filesystems";
        if (!std::filesystem::exists("/sbin/mount.nfs4"))
            return "mount.nfs4 (nfs-common) is not installed";
        return {};
    }

    MountToolStandIn standInA, standInB;
    // B mounts through the stand-in; false only where the kernel can mount the drive.
    bool standInForB = true;
    // The name A goes by, when a run gives it one of its own.
    std::optional<std::string> nameOfA;
    size_t sharedFileBytes = bigFileBytes;
    // The user B's desktop and program are, when a run gives B one (root's otherwise).
    const testsupport::ThrowawayUser* userOfB = nullptr;

    std::filesystem::path documentsOfA() const { return a->desktop.home.path() / "Documents"; }
    std::filesystem::path writableOnA() const { return documentsOfA() / writableShare; }
    std::filesystem::path readOnlyOnA() const { return documentsOfA() / readOnlyShare; }

    // Both programs started with A's shares seeded, each mounting through its own stand-in.
    std::string startSharing() {
        prepareSide = [this](Side& side) {
            if (side.letter == "b")
                side.desktop.user = userOfB;
            if (side.letter == "a" || standInForB)
                side.desktop.extraEnvironment["FERROVEL_MOUNT_TOOL"] =
                    (side.letter == "a" ? standInA : standInB).path().string();
            if (side.letter == "a") {
                if (nameOfA) {
                    side.name = *nameOfA;
                    platform::FileDefaultsStore(side.desktop.home.path() / "config" / "ferrovel",
                                                "app.ferrovel", nullptr,
                                                std::make_shared<platform::SystemClock>())
                        .set("app.ferrovel.settings.broadcastDisplayName", side.name);
                }
                seedShares(side);
            }
        };
        return start();
    }

    // The folders of A's shares, their files, and the registry's list naming them.
    void seedShares(Side& side) const {
        const auto documents = side.desktop.home.path() / "Documents";
        const auto projects = documents / writableShare;
        std::filesystem::create_directories(projects / "Nested");
        std::filesystem::create_directories(documents / readOnlyShare);
        std::filesystem::create_directories(documents / "Private");
        const Bytes big = patterned(sharedFileBytes, 7);
        std::ofstream(projects / bigFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
        std::ofstream(projects / "Nested" / "inner.txt") << "inside the nested folder\n";
        std::ofstream(projects / decomposedName) << "soup of the day\n";
        std::ofstream(documents / readOnlyShare / "readme.txt") << "look, don't touch\n";
        std::ofstream(documents / "Private" / "secret.txt") << "not shared\n";
        std::filesystem::create_directory_symlink("../Private", projects / linkName);
        const nlohmann::json records =
            nlohmann::json::array({{{"id", "6A1F4C0E-2B7D-4E59-9A3C-1D2E3F405162"},
                                    {"displayName", writableShare},
                                    {"folderPath", projects.string()},
                                    {"readOnly", false},
                                    {"active", true}},
                                   {{"id", "9B8C7D6E-5F40-4132-8A1B-0C9D8E7F6A5B"},
                                    {"displayName", readOnlyShare},
                                    {"folderPath", (documents / readOnlyShare).string()},
                                    {"readOnly", true},
                                    {"active", true}}});
        const std::string text = records.dump();
        platform::FileDefaultsStore(side.desktop.home.path() / "config" / "ferrovel", "app.ferrovel", nullptr,
                                    std::make_shared<platform::SystemClock>())
            .set(SettingsKey::quickShareRecords, platform::DefaultsValue::Data(text.begin(), text.end()));
    }

    // What A's home holds outside its shares and the program's own files (settings, data, logs and
    // the log store, the folder its own drive would mount on).
    std::map<std::string, std::string> homeOfAOutsideTheShares() const {
        const auto home = a->desktop.home.path();
        std::vector<std::filesystem::path> skipped{writableOnA(), readOnlyOnA()};
        for (const char* own : {"config", "data", "cache", "run", ".local", "Ferrovel Drive"})
            skipped.push_back(home / own);
        for (const auto& entry : std::filesystem::directory_iterator(home))
            if (entry.path().extension() == ".log")
                skipped.push_back(entry.path());
        return treeListing(home, skipped);
    }

    // The folder of B's volume that holds A's shares.
    std::string deviceFolderOfA() const {
        return "/" + (nameOfA ? DriveName::component(*nameOfA, "Mac") : a->name);
    }

    // B's panel, opened from its tray item unless it is open; where it shows (empty when it does not).
    QRect openPanelOfB() {
        std::vector<QRect> panels = b->x->shownWindowsTitled("Ferrovel");
        if (panels.empty()) {
            b->clickTrayItem();
            testsupport::waitFor([&] { return !(panels = b->x->shownWindowsTitled("Ferrovel")).empty(); },
                                 10s);
        }
        return panels.empty() ? QRect() : panels.front();
    }

    // The held mount call a press of Retry makes once the stand-in is armed: the press, then the call.
    std::optional<MountCall> heldMountAfterRetry(std::string& failed) {
        standInB.arm();
        const size_t before = standInB.calls().size();
        failed = pressRetryOnB();
        if (!failed.empty())
            return std::nullopt;
        const auto call = standInB.waitForCallAfter(before, 30s);
        if (!call) {
            failed = "Retry made no mount call:\n" + b->program->output();
            return std::nullopt;
        }
        auto parsed = MountCall::of(*call);
        if (!parsed)
            failed = "the mount call does not name a loopback export and port: " + call->dump();
        return parsed;
    }

    // B's Quick Share card, expanded, read until an element the test keeps shows: its index in `seen`.
    std::optional<size_t> waitOnCardOfB(const ElementTest& keep, std::vector<AccessibleElement>& seen,
                                        std::chrono::milliseconds bound = 30s) {
        if (openPanelOfB().isEmpty())
            return std::nullopt;
        const auto header = b->waitForElement(button("Quick Share"), seen);
        if (!header)
            return std::nullopt;
        // Expanded, the card holds more than its header: this Mac's shares and the drive block.
        const auto card = static_cast<size_t>(seen[*header].parent);
        bool expanded = false;
        for (size_t i = 0; i < seen.size() && seen[*header].parent >= 0; ++i)
            expanded = expanded || (i != *header && shown(seen[i]) && AccessibleTree::within(seen, i, card) &&
                                    !AccessibleTree::within(seen, i, *header));
        if (!expanded)
            b->x->clickAt(seen[*header].centre());
        return b->waitForElement(keep, seen, bound);
    }

    // Which element: the failure box of B's card, holding the failure in its text.
    static ElementTest failureBox(const std::string& holding) {
        return [holding](const auto&, const AccessibleElement& e) {
            return e.name == "Ferrovel Drive unavailable" && e.role != "label" && shown(e) &&
                   e.description.find(holding) != std::string::npos;
        };
    }

    // B's card shows the mount failed with the stand-in's answer, and its Retry button.
    std::string expectFailureShownOnB() {
        std::vector<AccessibleElement> card;
        const ElementTest both = [](const auto& all, const AccessibleElement& e) {
            return failureBox("mount.nfs4: No such device")(all, e) &&
                   AccessibleTree::find(all, [&](const auto& r) {
                       return button("Retry")(all, r);
                   }).has_value();
        };
        if (!waitOnCardOfB(both, card))
            return "B's Quick Share card shows no failure box with the tool's text and Retry:\n" +
                   AccessibleTree::describe(card);
        return {};
    }

    // B's card lists A's device, under the name given, with its two shares; the drive reads failed.
    std::string expectDeviceShownOnB(const std::string& name) {
        std::vector<AccessibleElement> card;
        const ElementTest listedAndFailed = [&](const auto& all, const AccessibleElement& e) {
            return button(name + ", 2 shares")(all, e) && AccessibleTree::find(all, [&](const auto& r) {
                                                              return button("Retry")(all, r);
                                                          }).has_value();
        };
        if (!waitOnCardOfB(listedAndFailed, card, 45s))
            return "B's Quick Share card does not list \"" + name + ", 2 shares\" beside a failed drive:\n" +
                   AccessibleTree::describe(card);
        return {};
    }

    // Presses Retry on B's Quick Share card.
    std::string pressRetryOnB() {
        std::vector<AccessibleElement> card;
        const auto retry = waitOnCardOfB(button("Retry"), card);
        if (!retry)
            return "B's Quick Share card shows no Retry:\n" + AccessibleTree::describe(card);
        b->x->clickAt(card[*retry].centre());
        return {};
    }
};

}  // namespace ferrovel::runtest
