/*
 * Serves path-based and open-file operations on a mounted drive by turning each into NFSv4.0
 * COMPOUND calls over one connection. An operation builds a Compound, sends it, and reads the
 * answers back through NFS4CompoundResults in the order the operations were added. Path walks
 * start from the deepest remembered folder handle and go again from the root when that handle
 * turns out to be dead. Opens and closes run under numbered owner slots tied to the client ID,
 * which a background thread keeps alive. Writes are sent ahead and collected later, so operations
 * whose answer depends on them settle them first. Client and owner state, remembered folders,
 * listed attributes and pending writes each have their own lock.
 */
#include "ferrovel-drive-mount/NFS4DriveClient.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>
#include <sstream>
#include <system_error>

#include "FerrovelDriveLegacySpike/NFS4/NFS4Attributes.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4Protocol.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4XDR.h"
#include "FerrovelDriveLegacySpike/XDR/XDRDecoder.h"
#include "FerrovelDriveLegacySpike/XDR/XDREncoder.h"

namespace ferrovel::drivemount {

namespace A = NFS4Attribute;

namespace {

// An owner's opens and closes must follow one another, so the number of slots bounds how many of
// them can be on their way at once.
constexpr size_t ownerSlots = 32;
constexpr uint32_t directoryListingBytes = 65'536;
// Bounds a time from the server to about 34,800 years either side of 1970, so that a wild value
// still gives a time_t within a known range.
constexpr int64_t nfsTimeLimitSeconds = 1ll << 40;

[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Empty parts are dropped, so "/a//b/" gives {"a", "b"}, while "" and "/" give an empty list,
// which the callers take as the drive's root. "." and ".." get no special treatment and would go
// to the server as plain names.
std::vector<std::string> componentsOf(const std::string& path) {
    std::vector<std::string> components;
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');)
        if (!part.empty())
            components.push_back(part);
    return components;
}

// The attributes a stat needs, as one bitmap.
const std::vector<uint32_t>& statAttributes() {
    // Built once and shared by reference; the initialization of a local static is thread-safe. The
    // list is tied to the switch in statOf(): an attribute added here without a case there makes a
    // stat fail with EIO as soon as the server sends it.
    static const std::vector<uint32_t> words =
        NFS4AttributeMask::ofAttributes({A::type, A::change, A::size, A::fileID, A::mode, A::numLinks,
                                         A::spaceUsed, A::timeAccess, A::timeMetadata, A::timeModify})
            .words;
    return words;
}

// A bitmap travels as its count of words followed by the words.
void appendBitmapWords(XDREncoder& e, const std::vector<uint32_t>& words) {
    e.append(static_cast<uint32_t>(words.size()));
    for (const uint32_t word : words)
        e.append(word);
}

// Seconds are signed on the wire and may lie before 1970. Nanoseconds are cut to the largest value
// a timespec may hold, so 1,000,000,000 becomes 999,999,999. Both fields are read before either is
// used, which leaves the decoder at the next value.
timespec timeOf(XDRDecoder& d) {
    const int64_t seconds = static_cast<int64_t>(d.uint64());
    const uint32_t nanoseconds = d.uint32();
    return timespec{
        static_cast<time_t>(std::clamp<int64_t>(seconds, -nfsTimeLimitSeconds, nfsTimeLimitSeconds)),
        static_cast<long>(std::min<uint32_t>(nanoseconds, 999'999'999))};
}

// A fattr4 as a stat; the values come in ascending attribute order. Files belong to this user: the
// server keeps no owners of its own.
struct stat statOf(XDRDecoder& outer) {
    // The mask in the reply, not the one that was asked for, says which values follow. An
    // attribute the server leaves out keeps the default set below.
    const NFS4AttributeMask mask(decodeBitmap(outer));
    const ByteView values = outer.opaque(NFS4Limits::attributeValueBytes);
    XDRDecoder d(values);
    struct stat st {};
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_nlink = 1;
    st.st_blksize = 4096;
    st.st_mode = S_IFREG | 0600;
    uint32_t type = 1;
    uint32_t mode = 0600;
    // The values carry no tags and no lengths of their own, so they can only be told apart by
    // taking the bits from low to high and reading exactly the right size for each. A mask of two
    // words covers attributes 0 to 63.
    for (uint32_t attribute = 0; attribute < 32 * mask.words.size(); ++attribute) {
        if (!mask.contains(attribute))
            continue;
        switch (attribute) {
            case A::type:
                type = d.uint32();
                break;
            case A::change:
                // Read only to step over its eight bytes; without this the size would be read from
                // the change value.
                d.uint64();
                break;
            case A::size:
                // off_t is signed, so the top bit is cleared to keep the size from turning
                // negative.
                st.st_size = static_cast<off_t>(d.uint64() & 0x7FFF'FFFF'FFFF'FFFFull);
                break;
            case A::fileID:
                st.st_ino = static_cast<ino_t>(d.uint64());
                break;
            case A::mode:
                // Keeps the permission, setuid, setgid and sticky bits. The file type bits come
                // from the type attribute alone.
                mode = d.uint32() & 07777;
                break;
            case A::numLinks:
                st.st_nlink = d.uint32();
                break;
            case A::spaceUsed:
                // Bytes to blocks of 512, rounded up: 4,097 bytes give (4,097 + 511) / 512 = 9
                // blocks.
                st.st_blocks = static_cast<blkcnt_t>((d.uint64() + 511) / 512);
                break;
            case A::timeAccess:
                st.st_atim = timeOf(d);
                break;
            case A::timeMetadata:
                st.st_ctim = timeOf(d);
                break;
            case A::timeModify:
                st.st_mtim = timeOf(d);
                break;
            default:
                // Not asked for; what follows cannot be found.
                fail(EIO, "the NFS server sent an attribute it was not asked for");
        }
    }
    // Type and mode are put together after the loop because either may be missing from the reply.
    // Anything that is neither a folder nor a symbolic link is shown as a regular file.
    switch (type) {
        case 2:
            st.st_mode = S_IFDIR | mode;
            break;
        case 5:
            st.st_mode = S_IFLNK | mode;
            break;
        default:
            st.st_mode = S_IFREG | mode;
            break;
    }
    return st;
}

}  // namespace

// Callers act on the errno chosen here: fromNearestFolder() and open() look for ESTALE and ENOENT
// to spot a dead folder handle, and open() looks for EEXIST. Several statuses share one errno, so
// code that must tell them apart reads lastStatus instead. Zero is not treated as success and
// would give EIO, so it has to be tested for before the call.
int errnoOfNFS4Status(uint32_t status) {
    switch (status) {
        case 1:
            return EPERM;
        case 2:
            return ENOENT;
        case 5:
            return EIO;
        case 6:
            return ENXIO;
        case 13:
            return EACCES;
        case 17:
            return EEXIST;
        case 18:
            return EXDEV;
        case 20:
            return ENOTDIR;
        case 21:
            return EISDIR;
        case 22:
            return EINVAL;
        case 27:
            return EFBIG;
        case 28:
            return ENOSPC;
        case 30:
            return EROFS;
        case 31:
            return EMLINK;
        case 63:
            return ENAMETOOLONG;
        case 66:
            return ENOTEMPTY;
        case 69:
            return EDQUOT;
        case 70:
            return ESTALE;
        // The same errno as status 70, so that rememberedFolderGone() treats a handle the server
        // cannot read like one whose folder is gone.
        case 10001:
            return ESTALE;  // BADHANDLE
        case 10004:
            return ENOTSUP;  // NOTSUPP
        case 10007:
            return EINVAL;  // BADTYPE
        case 10008:
            return EAGAIN;  // DELAY
        case 10010:
            return EACCES;  // DENIED
        case 10012:
            return EAGAIN;  // LOCKED
        case 10015:
            return EACCES;  // SHARE_DENIED
        case 10018:
            return ENOMEM;  // RESOURCE
        case 10029:
            return ELOOP;  // SYMLINK
        case 10032:
            return ENOTSUP;  // ATTRNOTSUPP
        case 10040:
            return EINVAL;  // BADCHAR
        case 10041:
            return EINVAL;  // BADNAME
        // The statuses for a lost client ID or lease end up here too, which is why open() and
        // renewLoop() compare the raw status and not the errno.
        default:
            return EIO;
    }
}

// One COMPOUND being built: its header (an empty tag, minor version 0, the count of operations set
// when it is taken) and its operations with their arguments.
class NFS4DriveClient::Compound {
public:
    Compound() {
        body.appendString("");
        body.append(uint32_t{0});  // minor version
        body.append(uint32_t{0});  // the count, set by arguments()
    }
    // Writes only the operation's number. Its arguments have to be appended to the body straight
    // after, before the next operation, since nothing on the wire separates the two.
    void operation(NFS4Operation op) {
        body.append(op.rawValue);
        ++count;
    }
    // From a folder's handle, a LOOKUP per component, each followed by a GETFH when its handle is
    // wanted (learning).
    void walkFrom(const Bytes& start, std::span<const std::string> components, bool learning) {
        // The 8 leaves room for the PUTFH and for the operations a caller adds after the walk.
        // Five components count as 5 + 8 = 13, or as 5 * 2 + 8 = 18 when their handles are wanted.
        // The check comes before anything is appended.
        if (components.size() * (learning ? 2 : 1) + 8 >
            static_cast<size_t>(NFS4Limits::operationsPerCompound))
            fail(ENAMETOOLONG, "the path is too deep for one COMPOUND");
        putFileHandle(start);
        for (const auto& component : components) {
            operation(NFS4Operation::lookup);
            body.appendString(component);
            if (learning)
                operation(NFS4Operation::getfh);
        }
    }
    // Makes the handle the current one, on which the operations that follow act.
    void putFileHandle(const Bytes& handle) {
        operation(NFS4Operation::putfh);
        body.appendOpaque(handle);
    }
    void getAttributes(const std::vector<uint32_t>& words) {
        operation(NFS4Operation::getattr);
        appendBitmapWords(body, words);
    }
    Bytes arguments() const {
        // The count goes into a copy, so the body itself keeps its zero. It sits at bytes 8 to 11:
        // the empty tag takes 4 bytes for its length and the minor version another 4. It is
        // written big-endian, so a count of 18 becomes 0, 0, 0, 18.
        Bytes arguments = body.data();
        for (int i = 0; i < 4; ++i)
            arguments[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(count >> (24 - 8 * i));
        return arguments;
    }

    XDREncoder body;
    uint32_t count = 0;
};

// Reads a COMPOUND result an operation at a time; the first one that failed throws its errno.
class NFS4CompoundResults {
public:
    explicit NFS4CompoundResults(ByteView reply) : d(reply) {
        // The overall status is not needed: a server stops at the first operation that fails, so
        // expect() meets the same status at that operation.
        d.uint32();  // the status of the whole
        d.opaque(NFS4Limits::tagBytes);
        d.uint32();  // the count of results
    }
    // Reads an operation's number and status and leaves the decoder at the result's body. The
    // caller must read that body to its end before the next expect(), or the number read there
    // will not match and the reply is refused with EIO.
    void expect(NFS4Operation op) {
        const uint32_t number = d.uint32();
        const uint32_t status = d.uint32();
        if (number != op.rawValue)
            fail(EIO, "the NFS server answered another operation");
        if (status != 0) {
            // Kept before the throw because the errno loses detail: 10040 and 10041 both become
            // EINVAL. A mismatched operation number leaves this field as it was, so zero after a
            // failure means that no operation's status was the cause.
            lastStatus = status;
            fail(errnoOfNFS4Status(status), "the NFS operation failed");
        }
    }
    // The answers to Compound::walkFrom; the handles it learnt go to handles as they are read.
    void expectWalkFrom(size_t lookups, std::vector<Bytes>* handles) {
        // PUTFH and LOOKUP answer with a status and no body, so nothing has to be read between
        // them. Whether handles is given must agree with the learning flag the walk was built
        // with, or the operation numbers stop lining up.
        expect(NFS4Operation::putfh);
        for (size_t i = 0; i < lookups; ++i) {
            expect(NFS4Operation::lookup);
            if (handles) {
                expect(NFS4Operation::getfh);
                // Copied out, since the view points into the reply. As each handle is stored at
                // once, a walk that fails at its third name still leaves the first two handles
                // with the caller.
                const ByteView handle = d.opaque(NFS4Limits::fileHandleBytes);
                handles->emplace_back(handle.begin(), handle.end());
            }
        }
    }
    // A change info is a flag and the folder's change values before and after; they are stepped
    // over to reach what follows.
    void skipChangeInfo() {
        d.uint32();
        d.uint64();
        d.uint64();
    }
    XDRDecoder d;
    uint32_t lastStatus = 0;
};

namespace {

using Results = NFS4CompoundResults;

// Runs a reader over the results, turning a cut-short reply into EIO.
template <class Reader>
auto reading(const HeldBytes& reply, Reader&& reader) {
    // A std::system_error thrown by expect() passes through untouched, so the caller sees the
    // errno of the server's own status; only decoding errors become EIO here. The Results object
    // ends with this call, so a reader has to copy out whatever is needed later.
    try {
        Results results(reply.view);
        return reader(results);
    } catch (const XDRError&) {
        fail(EIO, "the NFS server's reply is cut short");
    } catch (const NFS4Error&) {
        fail(EIO, "the NFS server's reply holds a value out of range");
    }
}

}  // namespace

// Needs a working server: it walks to the export and fetches its handle and the lease time, then
// obtains a client ID, and only then starts the renewal thread. The thread comes last because it
// uses the ID and the interval, and because a failure before it leaves no thread to join.
NFS4DriveClient::NFS4DriveClient(NFS4ClientConnection& connection, std::string exportPath)
    : connection_(connection), exportPath_(std::move(exportPath)) {
    // The server tells clients apart by this name. The random part keeps two mounts that happen to
    // have the same process number from taking over each other's state.
    std::random_device random;
    clientName_ = "ferrovel-drive-mount " + std::to_string(::getpid()) + " " + std::to_string(random());
    owners_.assign(ownerSlots, OwnerSlot{});

    Compound compound;
    compound.operation(NFS4Operation::putrootfh);
    for (const auto& component : componentsOf(exportPath_)) {
        compound.operation(NFS4Operation::lookup);
        compound.body.appendString(component);
    }
    compound.operation(NFS4Operation::getfh);
    compound.getAttributes(NFS4AttributeMask::ofAttributes({A::type, A::leaseTime}).words);
    const HeldBytes reply = call(compound);
    uint32_t leaseSeconds = 0;
    reading(reply, [&](Results& r) {
        r.expect(NFS4Operation::putrootfh);
        for (size_t i = 0; i < componentsOf(exportPath_).size(); ++i)
            r.expect(NFS4Operation::lookup);
        r.expect(NFS4Operation::getfh);
        const ByteView handle = r.d.opaque(NFS4Limits::fileHandleBytes);
        rootHandle_.assign(handle.begin(), handle.end());
        r.expect(NFS4Operation::getattr);
        const NFS4AttributeMask mask(decodeBitmap(r.d));
        // Type has the lower attribute number, so its value comes before the lease time.
        XDRDecoder values(r.d.opaque(NFS4Limits::attributeValueBytes));
        uint32_t type = 0;
        if (mask.contains(A::type))
            type = values.uint32();
        if (mask.contains(A::leaseTime))
            leaseSeconds = values.uint32();
        if (type != 2)
            fail(ENOTDIR, "the export is not a directory");
        return 0;
    });
    // Renewing at a third of the lease leaves room for a failed try or two: 90 seconds give 30.
    // The lower bound matters for very short leases, where 2 / 3 is 0 and would make the loop
    // spin. Without a lease time in the reply the interval keeps its initial value.
    if (leaseSeconds > 0)
        renewInterval_ = std::chrono::seconds(std::clamp<uint32_t>(leaseSeconds / 3, 1, 60));
    // A setup happens only if the epoch passed equals clientEpoch_, so this first call relies on
    // that counter starting at 0.
    setUpClient(0);
    renewer_ = std::thread([this] { renewLoop(); });
}

// The flag is set under the lock so that the renewal thread cannot check it and then miss the
// wake-up. The join waits for a renewal that is already on its way.
NFS4DriveClient::~NFS4DriveClient() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    renewer_.join();
}

// Keeps both sizes between 4,096 and the protocol limits; 1,000 becomes 4,096. The lower bound
// also keeps them from being zero, with which the loops in read() and write() would not advance.
void NFS4DriveClient::setTransferSizes(uint32_t readBytes, uint32_t writeBytes) {
    readBytes_ = std::clamp<uint32_t>(readBytes, 4'096, NFS4Limits::readBytes);
    writeBytes_ = std::clamp<uint32_t>(writeBytes, 4'096, NFS4Limits::writeBytes);
}

// Zero, or anything below it, switches off the folder memory and with it the keeping of listed
// attributes, since walkStart(), rememberFolders() and list() all test for a time above zero. The
// upper bound is an hour.
void NFS4DriveClient::setFolderHandleSeconds(double seconds) {
    folderHandleTime_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, 3600.0)));
}

void NFS4DriveClient::setMadeFolderSeconds(double shortest, double longest) {
    const auto time = [](double seconds) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::clamp(seconds, 0.0, 3600.0)));
    };
    made_.setTimes(time(shortest), time(longest));
}

// Matters only when longer than the folder handle time: list() takes the greater of the two for
// files.
void NFS4DriveClient::setFileAttributeSeconds(double seconds) {
    fileAttributeTime_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, 3600.0)));
}

namespace {

// The first n components as one key.
std::string joinedPath(const std::vector<std::string>& components, size_t n) {
    // The keys have no leading slash: two components of {"a", "b", "c"} give "a/b", and none give
    // "", the root. folders_ and made_ use this form, while listed_ uses the one from listedKey().
    std::string path;
    for (size_t i = 0; i < n && i < components.size(); ++i) {
        if (i > 0)
            path += '/';
        path += components[i];
    }
    return path;
}

// Remembered folders at most; past it the memory starts afresh.
constexpr size_t rememberedFoldersLimit = 4'096;

}  // namespace

// Looks from the deepest folder upwards, so for a/b/c with depth 3 it tries a/b/c, then a/b, then
// a. Entries past their time are passed over, not erased. The handle is returned as a copy, which
// may be used after the lock is released, though the folder behind it can be gone by then; callers
// must be ready for that.
NFS4DriveClient::WalkStart NFS4DriveClient::walkStart(const std::vector<std::string>& components,
                                                      size_t depth) {
    if (folderHandleTime_.count() > 0) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard guard(folderLock_);
        for (size_t n = std::min(depth, components.size()); n > 0; --n) {
            const auto found = folders_.find(joinedPath(components, n));
            if (found != folders_.end() && found->second.until > now)
                return {found->second.handle, n, true};
        }
    }
    return {rootHandle_, 0, false};
}

// Handle i belongs to the path of covered + i + 1 components. With a/b/c and one component
// covered, the two handles are stored for a/b and a/b/c.
void NFS4DriveClient::rememberFolders(const std::vector<std::string>& components, size_t covered,
                                      const std::vector<Bytes>& handles) {
    if (folderHandleTime_.count() <= 0 || handles.empty())
        return;
    const auto until = std::chrono::steady_clock::now() + folderHandleTime_;
    std::lock_guard guard(folderLock_);
    // Counts the new handles as if none replaced an old entry, so the limit holds after the loop
    // whichever they are.
    if (folders_.size() + handles.size() > rememberedFoldersLimit)
        folders_.clear();
    for (size_t i = 0; i < handles.size(); ++i)
        folders_[joinedPath(components, covered + i + 1)] = {handles[i], until};
}

// Forgets a folder and all below it; an empty list stands for the root and clears everything.
void NFS4DriveClient::forgetFolders(const std::vector<std::string>& components) {
    const std::string path = joinedPath(components, components.size());
    std::lock_guard guard(folderLock_);
    if (path.empty()) {
        folders_.clear();
        return;
    }
    folders_.erase(path);
    // The search starts at the path with its slash, since other names may sort between a folder
    // and its contents: "a.b" lies between "a" and "a/b". From "a/" on, the entries with that
    // prefix stand together, so the loop can stop at the first one without it.
    const std::string below = path + "/";
    for (auto at = folders_.lower_bound(below); at != folders_.end() && at->first.rfind(below, 0) == 0;)
        at = folders_.erase(at);
}

// Tells whether a failure came from starting at a remembered folder that no longer exists, in
// which case the caller tries again from the root. ESTALE settles it at once, while ENOENT needs a
// question to the server. A walk that began at the root gives false.
bool NFS4DriveClient::rememberedFolderGone(const WalkStart& start, const std::system_error& error) {
    if (!start.remembered)
        return false;
    if (error.code().value() == ESTALE)
        return true;
    if (error.code().value() != ENOENT)
        return false;
    // Missing from the remembered folder, or the folder itself gone (a folder made again under its
    // name is another): the server says which.
    try {
        Compound compound;
        // Asking for an attribute makes the server look at the handle itself, with no name
        // involved. A failure of any kind, a lost connection included, counts as gone; the
        // caller's second try then brings out the real error.
        compound.putFileHandle(start.handle);
        compound.getAttributes(NFS4AttributeMask::ofAttributes({A::type}).words);
        reading(call(compound), [&](Results& r) {
            r.expect(NFS4Operation::putfh);
            r.expect(NFS4Operation::getattr);
            return 0;
        });
        return false;
    } catch (const std::system_error&) {
        return true;
    }
}

template <class Call>
auto NFS4DriveClient::fromNearestFolder(const std::vector<std::string>& components, size_t depth,
                                        Call&& call) {
    // The call can run twice, so it must build its COMPOUND and gather its results inside itself,
    // or a second run would add to what the first one left.
    const WalkStart start = walkStart(components, depth);
    if (!start.remembered)
        return call(start);
    try {
        return call(start);
    } catch (const std::system_error& error) {
        if (!rememberedFolderGone(start, error))
            throw;
    }
    // The folder went (or was made again) behind this client's back: from the root once more.
    forgetFolders({});
    return call(WalkStart{rootHandle_, 0, false});
}

HeldBytes NFS4DriveClient::call(const Compound& compound) {
    return connection_.compound(compound.arguments());
}

// Replaces the client ID if it is still the one of staleEpoch. When several threads find the same
// ID dead, the first does the work; the rest wait, see that the epoch has moved on, and return.
// settingUp_ stands in for the lock during the calls to the server, as lock_ is not held across
// them.
void NFS4DriveClient::setUpClient(uint64_t staleEpoch) {
    {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return !settingUp_; });
        if (clientEpoch_ != staleEpoch)
            return;
        settingUp_ = true;
    }
    try {
        // The name stays the same while the verifier is new each time, which tells the server that
        // this is the same client started afresh, whose earlier state can go.
        Bytes verifier(8);
        std::random_device random;
        for (auto& byte : verifier)
            byte = static_cast<uint8_t>(random());
        Compound set;
        set.operation(NFS4Operation::setclientid);
        // The verifier has a fixed size and goes without a length word, unlike the name after it.
        set.body.appendRaw(verifier);
        set.body.appendOpaque(
            ByteView(reinterpret_cast<const uint8_t*>(clientName_.data()), clientName_.size()));
        // Without a callback the server has no way to take a delegation back, which is why open()
        // accepts none.
        set.body.append(uint32_t{0});  // no callback
        set.body.appendString("tcp");
        set.body.appendString("0.0.0.0.0.0");
        set.body.append(uint32_t{0});
        uint64_t id = 0;
        Bytes confirm;
        reading(call(set), [&](Results& r) {
            r.expect(NFS4Operation::setclientid);
            // The ID cannot be used until it has been confirmed together with the eight bytes that
            // came with it, so both go back in a second call.
            id = r.d.uint64();
            const ByteView raw = r.d.raw(8);
            confirm.assign(raw.begin(), raw.end());
            return 0;
        });
        Compound confirming;
        confirming.operation(NFS4Operation::setclientidConfirm);
        confirming.body.append(id);
        confirming.body.appendRaw(confirm);
        reading(call(confirming), [&](Results& r) {
            r.expect(NFS4Operation::setclientidConfirm);
            return 0;
        });
        // The ID, its epoch and the owners change under one lock, so that no thread can pair the
        // new ID with sequence numbers of the old one. Files opened earlier keep their old epoch,
        // by which ioSeqid() and close() know that the tables no longer speak of them.
        std::lock_guard guard(lock_);
        clientID_ = id;
        ++clientEpoch_;
        // The owners are new to the new client ID.
        for (auto& slot : owners_) {
            slot.seqid = 0;
            slot.opens.clear();
        }
        // Each slot counts as one owner name under the new ID; retireOwner() adds to this.
        ownersIssued_ = owners_.size();
        settingUp_ = false;
    } catch (...) {
        // The flag must come down on failure too, or client() and later setups would wait for
        // good. The epoch is left alone, so the next caller with the same stale epoch tries again.
        std::lock_guard guard(lock_);
        settingUp_ = false;
        changed_.notify_all();
        throw;
    }
    changed_.notify_all();
}

// Waits out a setup in progress and returns the ID with its epoch from the same moment. The epoch
// lets a caller whose call fails later say which ID it was that failed.
std::pair<uint64_t, uint64_t> NFS4DriveClient::client() {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return !settingUp_; });
    return {clientID_, clientEpoch_};
}

void NFS4DriveClient::renewLoop() {
    std::unique_lock lock(lock_);
    while (!stopping_) {
        // Only stopping_ ends the wait early. Owner turns and setups notify the same condition,
        // and the predicate sends the thread back to sleep after those.
        changed_.wait_for(lock, renewInterval_, [&] { return stopping_; });
        if (stopping_ || settingUp_)
            continue;
        const uint64_t id = clientID_;
        const uint64_t epoch = clientEpoch_;
        // Released for the call to the server, and also because setUpClient() takes the same
        // mutex, which cannot be locked twice by one thread.
        lock.unlock();
        Compound renew;
        renew.operation(NFS4Operation::renew);
        renew.body.append(id);
        bool forgotten = false;
        try {
            reading(call(renew), [&](Results& r) {
                // Caught inside the reader because the raw status lives in the Results object,
                // which is gone once reading() returns. Other statuses are passed over until the
                // next renewal.
                try {
                    r.expect(NFS4Operation::renew);
                } catch (const std::system_error&) {
                    forgotten = r.lastStatus == NFS4Status::staleClientID.rawValue ||
                                r.lastStatus == NFS4Status::expired.rawValue;
                }
                return 0;
            });
            if (forgotten)
                setUpClient(epoch);
        } catch (const std::system_error&) {
            // The server is away; the next renewal tries again.
        }
        lock.lock();
    }
}

// Picks the slot with the fewest files among those that do not have this path open, and only if
// there is none the least used of all. With 2, 0 and 1 files and the path open in the second slot,
// the third is taken. Spreading one path over several owners matters because the server merges one
// owner's opens of a file into a single state. Each call needs a giveBackOwner() later.
size_t NFS4DriveClient::takeOwner(const std::string& path) {
    std::lock_guard guard(lock_);
    std::optional<size_t> without;
    size_t any = 0;
    for (size_t slot = 0; slot < owners_.size(); ++slot) {
        const OwnerSlot& o = owners_[slot];
        if (o.files < owners_[any].files)
            any = slot;
        if (!o.paths.contains(path) && (!without || o.files < owners_[*without].files))
            without = slot;
    }
    const size_t chosen = without.value_or(any);
    ++owners_[chosen].files;
    owners_[chosen].paths.insert(path);
    return chosen;
}

// Undoes one takeOwner(): one file less, and one entry of the path taken out.
void NFS4DriveClient::giveBackOwner(size_t owner, const std::string& path) {
    std::lock_guard guard(lock_);
    OwnerSlot& o = owners_[owner];
    if (o.files > 0)
        --o.files;
    if (const auto found = o.paths.find(path); found != o.paths.end())
        o.paths.erase(found);
}

// The sequence number a READ or WRITE sends with the open state. It comes from the owner's table
// and not from the file, because a later open that shares the state updates it there only. If the
// client ID has been replaced or the state is not in the table, the file's own number is used;
// while several files share the state, it is 0.
uint32_t NFS4DriveClient::ioSeqid(const NFS4OpenFile& file) {
    std::lock_guard guard(lock_);
    if (file.clientEpoch != clientEpoch_)
        return file.stateSeqid;
    const auto& opens = owners_[file.owner].opens;
    const auto found = opens.find(file.stateOther);
    if (found == opens.end())
        return file.stateSeqid;
    return found->second.files > 1 ? 0 : found->second.seqid;
}

// The server expects an owner's numbered operations one at a time and in order. The turn therefore
// has to be held from reading the owner's seqid until the answer has advanced it.
void NFS4DriveClient::beginOwnerTurn(size_t owner) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return !owners_[owner].turnTaken; });
    owners_[owner].turnTaken = true;
}

void NFS4DriveClient::endOwnerTurn(size_t owner) {
    {
        std::lock_guard guard(lock_);
        owners_[owner].turnTaken = false;
    }
    // Wakes all waiters, since waits for other owners, for a setup and for the end of the renewal
    // thread share this condition; waking a single one could pick the wrong thread.
    changed_.notify_all();
}

// Callers run this before their change goes out. Raising the counter makes a list() that is
// reading from the server at that moment drop its result instead of storing attributes that may
// already be old.
void NFS4DriveClient::forgetListed() {
    std::lock_guard guard(listedLock_);
    ++listedChanges_;
    listed_.clear();
    listedFolders_.clear();
}

// Brings spellings of one path to one key: "a//b/" and "/a/b" both give "/a/b". The root gives "",
// so an entry of the root is "/name".
std::string NFS4DriveClient::listedKey(const std::string& path) {
    std::string key;
    for (const auto& component : componentsOf(path))
        key += "/" + component;
    return key;
}

std::optional<struct stat> NFS4DriveClient::listedAttributes(const std::string& path) {
    const std::string key = listedKey(path);
    // For "/a/b" this is "/a", and for "/a" it is "", the key under which list() files the root.
    const std::string folder = key.substr(0, key.rfind('/'));
    {
        std::unique_lock lock(listedLock_);
        // Everything is looked up again after each wait, as the lock was released and the listing
        // may have replaced or cleared the entries.
        for (;;) {
            const auto found = listed_.find(key);
            if (found == listed_.end())
                return std::nullopt;
            if (std::chrono::steady_clock::now() < found->second.until)
                return found->second.attributes;
            // Another caller is listing the folder again: its listing answers.
            if (!relisting_.contains(folder))
                break;
            relisted_.wait(lock);
        }
        // Listed before, its time lapsed: asked one by one until so many were that listing the folder
        // once more costs no more calls than they did.
        const auto listedFolder = listedFolders_.find(folder);
        // Each lapsed look counts, including the one that reaches the threshold. Small folders
        // wait for the fixed minimum; in large ones the threshold grows with the number of
        // entries. Until then the caller gets nothing and asks the server for the single path. A
        // new listing starts the count at 0 again.
        if (listedFolder == listedFolders_.end() ||
            ++listedFolder->second.lapsedLooks <
                std::max(lapsedLooksBeforeRelisting, listedFolder->second.entries / entriesPerListingCall))
            return std::nullopt;
        // Marked before the lock goes, so that only one thread lists the folder while the others
        // wait for it. Each way out from here must take the mark away again, or those others would
        // wait forever.
        relisting_.insert(folder);
    }
    // Must be called with listedLock_ held.
    const auto endRelisting = [&] {
        relisting_.erase(folder);
        relisted_.notify_all();
    };
    try {
        // There is at least one component here, because the key was found in listed_ and the root
        // has no entry there. list() takes listedLock_ itself, so the lock has to be free at this
        // point.
        const auto components = componentsOf(path);
        list(joinedPath(components, components.size() - 1));
    } catch (const std::system_error&) {
        // The stat then asks on its own, and says what went wrong.
    } catch (...) {
        std::lock_guard guard(listedLock_);
        endRelisting();
        throw;
    }
    std::lock_guard guard(listedLock_);
    endRelisting();
    // The entry may still be missing or lapsed: the listing can have failed, the name can be gone,
    // or a change can have kept list() from storing anything.
    const auto found = listed_.find(key);
    if (found != listed_.end() && std::chrono::steady_clock::now() < found->second.until)
        return found->second.attributes;
    return std::nullopt;
}

// Tries the cheapest source first: attributes kept from a listing, then a single check in the
// remembered parent folder for a name that is probably missing, then a full walk. Pending writes
// are settled before any of these, so that size and times include them.
struct stat NFS4DriveClient::attributes(const std::string& path) {
    settleAll();
    if (const auto listed = listedAttributes(path))
        return *listed;
    const auto components = componentsOf(path);
    if (!components.empty() && made_.likelyMissing(joinedPath(components, components.size() - 1),
                                                   components.back(), std::chrono::steady_clock::now())) {
        const WalkStart start = walkStart(components, components.size() - 1);
        // The remembered handle is of use only if it is the parent folder's own; one from further
        // up would still need a walk.
        if (start.remembered && start.covered == components.size() - 1) {
            // An empty result means that the folder's handle is dead. If the folder is there and
            // the name is not, ENOENT is thrown from here and no walk follows.
            if (auto st = attributesInFolder(start.handle, components.back()))
                return *st;
            forgetFolders({});  // the folder went behind this client's back: from the root below
        }
    }
    return fromNearestFolder(components, components.size(), [&](const WalkStart& start) {
        const std::span<const std::string> rest(
            components.begin() + static_cast<std::ptrdiff_t>(start.covered), components.end());
        // Fetching the handles takes two operations per component. When that would not fit, the
        // walk goes without them, so a deep path loses the learning but can still be looked up.
        // The sum is the one walkFrom() checks.
        const bool learning = folderHandleTime_.count() > 0 &&
                              rest.size() * 2 + 8 <= static_cast<size_t>(NFS4Limits::operationsPerCompound);
        Compound compound;
        compound.walkFrom(start.handle, rest, learning);
        compound.getAttributes(statAttributes());
        std::vector<Bytes> handles;
        struct stat st {};
        try {
            st = reading(call(compound), [&](Results& r) {
                r.expectWalkFrom(rest.size(), learning ? &handles : nullptr);
                r.expect(NFS4Operation::getattr);
                return statOf(r.d);
            });
        } catch (const std::system_error& error) {
            // A name missing from a folder: every folder the walk went through is one.
            if (error.code().value() == ENOENT)
                rememberFolders(components, start.covered, handles);
            throw;
        }
        // The last handle is that of the path itself and is kept only if it is a folder. For a/b/f
        // with "a" covered, the handles of b and f came back, and f's is dropped when f is a file.
        if (!handles.empty() && !S_ISDIR(st.st_mode))
            handles.pop_back();
        rememberFolders(components, start.covered, handles);
        return st;
    });
}

// An empty result says that the folder is gone; a failure about the name itself is thrown.
std::optional<struct stat> NFS4DriveClient::attributesInFolder(const Bytes& folder, const std::string& name) {
    // The folder's own type first: a name missing from a folder that is there is missing, with no
    // second call to ask whether the folder is.
    Compound compound;
    compound.putFileHandle(folder);
    compound.getAttributes(NFS4AttributeMask::ofAttributes({A::type}).words);
    compound.operation(NFS4Operation::lookup);
    compound.body.appendString(name);
    compound.getAttributes(statAttributes());
    bool folderThere = false;
    try {
        return reading(call(compound), [&](Results& r) {
            r.expect(NFS4Operation::putfh);
            r.expect(NFS4Operation::getattr);
            // Set once the server has answered for the folder, so a later failure in this reply
            // concerns the name and is passed on.
            folderThere = true;
            // The folder's attributes are not used, but have to be read to get to the LOOKUP's
            // answer.
            decodeBitmap(r.d);
            r.d.opaque(NFS4Limits::attributeValueBytes);
            r.expect(NFS4Operation::lookup);
            r.expect(NFS4Operation::getattr);
            return std::optional<struct stat>(statOf(r.d));
        });
    } catch (const std::system_error&) {
        if (folderThere)
            throw;
        return std::nullopt;
    }
}

struct stat NFS4DriveClient::attributes(const NFS4OpenFile& file) {
    {
        std::lock_guard guard(lock_);
        // Attributes that came with a create serve one call and are then cleared, so the next one
        // asks the server.
        if (file.answered)
            return *std::exchange(file.answered, std::nullopt);
    }
    {
        std::unique_lock lock(writeLock_);
        // Waits for this file's writes so that the size includes them. A failed write is not
        // reported here; it stays recorded for the next write(), settle() or close().
        collectWritesOf(file.fileHandle, 0, lock);
    }
    Compound compound;
    compound.putFileHandle(file.fileHandle);
    compound.getAttributes(statAttributes());
    return reading(call(compound), [&](Results& r) {
        r.expect(NFS4Operation::putfh);
        r.expect(NFS4Operation::getattr);
        return statOf(r.d);
    });
}

std::vector<NFS4DirectoryEntry> NFS4DriveClient::list(const std::string& path) {
    settleAll();
    uint64_t changes = 0;
    {
        // Taken before the server is asked and compared again before anything is stored, which
        // shows whether a change went out in between.
        std::lock_guard guard(listedLock_);
        changes = listedChanges_;
    }
    std::vector<NFS4DirectoryEntry> entries = listFromServer(path);
    // What the folder holds is what the listing says from here on.
    made_.forget(joinedPath(componentsOf(path), componentsOf(path).size()));
    if (folderHandleTime_.count() <= 0)
        return entries;
    // Each entry's attributes stand for its path while the kernel would keep them (a file's for the
    // file attribute time, a folder's for the folder time): a program that lists a folder and then
    // asks each entry's attributes, as a file manager does over many seconds, asks the server no more.
    const auto now = std::chrono::steady_clock::now();
    const auto fileUntil = now + std::max(folderHandleTime_, fileAttributeTime_);
    const auto folderUntil = now + folderHandleTime_;
    const std::string folder = listedKey(path);
    std::lock_guard guard(listedLock_);
    if (changes != listedChanges_)
        return entries;  // a change went out while the folder was read
    // The memory is emptied as a whole when the new entries would not fit beside the old. The
    // folder table goes with it, so that no folder counts lapsed looks for entries that are gone.
    if (listed_.size() + entries.size() > maximumListedAttributes) {
        listed_.clear();
        listedFolders_.clear();
    }
    listedFolders_.insert_or_assign(folder, ListedFolder{entries.size(), 0});
    for (const auto& entry : entries)
        listed_.insert_or_assign(
            folder + "/" + entry.name,
            ListedAttributes{entry.attributes, S_ISDIR(entry.attributes.st_mode) ? folderUntil : fileUntil});
    return entries;
}

// Reads a folder in as many calls as it takes, each repeating the walk and going on from the last
// cookie. The list, the cookie and the verifier live inside the callable, so a second run from the
// root starts from nothing and cannot repeat entries.
std::vector<NFS4DirectoryEntry> NFS4DriveClient::listFromServer(const std::string& path) {
    const auto components = componentsOf(path);
    return fromNearestFolder(components, components.size(), [&](const WalkStart& start) {
        const std::span<const std::string> rest(
            components.begin() + static_cast<std::ptrdiff_t>(start.covered), components.end());
        std::vector<NFS4DirectoryEntry> entries;
        uint64_t cookie = 0;
        Bytes verifier(8, 0);
        for (bool end = false; !end;) {
            Compound compound;
            compound.walkFrom(start.handle, rest, false);
            compound.operation(NFS4Operation::readdir);
            // A cookie of 0 with a zero verifier asks for the beginning. Later rounds send back
            // the verifier the server gave, which ties the cookie to its listing.
            compound.body.append(cookie);
            compound.body.appendRaw(verifier);
            compound.body.append(directoryListingBytes);
            compound.body.append(directoryListingBytes * 4);
            appendBitmapWords(compound.body, statAttributes());
            const size_t before = entries.size();
            reading(call(compound), [&](Results& r) {
                r.expectWalkFrom(rest.size(), nullptr);
                r.expect(NFS4Operation::readdir);
                const ByteView raw = r.d.raw(8);
                verifier.assign(raw.begin(), raw.end());
                // Each entry is preceded by a non-zero word and the list ends with a zero; the
                // word after that says whether the folder is finished.
                while (r.d.uint32() != 0) {
                    cookie = r.d.uint64();
                    NFS4DirectoryEntry entry;
                    entry.name = r.d.string(NFS4Limits::nameBytes * 4);
                    entry.attributes = statOf(r.d);
                    entries.push_back(std::move(entry));
                }
                end = r.d.uint32() != 0;
                return 0;
            });
            // A reply with neither entries nor the end flag leaves the cookie where it was, and
            // the loop would ask the same thing forever.
            if (!end && entries.size() == before)
                fail(EIO, "the NFS server's listing does not advance");
        }
        return entries;
    });
}

namespace {

// The statuses that leave an owner's sequence where it was; every other answer advances it.
bool advancesSequence(uint32_t status) {
    // This has to agree with the server's own counting. If the two drift apart, the owner's next
    // open or close carries the wrong number and is refused.
    return status != NFS4Status::staleClientID.rawValue && status != NFS4Status::staleStateID.rawValue &&
           status != NFS4Status::badStateID.rawValue && status != NFS4Status::badSeqID.rawValue &&
           status != NFS4Status::badxdr.rawValue && status != NFS4Status::resource.rawValue &&
           status != NFS4Status::nofilehandle.rawValue;
}

}  // namespace

// Runs a COMPOUND that holds one numbered operation and keeps the owner's seqid in step with the
// server. The caller must hold the owner's turn. before counts the operations ahead of the
// numbered one, the PUTFH included, so a walk over two names gives 3. failedStatus is written only
// when the numbered operation itself fails; after a failed LOOKUP the server has not reached it,
// and the seqid stays.
void NFS4DriveClient::sequenced(size_t owner, uint64_t epoch, const Compound& compound, NFS4Operation op,
                                size_t before, uint32_t* failedStatus,
                                const std::function<void(Results&)>& reader) {
    HeldBytes reply;
    try {
        reply = call(compound);
    } catch (const std::system_error&) {
        // No answer: the server may have run it, so the owner's sequence is unknown from here on.
        retireOwner(owner, epoch);
        throw;
    }
    reading(reply, [&](Results& r) {
        r.expect(NFS4Operation::putfh);
        for (size_t i = 1; i < before; ++i)
            r.expect(NFS4Operation::lookup);
        try {
            r.expect(op);
        } catch (const std::system_error&) {
            const uint32_t status = r.lastStatus;
            if (failedStatus)
                *failedStatus = status;
            // A zero status here means that the reply did not match the operation, which says
            // nothing about the sequence.
            if (status != 0 && advancesSequence(status))
                advanceOwner(owner, epoch);
            throw;
        }
        // Done before the reader runs: the server has counted the operation even if the rest of
        // the answer cannot be read.
        advanceOwner(owner, epoch);
        reader(r);
        return 0;
    });
}

// If the client ID was replaced while the call was out, setUpClient() has set the seqid to 0 for
// the new ID, and counting an old answer would put it one too far.
void NFS4DriveClient::advanceOwner(size_t owner, uint64_t epoch) {
    std::lock_guard guard(lock_);
    if (clientEpoch_ == epoch)
        ++owners_[owner].seqid;
}

// Gives the slot a new owner name, for which the server expects a sequence from the start: slot 3
// goes from "open owner 3.0" to "open owner 3.1" with seqid 0. The names used are counted because
// open() asks for a new client ID when there are too many.
void NFS4DriveClient::retireOwner(size_t owner, uint64_t epoch) {
    std::lock_guard guard(lock_);
    if (clientEpoch_ != epoch)
        return;
    ++owners_[owner].generation;
    owners_[owner].seqid = 0;
    ++ownersIssued_;
}

// Walks to the parent folder and opens the name in it in one COMPOUND, confirming the open if the
// server wants that. It handles dead folder handles itself and does not use fromNearestFolder(),
// because each try needs a freshly read seqid. On success the owner slot stays with the file until
// close(); on failure it is given back here.
NFS4OpenFile NFS4DriveClient::open(const std::string& path, bool read, bool write, bool create,
                                   bool exclusive) {
    if (write || create)
        forgetListed();
    settleAll();
    auto components = componentsOf(path);
    if (components.empty())
        fail(EISDIR, "the drive's root is a folder");
    const std::string name = components.back();
    components.pop_back();
    const size_t owner = takeOwner(path);
    try {
        for (int attempt = 0;; ++attempt) {
            auto [id, epoch] = client();
            // Lives for one try only, so a continue gives the turn up before the next try reads
            // the client ID and takes it again.
            const OwnerTurn turn(*this, owner);
            uint32_t seqid = 0;
            std::string ownerName;
            bool renewClient = false;
            {
                std::lock_guard guard(lock_);
                seqid = owners_[owner].seqid;
                ownerName =
                    "open owner " + std::to_string(owner) + "." + std::to_string(owners_[owner].generation);
                // The server keeps every owner a client ID ever used, up to its limit.
                renewClient = ownersIssued_ >= maximumOwnersPerClient;
            }
            // The setup leaves the count at one name per slot. The loop then starts over, as both
            // the ID and the seqid read above are out of date.
            if (renewClient) {
                setUpClient(epoch);
                continue;
            }
            const WalkStart start = walkStart(components, components.size());
            const std::span<const std::string> rest(
                components.begin() + static_cast<std::ptrdiff_t>(start.covered), components.end());
            Compound compound;
            compound.walkFrom(start.handle, rest, false);
            compound.operation(NFS4Operation::open);
            compound.body.append(seqid);
            compound.body.append((read ? NFS4Open::shareAccessRead : 0u) |
                                 (write ? NFS4Open::shareAccessWrite : 0u));
            compound.body.append(NFS4Open::shareDenyNone);
            compound.body.append(id);
            compound.body.appendString(ownerName);
            compound.body.append(create ? NFS4Open::create : NFS4Open::noCreate);
            if (create) {
                // Guarded makes the server refuse a name that exists, with EEXIST; unchecked opens
                // the existing file.
                compound.body.append(exclusive ? NFS4Open::modeGuarded : NFS4Open::modeUnchecked);
                compound.body.append(uint32_t{0});  // no attributes
                compound.body.append(uint32_t{0});
            }
            compound.body.append(NFS4Open::claimNull);
            compound.body.appendString(name);
            // Reads, writes and the close go by this handle and not by the path.
            compound.operation(NFS4Operation::getfh);
            // A new file's attributes come with its open: the stat that follows a create asks no more.
            if (create)
                compound.getAttributes(statAttributes());

            NFS4OpenFile file;
            file.owner = owner;
            file.path = path;
            file.clientEpoch = epoch;
            bool confirm = false;
            uint32_t failedStatus = 0;
            try {
                sequenced(owner, epoch, compound, NFS4Operation::open, 1 + rest.size(), &failedStatus,
                          [&](Results& r) {
                              file.stateSeqid = r.d.uint32();
                              // These 12 bytes name the open state; together with the seqid before
                              // them they are sent with reads, writes and the close.
                              const ByteView other = r.d.raw(12);
                              file.stateOther.assign(other.begin(), other.end());
                              r.skipChangeInfo();
                              confirm = (r.d.uint32() & NFS4Open::resultConfirm) != 0;
                              decodeBitmap(r.d);
                              if (r.d.uint32() != NFS4Open::delegateNone)
                                  fail(EIO, "the NFS server handed out a delegation");
                              r.expect(NFS4Operation::getfh);
                              const ByteView handle = r.d.opaque(NFS4Limits::fileHandleBytes);
                              file.fileHandle.assign(handle.begin(), handle.end());
                              // Must match the condition under which the GETATTR was added to the
                              // COMPOUND; otherwise an answer would be expected that does not
                              // come.
                              if (!create)
                                  return;
                              try {
                                  r.expect(NFS4Operation::getattr);
                                  file.answered = statOf(r.d);
                              } catch (const std::exception&) {
                                  // The file is open all the same; its stat asks the server.
                                  file.answered.reset();
                              }
                          });
            } catch (const std::system_error& error) {
                // The name is there though this client did not put it there.
                if (create && error.code().value() == EEXIST)
                    made_.forget(joinedPath(components, components.size()));
                // A remembered folder that is gone: from the root once more.
                if (rememberedFolderGone(start, error)) {
                    forgetFolders({});
                    continue;
                }
                // A server that forgot the client ID (it restarted its state) gets a new one, once.
                const bool forgotten = failedStatus == NFS4Status::staleClientID.rawValue ||
                                       failedStatus == NFS4Status::expired.rawValue;
                if (forgotten && attempt == 0) {
                    setUpClient(epoch);
                    continue;
                }
                throw;
            }
            if (confirm) {
                {
                    // Read again because sequenced() has just advanced it: an OPEN sent with 5 is
                    // confirmed with 6. The turn is still held, so no other open can come in
                    // between.
                    std::lock_guard guard(lock_);
                    seqid = owners_[owner].seqid;
                }
                Compound confirming;
                confirming.putFileHandle(file.fileHandle);
                confirming.operation(NFS4Operation::openConfirm);
                confirming.body.append(file.stateSeqid);
                confirming.body.appendRaw(file.stateOther);
                confirming.body.append(seqid);
                sequenced(owner, epoch, confirming, NFS4Operation::openConfirm, 1, nullptr, [&](Results& r) {
                    file.stateSeqid = r.d.uint32();
                    r.d.raw(12);
                });
            }
            {
                std::lock_guard guard(lock_);
                // Opens by one owner of the same file can come back with the same state. They are
                // counted under it, and the newest seqid is kept for all of them. If the client ID
                // has changed meanwhile, the table belongs to the new one and is left alone.
                if (clientEpoch_ == epoch) {
                    auto& shared = owners_[owner].opens[file.stateOther];
                    ++shared.files;
                    shared.seqid = file.stateSeqid;
                }
            }
            if (create)
                made_.added(joinedPath(components, components.size()), name,
                            std::chrono::steady_clock::now());
            return file;
        }
    } catch (...) {
        giveBackOwner(owner, path);
        throw;
    }
}

// Waits for the file's writes first, since they carry the open state that the close ends. A CLOSE
// is sent only for the last file sharing the state: with two of them, the first close lowers the
// count from 2 to 1 and sends nothing, and the second sends it. After a change of client ID
// nothing is sent either, the state having belonged to the old one. No failure of a server call is
// thrown from here.
void NFS4DriveClient::close(NFS4OpenFile& file) {
    forgetListed();
    try {
        settle(file);
    } catch (const std::system_error&) {
        // Reported by the close that came before, when there was one; the file closes all the same.
    }
    // Taken after the writes are settled, so that waiting for them does not hold up other opens
    // and closes of this owner.
    const OwnerTurn turn(*this, file.owner);
    uint32_t seqid = 0;
    uint32_t stateSeqid = file.stateSeqid;
    bool current = false;
    {
        std::lock_guard guard(lock_);
        current = clientEpoch_ == file.clientEpoch;
        seqid = owners_[file.owner].seqid;
        auto& opens = owners_[file.owner].opens;
        if (const auto shared = opens.find(file.stateOther); current && shared != opens.end()) {
            stateSeqid = shared->second.seqid;
            // Another file of this owner still holds the open state: it is closed with the last.
            if (--shared->second.files > 0)
                current = false;
            else
                opens.erase(shared);
        }
    }
    if (current) {
        Compound compound;
        compound.putFileHandle(file.fileHandle);
        compound.operation(NFS4Operation::close);
        compound.body.append(seqid);
        compound.body.append(stateSeqid);
        compound.body.appendRaw(file.stateOther);
        try {
            sequenced(file.owner, file.clientEpoch, compound, NFS4Operation::close, 1, nullptr,
                      [](Results&) {});
        } catch (const std::system_error&) {
            // The open goes with the client ID's lease in the end; the owner is free for another file.
        }
    }
    giveBackOwner(file.owner, file.path);
}

namespace {

// At most this many READs of one call in flight at once, and this many WRITEs' worth of a file's
// bytes on their way.
constexpr size_t piecesInFlight = 16;

// The zeros that pad an opaque to its four bytes.
constexpr uint8_t opaquePadding[4] = {};

// Only the number of bytes is read from the answer. It may be less than was sent; collectWrite()
// sends the rest.
uint32_t writtenBy(const HeldBytes& reply) {
    uint32_t written = 0;
    reading(reply, [&](Results& r) {
        r.expect(NFS4Operation::putfh);
        r.expect(NFS4Operation::write);
        written = r.d.uint32();
        return 0;
    });
    return written;
}

}  // namespace

// Returns the number of bytes read, which is less than asked for only when the file ends first.
size_t NFS4DriveClient::read(const NFS4OpenFile& file, uint64_t offset, std::span<uint8_t> into) {
    {
        // What this client wrote is on the server before it is read back.
        std::unique_lock lock(writeLock_);
        collectWritesOf(file.fileHandle, 0, lock);
    }
    size_t done = 0;
    // The pieces of a round go out together; the first short one (the file's end) ends the read.
    while (done < into.size()) {
        std::vector<Bytes> arguments;
        std::vector<uint32_t> pieces;
        // Cuts up to 16 pieces for one round. With 65,536 bytes per READ, a request for 200,000
        // becomes three full pieces and one of 3,392.
        for (size_t at = done; at < into.size() && pieces.size() < piecesInFlight;) {
            const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(into.size() - at, readBytes_));
            Compound compound;
            compound.putFileHandle(file.fileHandle);
            compound.operation(NFS4Operation::read);
            compound.body.append(ioSeqid(file));
            compound.body.appendRaw(file.stateOther);
            compound.body.append(offset + at);
            compound.body.append(piece);
            arguments.push_back(compound.arguments());
            pieces.push_back(piece);
            at += piece;
        }
        const std::vector<HeldBytes> replies = connection_.compounds(std::move(arguments));
        for (size_t i = 0; i < replies.size(); ++i) {
            bool end = false;
            size_t got = 0;
            reading(replies[i], [&](Results& r) {
                r.expect(NFS4Operation::putfh);
                r.expect(NFS4Operation::read);
                end = r.d.uint32() != 0;
                // The limit is the length asked for, so a longer answer is refused before the copy
                // and cannot run past the end of the buffer.
                const ByteView bytes = r.d.opaque(pieces[i]);
                std::copy(bytes.begin(), bytes.end(), into.begin() + static_cast<std::ptrdiff_t>(done));
                got = bytes.size();
                return 0;
            });
            done += got;
            // Later pieces of the round are dropped, as their bytes would not join on to what was
            // read so far. This also makes done the right place to copy to: each piece before was
            // complete.
            if (end || got < pieces[i])
                return done;
        }
    }
    return done;
}

// Builds one WRITE as separate parts so that the data is not copied: the header up to the data's
// length, a view into the shared buffer, and the padding. The WRITE must be the last operation,
// because its data lies outside the Compound's body.
NFS4ClientConnection::Pieces NFS4DriveClient::writePieces(const SentWrite& write, size_t at,
                                                          size_t length) const {
    Compound compound;
    compound.putFileHandle(write.fileHandle);
    compound.operation(NFS4Operation::write);
    compound.body.append(write.stateSeqid);
    compound.body.appendRaw(write.stateOther);
    compound.body.append(write.offset + at);
    // Asks the server to have the bytes on stable storage before it answers, so nothing has to be
    // kept for sending again once the answer is in.
    compound.body.append(static_cast<uint32_t>(NFS4StableHow::fileSync));
    compound.body.append(static_cast<uint32_t>(length));  // the data's length word; the data follows
    NFS4ClientConnection::Pieces pieces{HeldBytes::own(compound.arguments()),
                                        HeldBytes{write.data.holder, write.data.view.subspan(at, length)}};
    // Fills the data up to a multiple of four: 4,097 bytes need (4 - 1) % 4 = 3 more, 4,096 need
    // none. The zeros are a constant that outlives the call, hence no holder.
    if (const size_t padding = (4 - length % 4) % 4)
        pieces.push_back(HeldBytes{nullptr, ByteView(opaquePadding, padding)});
    return pieces;
}

// Returns once the data is on its way, without waiting for the answer. A failure therefore shows
// up later, in the file's next write or when it is settled, and is reported once.
void NFS4DriveClient::write(const NFS4OpenFile& file, uint64_t offset, ByteView data) {
    forgetListed();
    if (data.empty())
        return;
    {
        std::lock_guard guard(lock_);
        // The attributes kept from the create no longer fit once data is written.
        file.answered.reset();
    }
    const size_t aheadBytes = piecesInFlight * writeBytes_;
    {
        std::unique_lock lock(writeLock_);
        // What is answered already is taken in; what failed is this write's failure.
        for (;;) {
            const auto found = writes_.find(file.fileHandle);
            if (found == writes_.end() || found->second.sent.empty())
                break;
            // A copy of the pointer, since collectWrite() takes the entry out of the list. The
            // loop stops at a write that is unanswered or in another thread's hands, so it does
            // not wait.
            const auto oldest = found->second.sent.front();
            if (oldest->collecting || !connection_.answered(oldest->sent))
                break;
            collectWrite(oldest, lock);
        }
        // Thrown before the new data is sent, so none of this call's bytes go out.
        if (const int failure = takeWriteFailure(file.fileHandle, lock))
            fail(failure, "an earlier write to the file failed");
        // Waits until the new data fits into the window. With 16 pieces of 65,536 bytes the window
        // is 1,048,576, so a write of 131,072 waits until at most 917,504 are pending. Data as
        // large as the window or larger waits for everything before it.
        collectWritesOf(file.fileHandle, aheadBytes > data.size() ? aheadBytes - data.size() : 0, lock);
    }

    auto sending = std::make_shared<SentWrite>();
    sending->fileHandle = file.fileHandle;
    sending->stateSeqid = ioSeqid(file);
    sending->stateOther = file.stateOther;
    sending->offset = offset;
    // Copied because this method returns while the bytes are still being sent or may have to be
    // sent again.
    sending->data = HeldBytes::own(Bytes(data.begin(), data.end()));
    std::vector<NFS4ClientConnection::Pieces> calls;
    for (size_t at = 0; at < data.size();) {
        const size_t piece = std::min<size_t>(data.size() - at, writeBytes_);
        sending->pieces.emplace_back(at, piece);
        calls.push_back(writePieces(*sending, at, piece));
        at += piece;
    }
    sending->sent = connection_.send(std::move(calls));

    std::lock_guard guard(writeLock_);
    // Numbers run over all files, which lets settleAll() tell the writes before its call from
    // later ones.
    sending->sequence = writesSent_++;
    FileWrites& writes = writes_[file.fileHandle];
    writes.bytes += data.size();
    writes.sent.push_back(std::move(sending));
}

// Takes in the answers of one sent write. The lock must be held on entry and is held again on
// return, but is released in between, so callers have to look everything in writes_ up anew. The
// collecting flag keeps two threads from collecting the same write.
void NFS4DriveClient::collectWrite(const std::shared_ptr<SentWrite>& sent,
                                   std::unique_lock<std::mutex>& lock) {
    sent->collecting = true;
    lock.unlock();
    int failure = 0;
    try {
        const std::vector<HeldBytes> replies = connection_.collect(sent->sent);
        for (size_t i = 0; i < replies.size(); ++i) {
            // Copies that move forward as the server confirms bytes. If 40,000 of 65,536 were
            // written, the remaining 25,536 go out in a call of their own, 40,000 further on, and
            // so on until nothing is left.
            auto [at, piece] = sent->pieces[i];
            // What a piece left unwritten follows on its own.
            for (uint32_t written = writtenBy(replies[i]);;
                 written = writtenBy(connection_.compound([&] {
                     Bytes whole;
                     for (const HeldBytes& part : writePieces(*sent, at, piece))
                         whole.insert(whole.end(), part.view.begin(), part.view.end());
                     return whole;
                 }()))) {
                // Zero would repeat the same call forever, and more than was sent would make the
                // unsigned remainder wrap around.
                if (written == 0 || written > piece)
                    fail(EIO, "the NFS server wrote nothing");
                at += written;
                piece -= written;
                if (piece == 0)
                    break;
            }
        }
    } catch (const std::system_error& error) {
        // A code that is zero or negative becomes EIO, since 0 means no failure below.
        failure = error.code().value() > 0 ? error.code().value() : EIO;
    } catch (const std::bad_alloc&) {
        failure = ENOMEM;
    }
    lock.lock();
    const auto found = writes_.find(sent->fileHandle);
    if (found != writes_.end()) {
        FileWrites& writes = found->second;
        if (const auto at = std::find(writes.sent.begin(), writes.sent.end(), sent);
            at != writes.sent.end()) {
            writes.sent.erase(at);
            writes.bytes -= std::min(writes.bytes, sent->data.size());
        }
        // The first failure is kept until someone takes it. An entry with a failure stays in the
        // map even without pending writes; otherwise the error would vanish with it.
        if (failure != 0 && writes.failure == 0)
            writes.failure = failure;
        if (writes.sent.empty() && writes.failure == 0)
            writes_.erase(found);
    }
    writeCollected_.notify_all();
}

// Returns when at most keep bytes of the file are pending; 0 waits for all of them. Writes that no
// thread has taken are collected here, and it sleeps only when all the rest are being collected
// elsewhere. Failures are left in place for takeWriteFailure(). The write is passed on as a
// pointer of its own because its list entry is erased meanwhile.
void NFS4DriveClient::collectWritesOf(const Bytes& fileHandle, size_t keep,
                                      std::unique_lock<std::mutex>& lock) {
    for (;;) {
        const auto found = writes_.find(fileHandle);
        if (found == writes_.end() || found->second.bytes <= keep || found->second.sent.empty())
            return;
        const auto& sent = found->second.sent;
        const auto next =
            std::find_if(sent.begin(), sent.end(), [](const auto& w) { return !w->collecting; });
        if (next == sent.end())
            writeCollected_.wait(lock);  // another thread is collecting them
        else
            collectWrite(std::shared_ptr<SentWrite>(*next), lock);
    }
}

// Takes the failure out, so one failure is reported to one caller. The unused parameter shows that
// writeLock_ must be held.
int NFS4DriveClient::takeWriteFailure(const Bytes& fileHandle, std::unique_lock<std::mutex>&) {
    const auto found = writes_.find(fileHandle);
    if (found == writes_.end())
        return 0;
    const int failure = std::exchange(found->second.failure, 0);
    if (found->second.sent.empty())
        writes_.erase(found);
    return failure;
}

// Waits for the file's writes and throws the first failure among them. This is what makes commit()
// report errors of writes that had already returned.
void NFS4DriveClient::settle(const NFS4OpenFile& file) {
    std::unique_lock lock(writeLock_);
    collectWritesOf(file.fileHandle, 0, lock);
    if (const int failure = takeWriteFailure(file.fileHandle, lock))
        fail(failure, "a write to the file failed");
}

// Waits for the writes of all files sent before this call. The line is drawn by sequence number,
// so threads that go on writing cannot keep it here for good. Failures stay with their files and
// are not thrown. The search starts over after each step, because the lock was released and the
// map may have changed.
void NFS4DriveClient::settleAll() {
    std::unique_lock lock(writeLock_);
    const uint64_t before = writesSent_;
    for (;;) {
        std::shared_ptr<SentWrite> next;
        bool waiting = false;
        for (const auto& [handle, writes] : writes_) {
            for (const auto& sent : writes.sent) {
                if (sent->sequence >= before)
                    continue;
                if (!sent->collecting) {
                    next = sent;
                    break;
                }
                waiting = true;
            }
            if (next)
                break;
        }
        if (next)
            collectWrite(next, lock);
        else if (waiting)
            writeCollected_.wait(lock);
        else
            return;
    }
}

void NFS4DriveClient::commit(const NFS4OpenFile& file) {
    settle(file);
    Compound compound;
    compound.putFileHandle(file.fileHandle);
    compound.operation(NFS4Operation::commit);
    // An offset and a count of 0 stand for the whole file.
    compound.body.append(uint64_t{0});
    compound.body.append(uint32_t{0});
    reading(call(compound), [&](Results& r) {
        r.expect(NFS4Operation::putfh);
        r.expect(NFS4Operation::commit);
        return 0;
    });
}

void NFS4DriveClient::makeDirectory(const std::string& path) {
    forgetListed();
    settleAll();
    auto components = componentsOf(path);
    if (components.empty())
        fail(EEXIST, "the drive's root exists");
    const std::string name = components.back();
    components.pop_back();
    fromNearestFolder(components, components.size(), [&](const WalkStart& start) {
        const std::span<const std::string> rest(
            components.begin() + static_cast<std::ptrdiff_t>(start.covered), components.end());
        Compound compound;
        compound.walkFrom(start.handle, rest, false);
        compound.operation(NFS4Operation::create);
        // CREATE is the operation for things other than regular files, which come into being
        // through OPEN; hence the type ahead of the name.
        compound.body.append(static_cast<uint32_t>(NFS4FileType::directory));
        compound.body.appendString(name);
        compound.body.append(uint32_t{0});  // no attributes
        compound.body.append(uint32_t{0});
        compound.operation(NFS4Operation::getfh);  // the new folder's, for the walks into it
        Bytes made;
        reading(call(compound), [&](Results& r) {
            r.expectWalkFrom(rest.size(), nullptr);
            r.expect(NFS4Operation::create);
            // Once the CREATE has succeeded the folder exists, so trouble with the rest of the
            // reply must not be reported as a failed mkdir.
            try {
                r.skipChangeInfo();
                decodeBitmap(r.d);
                r.expect(NFS4Operation::getfh);
                const ByteView handle = r.d.opaque(NFS4Limits::fileHandleBytes);
                made.assign(handle.begin(), handle.end());
            } catch (const std::exception&) {
                made.clear();  // made all the same; walks into it start further up
            }
            return 0;
        });
        if (!made.empty()) {
            std::vector<std::string> madePath = components;
            madePath.push_back(name);
            // The one handle belongs to the full path, so all components but the last count as
            // covered.
            rememberFolders(madePath, madePath.size() - 1, {made});
        }
        return 0;
    });
    // Noted only after the server has agreed. The new folder's key is put together without a slash
    // in front when the parent is the root, to match the form joinedPath() gives.
    const auto now = std::chrono::steady_clock::now();
    const std::string folder = joinedPath(components, components.size());
    made_.added(folder, name, now);
    made_.made(folder.empty() ? name : folder + "/" + name, now);
}

void NFS4DriveClient::remove(const std::string& path) {
    forgetListed();
    settleAll();
    auto components = componentsOf(path);
    if (components.empty())
        fail(EBUSY, "the drive's root cannot be removed");
    // Forgotten before the call, since the path may be a folder and a lost answer would leave open
    // whether it still exists.
    forgetFolders(components);
    const std::string name = components.back();
    components.pop_back();
    fromNearestFolder(components, components.size(), [&](const WalkStart& start) {
        const std::span<const std::string> rest(
            components.begin() + static_cast<std::ptrdiff_t>(start.covered), components.end());
        Compound compound;
        compound.walkFrom(start.handle, rest, false);
        // REMOVE acts on the parent folder and takes the name, so the walk stops one component
        // short. Files and folders go the same way.
        compound.operation(NFS4Operation::remove);
        compound.body.appendString(name);
        return reading(call(compound), [&](Results& r) {
            r.expectWalkFrom(rest.size(), nullptr);
            r.expect(NFS4Operation::remove);
            return 0;
        });
    });
    made_.removed(joinedPath(components, components.size()), name);
}

void NFS4DriveClient::rename(const std::string& from, const std::string& to) {
    forgetListed();
    settleAll();
    auto source = componentsOf(from);
    auto target = componentsOf(to);
    if (source.empty() || target.empty())
        fail(EBUSY, "the drive's root cannot be renamed");
    // A folder moved away (or replaced) takes what is remembered below it along.
    forgetFolders(source);
    forgetFolders(target);
    const std::string oldName = source.back();
    const std::string newName = target.back();
    source.pop_back();
    target.pop_back();
    // RENAME takes the source folder from the saved handle and the target folder from the current
    // one. That fixes the order: walk to the source, save it, walk to the target, rename.
    const auto renaming = [&](const WalkStart& sourceStart, const WalkStart& targetStart) {
        const std::span<const std::string> sourceRest(
            source.begin() + static_cast<std::ptrdiff_t>(sourceStart.covered), source.end());
        const std::span<const std::string> targetRest(
            target.begin() + static_cast<std::ptrdiff_t>(targetStart.covered), target.end());
        // walkFrom() checks each walk by itself, but both share one COMPOUND and must fit
        // together. The 8 covers the two PUTFH, the SAVEFH and the RENAME.
        if (sourceRest.size() + targetRest.size() + 8 >
            static_cast<size_t>(NFS4Limits::operationsPerCompound))
            fail(ENAMETOOLONG, "the paths are too deep for one COMPOUND");
        Compound compound;
        compound.walkFrom(sourceStart.handle, sourceRest, false);
        compound.operation(NFS4Operation::savefh);
        compound.walkFrom(targetStart.handle, targetRest, false);
        compound.operation(NFS4Operation::rename);
        compound.body.appendString(oldName);
        compound.body.appendString(newName);
        reading(call(compound), [&](Results& r) {
            r.expectWalkFrom(sourceRest.size(), nullptr);
            r.expect(NFS4Operation::savefh);
            r.expectWalkFrom(targetRest.size(), nullptr);
            r.expect(NFS4Operation::rename);
            return 0;
        });
    };
    // The names of both folders are the server's to say from here on, whether or not it renames.
    made_.forget(joinedPath(source, source.size()));
    made_.forget(joinedPath(target, target.size()));
    // Two starting points are needed, which fromNearestFolder() does not offer, so the second try
    // from the root is done here. One dead handle among the two is enough for it.
    const WalkStart sourceStart = walkStart(source, source.size());
    const WalkStart targetStart = walkStart(target, target.size());
    try {
        renaming(sourceStart, targetStart);
        return;
    } catch (const std::system_error& error) {
        if (!rememberedFolderGone(sourceStart, error) && !rememberedFolderGone(targetStart, error))
            throw;
    }
    forgetFolders({});
    renaming(WalkStart{rootHandle_, 0, false}, WalkStart{rootHandle_, 0, false});
}

namespace {

// UTIME_NOW asks for the server's own clock, and then no time may follow the word. Otherwise the
// seconds and nanoseconds come after it.
void appendSetTime(XDREncoder& values, const timespec& time) {
    if (time.tv_nsec == UTIME_NOW) {
        values.append(NFS4TimeHow::toServerTime);
        return;
    }
    values.append(NFS4TimeHow::toClientTime);
    values.append(static_cast<uint64_t>(static_cast<int64_t>(time.tv_sec)));
    values.append(static_cast<uint32_t>(time.tv_nsec));
}

}  // namespace

// Sets attributes by path without an open file. The values must be encoded in ascending order of
// their attribute numbers, because the bitmap sent ahead of them carries no order of its own.
void NFS4DriveClient::setAttributesAt(const std::string& path, const std::vector<uint32_t>& attributes,
                                      const Bytes& values) {
    forgetListed();
    settleAll();
    const auto components = componentsOf(path);
    fromNearestFolder(components, components.size(), [&](const WalkStart& start) {
        const std::span<const std::string> rest(
            components.begin() + static_cast<std::ptrdiff_t>(start.covered), components.end());
        Compound compound;
        compound.walkFrom(start.handle, rest, false);
        compound.operation(NFS4Operation::setattr);
        compound.body.append(uint32_t{0});  // the anonymous stateid
        compound.body.appendRaw(Bytes(12, 0));
        appendBitmapWords(compound.body, NFS4AttributeMask::ofAttributes(attributes).words);
        compound.body.appendOpaque(values);
        return reading(call(compound), [&](Results& r) {
            r.expectWalkFrom(rest.size(), nullptr);
            r.expect(NFS4Operation::setattr);
            return 0;
        });
    });
}

void NFS4DriveClient::setSize(const std::string& path, uint64_t size) {
    XDREncoder values;
    values.append(size);
    setAttributesAt(path, {A::size}, values.data());
}

void NFS4DriveClient::setTimes(const std::string& path, const std::optional<timespec>& access,
                               const std::optional<timespec>& modification) {
    // With nothing to set, no call is made.
    if (!access && !modification)
        return;
    std::vector<uint32_t> attributes;
    XDREncoder values;
    // Access comes before modification because its attribute has the lower number, and the values
    // must follow that order.
    if (access) {
        attributes.push_back(A::timeAccessSet);
        appendSetTime(values, *access);
    }
    if (modification) {
        attributes.push_back(A::timeModifySet);
        appendSetTime(values, *modification);
    }
    setAttributesAt(path, attributes, values.data());
}

struct statvfs NFS4DriveClient::fileSystemStatistics() {
    Compound compound;
    compound.putFileHandle(rootHandle_);
    compound.getAttributes(NFS4AttributeMask::ofAttributes({A::filesFree, A::filesTotal, A::maxName,
                                                            A::spaceAvail, A::spaceFree, A::spaceTotal})
                               .words);
    return reading(call(compound), [&](Results& r) {
        r.expect(NFS4Operation::putfh);
        r.expect(NFS4Operation::getattr);
        const NFS4AttributeMask mask(decodeBitmap(r.d));
        XDRDecoder d(r.d.opaque(NFS4Limits::attributeValueBytes));
        struct statvfs st {};
        st.f_bsize = 4096;
        st.f_frsize = 4096;
        st.f_namemax = 255;
        // The list must stay in ascending order: the values are read one after the other as they
        // lie in the reply, so a swapped pair would exchange their numbers. An attribute the
        // server left out keeps its default, such as 255 for the longest name.
        for (const uint32_t attribute :
             {A::filesFree, A::filesTotal, A::maxName, A::spaceAvail, A::spaceFree, A::spaceTotal}) {
            if (!mask.contains(attribute))
                continue;
            switch (attribute) {
                case A::filesFree:
                    st.f_ffree = st.f_favail = d.uint64();
                    break;
                case A::filesTotal:
                    st.f_files = d.uint64();
                    break;
                case A::maxName:
                    st.f_namemax = d.uint32();
                    break;
                case A::spaceAvail:
                    // Byte counts become blocks of 4,096, the size given in f_frsize, rounded
                    // down: 10,000 bytes count as 2 blocks.
                    st.f_bavail = d.uint64() / 4096;
                    break;
                case A::spaceFree:
                    st.f_bfree = d.uint64() / 4096;
                    break;
                case A::spaceTotal:
                    st.f_blocks = d.uint64() / 4096;
                    break;
                default:
                    break;
            }
        }
        return st;
    });
}

}  // namespace ferrovel::drivemount
