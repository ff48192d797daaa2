#pragma once
// The NFSv4.0 client of the loopback export: each file system call is one COMPOUND on the shared
// connection, walking from the export's root handle by LOOKUP to the path it names. The client ID is
// set up (SETCLIENTID, SETCLIENTID_CONFIRM) at the start, again when the server has forgotten it, and
// its lease renewed by a thread of its own; opens use owners from a small pool. Each open file has an
// open state of its own; past one file per owner, files share the least busy owner, whose OPEN,
// OPEN_CONFIRM and CLOSE calls then take turns, as its one sequence asks. Every call throws std::system_error
// with the errno the calling program gets.
//
// Writes go ahead of their answers: write() returns once its WRITEs are sent, with a few MiB of each
// file on their way at most, so the program's next write overlaps the server's work on the last. A
// write that fails is reported by the file's next write or settle() (a close, an fsync); a read of the
// file waits for its writes, and every other call that reads or changes the drive's files first waits
// for the writes sent before it.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/HeldBytes.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4Protocol.h"
#include "ferrovel-drive-mount/MadeFolders.h"
#include "ferrovel-drive-mount/NFS4ClientConnection.h"

namespace ferrovel::drivemount {

// An open file's state on the server.
struct NFS4OpenFile {
    Bytes fileHandle;
    uint32_t stateSeqid = 0;
    Bytes stateOther;          // 12 bytes
    size_t owner = 0;          // the pool slot it holds until closed
    std::string path;          // as it was opened
    uint64_t clientEpoch = 0;  // the client ID it was opened under
    // The attributes a create answered with, for the stat that follows it; taken once, and dropped by
    // a write. Guarded by the client.
    mutable std::optional<struct stat> answered;
};

class NFS4CompoundResults;

struct NFS4DirectoryEntry {
    std::string name;
    struct stat attributes {};
};

class NFS4DriveClient {
public:
    // Throws std::system_error while the export cannot be reached or is not a directory: the mount
    // fails with it.
    NFS4DriveClient(NFS4ClientConnection& connection, std::string exportPath);
    // Stops the lease renewal.
    ~NFS4DriveClient();
    NFS4DriveClient(const NFS4DriveClient&) = delete;
    NFS4DriveClient& operator=(const NFS4DriveClient&) = delete;

    // Paths are relative to the export's root: "" is the root, "a/b" below it.
    struct stat attributes(const std::string& path);
    std::vector<NFS4DirectoryEntry> list(const std::string& path);
    // Opens for reading, writing or both; creating opens a new file (exclusive: EEXIST when there is one).
    NFS4OpenFile open(const std::string& path, bool read, bool write, bool create, bool exclusive);
    void close(NFS4OpenFile& file);
    // Up to into.size() bytes from offset, in pieces of at most the read size; fewer only at the end.
    // The file's writes are answered first.
    size_t read(const NFS4OpenFile& file, uint64_t offset, std::span<uint8_t> into);
    // The whole buffer, in pieces of at most the write size, sent on before the server has answered:
    // throws the failure of an earlier write of the file that was not yet reported.
    void write(const NFS4OpenFile& file, uint64_t offset, ByteView data);
    // Waits for the answers to the file's writes; throws the first failure not yet reported.
    void settle(const NFS4OpenFile& file);
    // settle(), then the server's COMMIT.
    void commit(const NFS4OpenFile& file);
    void makeDirectory(const std::string& path);
    void remove(const std::string& path);
    void rename(const std::string& from, const std::string& to);
    void setSize(const std::string& path, uint64_t size);
    // Times as given; none leaves one as it is; a time with UTIME_NOW takes the server's time.
    void setTimes(const std::string& path, const std::optional<timespec>& access,
                  const std::optional<timespec>& modification);
    struct statvfs fileSystemStatistics();

    // An open file's attributes, by its handle.
    struct stat attributes(const NFS4OpenFile& file);

    // The largest READ and WRITE sent; set before the first call.
    void setTransferSizes(uint32_t readBytes, uint32_t writeBytes);
    // How long a folder's handle, once looked up, stands for its path (the folder attribute time, as
    // the kernel keeps its entries); 0 keeps none. Set before the first call.
    void setFolderHandleSeconds(double seconds);
    // The shortest and longest folder attribute times: how long a folder this client made answers
    // for the names it did not put there (MadeFolders); 0 keeps none. Set before the first call.
    void setMadeFolderSeconds(double shortest, double longest);
    // How long a file's attributes from a listing stand for its path (the file attribute time, as the
    // kernel keeps them); a folder's stand for the folder time. Set before the first call.
    void setFileAttributeSeconds(double seconds);

private:
    class Compound;
    // Where a walk to a path starts: the handle of the nearest folder on it that is remembered (the
    // export's root when none is), and how many of the path's components that folder stands for.
    struct WalkStart {
        Bytes handle;
        size_t covered = 0;
        bool remembered = false;
    };
    WalkStart walkStart(const std::vector<std::string>& components, size_t depth);
    std::vector<NFS4DirectoryEntry> listFromServer(const std::string& path);
    // A name's attributes in a folder by its handle, in one call that also says the folder is there:
    // none when it is not; the name's errno when it is.
    std::optional<struct stat> attributesInFolder(const Bytes& folder, const std::string& name);
    // The attributes a listing gave the path while they stand; none past their time, unless enough
    // entries of its folder were asked after their time that the folder is listed again (one caller
    // lists, the others wait for it) and the new listing holds the path.
    std::optional<struct stat> listedAttributes(const std::string& path);
    void forgetListed();
    static std::string listedKey(const std::string& path);
    // Remembers the handles of the folders components[0, covered + i] for each handles[i].
    void rememberFolders(const std::vector<std::string>& components, size_t covered,
                         const std::vector<Bytes>& handles);
    // Forgets the folder at the path and every folder below it (all of them for the root).
    void forgetFolders(const std::vector<std::string>& components);
    // Whether a call from a remembered folder failed because that folder is gone.
    bool rememberedFolderGone(const WalkStart& start, const std::system_error& error);
    // Runs call(start) from the nearest remembered folder, and once more from the root when that
    // folder turned out gone.
    void setAttributesAt(const std::string& path, const std::vector<uint32_t>& attributes,
                         const Bytes& values);
    template <class Call>
    auto fromNearestFolder(const std::vector<std::string>& components, size_t depth, Call&& call);
    // One write() on its way: the program's bytes (copied once) and a WRITE for each piece of them.
    struct SentWrite {
        uint64_t sequence = 0;
        Bytes fileHandle;
        uint32_t stateSeqid = 0;
        Bytes stateOther;
        uint64_t offset = 0;
        HeldBytes data;
        std::vector<std::pair<size_t, size_t>> pieces;  // where in data, how long
        NFS4ClientConnection::Sent sent;
        bool collecting = false;
    };
    struct FileWrites {
        std::deque<std::shared_ptr<SentWrite>> sent;
        size_t bytes = 0;  // of the writes sent and not yet collected
        int failure = 0;   // the first errno not yet reported
    };
    // A WRITE of data[at, at + length), as the pieces it goes out in.
    NFS4ClientConnection::Pieces writePieces(const SentWrite& write, size_t at, size_t length) const;
    HeldBytes call(const Compound& compound);
    // Waits for the answers to every write sent before it (their failures stay with their files).
    void settleAll();
    // Collects one sent write's answers, sending again what the server left unwritten; its failure
    // goes to its file. Called with writeLock_ held on `lock`, which it lets go while it waits.
    void collectWrite(const std::shared_ptr<SentWrite>& sent, std::unique_lock<std::mutex>& lock);
    // Collects the file's writes until what is left on the way is at most `keep` bytes.
    void collectWritesOf(const Bytes& fileHandle, size_t keep, std::unique_lock<std::mutex>& lock);
    // The failure of the file's writes not yet reported, now taken as reported.
    int takeWriteFailure(const Bytes& fileHandle, std::unique_lock<std::mutex>& lock);
    // The client ID and its epoch (which counts set-ups).
    std::pair<uint64_t, uint64_t> client();
    // Sets a client ID up, unless another thread did since the epoch given.
    void setUpClient(uint64_t staleEpoch);
    // The owner for one more open file: of those without that path open, the one with the fewest
    // files; else the one with the fewest files. Never fails.
    size_t takeOwner(const std::string& path);
    void giveBackOwner(size_t owner, const std::string& path);
    // The seqid a READ or WRITE of the file presents: its open state's, or 0 (any, as the server
    // takes it) while files share that state, whose seqid a later OPEN may move on at any time.
    uint32_t ioSeqid(const NFS4OpenFile& file);
    // The owner's sequence for one OPEN (with its OPEN_CONFIRM) or CLOSE: waits while another call
    // of the owner holds it.
    void beginOwnerTurn(size_t owner);
    void endOwnerTurn(size_t owner);
    struct OwnerTurn {
        NFS4DriveClient& client;
        size_t owner;
        OwnerTurn(NFS4DriveClient& c, size_t o) : client(c), owner(o) { client.beginOwnerTurn(owner); }
        ~OwnerTurn() { client.endOwnerTurn(owner); }
        OwnerTurn(const OwnerTurn&) = delete;
        OwnerTurn& operator=(const OwnerTurn&) = delete;
    };
    // Runs a COMPOUND whose last operation before the reader's is sequenced by the owner (OPEN,
    // OPEN_CONFIRM, CLOSE; after a PUTFH and before - 1 LOOKUPs): advances the owner's seqid as the
    // server does, and gives the owner a new name when no answer came, since the server may or may
    // not have run it. The failing operation's status goes to failedStatus.
    void sequenced(size_t owner, uint64_t epoch, const Compound& compound, NFS4Operation op, size_t before,
                   uint32_t* failedStatus, const std::function<void(NFS4CompoundResults&)>& reader);
    void advanceOwner(size_t owner, uint64_t epoch);
    void retireOwner(size_t owner, uint64_t epoch);
    void renewLoop();

    NFS4ClientConnection& connection_;
    const std::string exportPath_;
    Bytes rootHandle_;
    uint32_t readBytes_ = 262'144;
    uint32_t writeBytes_ = 262'144;
    std::string clientName_;

    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t clientID_ = 0;
    uint64_t clientEpoch_ = 0;
    bool settingUp_ = false;
    struct OwnerSlot {
        size_t files = 0;                  // open files that hold it
        bool turnTaken = false;            // a sequenced call of it is on its way
        std::multiset<std::string> paths;  // of its open files
        // Its open states by their `other` bytes: the server gives an owner one state per file, so
        // files opened twice by it share one, closed with the last of them.
        struct SharedOpen {
            size_t files = 0;
            uint32_t seqid = 0;
        };
        std::map<Bytes, SharedOpen> opens;
        uint32_t seqid = 0;
        uint32_t generation = 0;  // part of the owner's name
    };
    // The server keeps at most 64 open owners of a client; a new client ID starts afresh.
    static constexpr size_t maximumOwnersPerClient = 60;
    std::vector<OwnerSlot> owners_;
    size_t ownersIssued_ = 0;
    bool stopping_ = false;
    std::chrono::seconds renewInterval_{60};
    std::thread renewer_;

    std::mutex folderLock_;
    std::chrono::steady_clock::duration folderHandleTime_{0};
    std::chrono::steady_clock::duration fileAttributeTime_{0};
    struct RememberedFolder {
        Bytes handle;
        std::chrono::steady_clock::time_point until;
    };
    std::map<std::string, RememberedFolder> folders_;  // by path, its components joined by '/'
    MadeFolders made_;

    // The attributes a listing gave each entry, by path, for the file or folder attribute time; any
    // change this client sends forgets them all.
    struct ListedAttributes {
        struct stat attributes {};
        std::chrono::steady_clock::time_point until;
    };
    static constexpr size_t maximumListedAttributes = 200'000;
    // A folder whose entries' attributes are kept: how many it listed, and how many of them were asked
    // for past their time since. Once those reach the calls a listing of it takes (about one for this
    // many entries), and at least the least given here, the folder is listed again: a file manager
    // goes over every file of a folder many times, long after its listing.
    struct ListedFolder {
        size_t entries = 0;
        size_t lapsedLooks = 0;
    };
    static constexpr size_t entriesPerListingCall = 256;
    static constexpr size_t lapsedLooksBeforeRelisting = 16;
    std::mutex listedLock_;
    std::condition_variable relisted_;
    uint64_t listedChanges_ = 0;
    std::unordered_map<std::string, ListedAttributes> listed_;  // by path, each component after a '/'
    std::unordered_map<std::string, ListedFolder> listedFolders_;  // by the same key
    std::set<std::string> relisting_;                            // the folders being listed again

    // The writes sent and not yet collected, by file handle, oldest first.
    std::mutex writeLock_;
    std::condition_variable writeCollected_;
    std::map<Bytes, FileWrites> writes_;
    uint64_t writesSent_ = 0;
};

// An nfsstat4 as the errno the calling program sees.
int errnoOfNFS4Status(uint32_t status);

}  // namespace ferrovel::drivemount
