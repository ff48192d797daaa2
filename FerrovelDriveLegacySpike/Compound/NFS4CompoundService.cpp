/*
 * Answers NFSv4 RPC calls: reply() screens the credentials and procedure, runCompound() decodes
 * the COMPOUND header and walks its operations, and runOperation() sends each one through a table
 * to its handler. A Context carries the current and saved handles and any trailing data from one
 * operation to the next, and the first failing status ends the walk. Handlers report errors by
 * throwing, which runOperation() turns into status results. Beside this path the service keeps a
 * bounded, mutex-guarded record of each node's parent, and gives back the drive handles of opens
 * that the state table has released.
 */
#include "FerrovelDriveLegacySpike/Compound/NFS4CompoundService.h"

#include <unistd.h>

#include <exception>

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4CompoundSerialisation.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4XDR.h"
#include "FerrovelDriveLegacySpike/XDR/XDREncoder.h"
#include "FerrovelDriveMountKit/Store/DriveName.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

// One two-character string per byte, high digit first and leading zero kept, so 0x0A becomes "0a"
// and the joined text is exactly twice as long as the input.
std::vector<std::string> hexDigitPairs(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<std::string> pairs;
    pairs.reserve(bytes.size());
    for (uint8_t b : bytes)
        pairs.push_back({digits[b >> 4], digits[b & 0x0F]});
    return pairs;
}

namespace {

std::string joinedPairs(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts)
        s += p;
    return s;
}

Bytes utf8Bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The constructor draws the cookie secret and the write verifier from here, so both differ from
// one service instance to the next.
Bytes freshRandomBytes(size_t count) {
    Bytes b(count);
    platform::secureRandomFill(b);
    return b;
}

// A trailing opaque this long goes out from its own buffer; a shorter one is copied into the reply,
// which costs less than another buffer to gather.
constexpr size_t separateOpaqueBytes = 16'384;

// For a COMPOUND that ends before its first operation. It has the same layout as the head that
// runCompound builds: status, tag, result count, results.
Bytes compoundReply(NFS4Status status, std::string_view tag, uint32_t resultCount, ByteView results) {
    XDREncoder e;
    appendStatus(e, status);
    e.appendString(tag);
    e.append(resultCount);
    e.appendRaw(results);
    return e.take();
}

// Exactly eight bytes, the smallest result runOperation lets through; the status sits at offset 4,
// where runCompound reads it.
Bytes operationStatusResult(uint32_t operation, NFS4Status status) {
    XDREncoder e;
    e.append(operation);
    appendStatus(e, status);
    return e.take();
}

}  // namespace

// The handles, state and clock are shared with the caller. The secret and volume name are stored
// as the same path components exportPath produces, so the two must go on being derived in the same
// way.
NFS4CompoundService::NFS4CompoundService(std::shared_ptr<DriveStore> store, ByteView exportSecret,
                                         std::string_view volumeName, bool splitExportRootChildren,
                                         std::shared_ptr<NFS4FileHandleTable> handles,
                                         std::shared_ptr<NFS4StateTable> state,
                                         std::function<uint64_t()> nowMs,
                                         std::shared_ptr<NFS4AttributeTrace> attributeTrace)
    : store_(std::move(store)),
      handles_(std::move(handles)),
      state_(std::move(state)),
      nowMs_(std::move(nowMs)),
      attributeTrace_(std::move(attributeTrace)),
      exportSecretComponent_(utf8Bytes(joinedPairs(hexDigitPairs(exportSecret)))),
      volumeNameComponent_(utf8Bytes(volumeComponent(volumeName))),
      splitExportRootChildren_(splitExportRootChildren),
      serverUID_(static_cast<uint32_t>(getuid())),
      ownerName_(std::to_string(getuid())),
      groupName_(std::to_string(getgid())),
      cookieSecret_(freshRandomBytes(32)),
      writeVerifier_(freshRandomBytes(NFS4Limits::verifierBytes)) {
    // A file a client has open keeps its handle however long ago it was last looked up, and so does
    // the export's root, where every client starts its walks.
    std::weak_ptr<NFS4StateTable> weakState = state_;
    const uint64_t rootNode = store_->root().rawValue;
    // The callback holds the state table weakly, so handing it to the handle table does not keep
    // the state alive. Once the state is gone only the root is spared. The root's number is
    // captured by value, so the callback needs neither the store nor this service.
    handles_->spareNodes([weakState, rootNode] {
        auto state = weakState.lock();
        std::unordered_set<uint64_t> nodes = state ? state->nodesWithOpenState() : std::unordered_set<uint64_t>();
        nodes.insert(rootNode);
        return nodes;
    });
}

NFS4EncodedAttributes NFS4CompoundService::tracedAttributes(const NFS4AttributeMask& requested,
                                                            const NFS4AttributeContext& context) {
    if (attributeTrace_)
        return encodeAttributes(requested, context, *attributeTrace_);
    return encodeAttributes(requested, context);
}

// With secret bytes 01 AB and a volume component of Docs the path is /ferrovel/01ab/Docs.
std::string NFS4CompoundService::exportPath(ByteView secret, std::string_view volumeName) {
    return "/ferrovel/" + joinedPairs(hexDigitPairs(secret)) + "/" + volumeComponent(volumeName);
}

std::string NFS4CompoundService::volumeComponent(std::string_view name) {
    return DriveName::component(name, defaultVolumeName);
}

// An empty optional means accepted: uid 0 and the server's own uid pass, and groups are not looked
// at. With a server uid of 501, a call from 502 is refused with "AUTH_SYS uid 502 is not this user
// (501)".
std::optional<NFS4CompoundService::CredentialRefusal> NFS4CompoundService::credentialRefusal(
    const RPCAuthSys& credentials, uint32_t serverUID) {
    if (credentials.uid == 0 || credentials.uid == serverUID)
        return std::nullopt;
    return CredentialRefusal{"AUTH_SYS uid " + std::to_string(credentials.uid) + " is not this user (" +
                                 std::to_string(serverUID) + ")",
                             RPCAuthStat::badCredentials};
}

uint32_t NFS4CompoundService::program() const {
    return NFS4Program::number;
}

RPCVersionRange NFS4CompoundService::supportedVersions() const {
    return {NFS4Program::version, NFS4Program::version};
}

bool NFS4CompoundService::repliesAtOnce(const RPCRequest& request) const {
    // Everything but COMPOUND is answered from the header alone; a COMPOUND is answered where it was
    // read only when the store never waits, which saves a READ the hand-off to a worker and back.
    return request.procedure != NFS4Program::procedureCompound || store_->answersWithoutWaiting();
}

// The body is examined before it is run: a COMPOUND with a write key is exclusive under that key,
// one without may run concurrently. If the body cannot be parsed there is no telling what it
// touches, so it becomes a barrier instead of being assumed concurrent.
RPCRequestSerialisation NFS4CompoundService::serialisation(const RPCRequest& request) const {
    if (request.procedure != NFS4Program::procedureCompound)
        return RPCRequestSerialisation::concurrent();
    try {
        auto key = NFS4CompoundSerialisation::writeKey(request.body.view);
        return key ? RPCRequestSerialisation::exclusive(std::move(*key))
                   : RPCRequestSerialisation::concurrent();
    } catch (const std::exception&) {
        return RPCRequestSerialisation::barrier();
    }
}

// The order of the checks matters. Unknown credential flavours are refused for every procedure,
// NULL is then answered without looking at the uid, and only COMPOUND goes on to need an accepted
// AUTH_SYS uid.
RPCReply NFS4CompoundService::reply(const RPCRequest& request) {
    RPCReply reply{request.transactionID, RPCReplyStatus::success(), {}};
    if (std::holds_alternative<RPCCredentials::Other>(request.credentials.value)) {
        reply.status = RPCReplyStatus::authenticationError(RPCAuthStat::tooWeak);
        return reply;
    }
    if (request.procedure == NFS4Program::procedureNull)
        return reply;
    if (request.procedure != NFS4Program::procedureCompound) {
        reply.status = RPCReplyStatus::procedureUnavailable();
        return reply;
    }
    std::optional<CredentialRefusal> refusal;
    // Other flavours have already returned above, so credentials without an AUTH_SYS part can only
    // be AUTH_NONE here.
    if (const RPCAuthSys* sys = request.credentials.authSys())
        refusal = credentialRefusal(*sys, serverUID_);
    else
        refusal = CredentialRefusal{"AUTH_NONE", RPCAuthStat::tooWeak};
    if (refusal) {
        log_.error("refused COMPOUND: {}", refusal->text);
        reply.status = RPCReplyStatus::authenticationError(refusal->authStat);
        return reply;
    }
    // Counts only COMPOUNDs that passed the credential check. Relaxed order is enough because the
    // increment publishes no other data.
    compoundsRun_.fetch_add(1, std::memory_order_relaxed);
    CompoundBody parts = runCompound(request.body);
    reply.body = std::move(parts.first);
    reply.moreBody = std::move(parts.rest);
    return reply;
}

// Expired state is swept before anything is decoded, so the operations below do not meet opens
// whose time has run out, and their drive handles are closed first.
NFS4CompoundService::CompoundBody NFS4CompoundService::runCompound(const HeldBytes& body) {
    releaseOpens(state_->sweepExpired(nowMs_()));

    XDRDecoder d(body.view);
    std::string tag;
    uint32_t minorVersion = 0, count = 0;
    try {
        tag = d.string(NFS4Limits::tagBytes);
        minorVersion = d.uint32();
        count = d.uint32();
    } catch (const std::exception&) {
        // The tag may be the very field that failed to decode, so this reply carries an empty one;
        // the refusals after it can echo the tag.
        return {compoundReply(NFS4Status::badxdr, "", 0, {})};
    }
    if (minorVersion != 0)
        return {compoundReply(NFS4Status::minorVersMismatch, tag, 0, {})};
    // Refused before the first operation runs, so an oversized COMPOUND changes nothing.
    if (count > NFS4Limits::operationsPerCompound)
        return {compoundReply(NFS4Status::resource, tag, 0, {})};

    Context context;
    context.callHolder = body.holder;
    context.callBytes = body.size();
    // The reply's head goes first and its status and count are filled in at the end, so each result
    // is copied once, straight into the reply; a large trailing opaque is not copied at all.
    CompoundBody parts;
    {
        XDREncoder head;
        appendStatus(head, NFS4Status::ok);
        head.appendString(tag);
        // Placeholder for the result count. It is the last word of the head, which is how it is
        // found again: a tag of "abc" takes 4 bytes of length and 4 of padded text, so with status
        // and count the head is 16 bytes and the count sits at 12.
        head.append(uint32_t{0});
        parts.first = head.take();
    }
    const size_t headBytes = parts.first.size();
    // Points at parts.first until a large opaque has gone out separately, and at tailAfterOpaque
    // from then on.
    Bytes* tail = &parts.first;  // where results are copied to
    Bytes tailAfterOpaque;
    uint32_t resultCount = 0;
    NFS4Status status = NFS4Status::ok;
    for (uint32_t i = 0; i < count; ++i) {
        // Without a whole operation number there is nothing to answer for, so the reply ends with
        // badxdr and no result is added to the count.
        if (d.remainingByteCount() < 4) {
            status = NFS4Status::badxdr;
            break;
        }
        const uint32_t operation = d.uint32();
        context.trailingOpaque.clear();
        Bytes result = runOperation(operation, d, context);
        // Reading at offset 4 relies on runOperation returning at least eight bytes.
        status = NFS4Status{loadUInt32BE(result.data() + 4)};
        context.replyBytes += static_cast<int64_t>(result.size());
        ++resultCount;
        tail->insert(tail->end(), result.begin(), result.end());
        // Bytes a handler left here belong directly after the result just copied, before the next
        // operation's result.
        if (!context.trailingOpaque.empty()) {
            std::vector<HeldBytes> data = std::move(context.trailingOpaque);
            context.trailingOpaque.clear();
            size_t dataBytes = 0;
            for (const HeldBytes& part : data)
                dataBytes += part.size();
            static constexpr uint8_t zeros[3] = {0, 0, 0};
            // XDR pads to a multiple of four: 5 bytes need 3 zeros, and the outer remainder turns
            // the 4 computed for 8 bytes into 0.
            const size_t padding = (4 - dataBytes % 4) % 4;
            context.replyBytes += static_cast<int64_t>(dataBytes + padding);
            if (dataBytes >= separateOpaqueBytes) {
                // Order on the wire is kept by pushing the pending tail before the opaque's parts.
                // The first time round the tail is parts.first, which already leads the reply and
                // stays where it is. A later tail cannot be empty, since the result that came with
                // this opaque was just copied into it.
                if (tail != &parts.first)
                    parts.rest.push_back(HeldBytes::own(std::move(*tail)));
                for (HeldBytes& part : data)
                    parts.rest.push_back(std::move(part));
                // The old buffer may have been moved from, so it is replaced with a fresh one
                // before it collects the padding and the results that follow.
                tailAfterOpaque = Bytes{};
                tail = &tailAfterOpaque;
            } else {
                for (const HeldBytes& part : data)
                    tail->insert(tail->end(), part.view.begin(), part.view.end());
            }
            tail->insert(tail->end(), zeros, zeros + padding);
        }
        // Tested after the copy, so the failing operation's own result is in the reply and in the
        // count, and later operations are not run.
        if (status != NFS4Status::ok)
            break;
    }
    // The head was only ever appended to, so its first word is still the status and the count
    // still ends at headBytes. The overall status is that of the last operation tried.
    storeBigEndian<uint32_t>(status.rawValue, parts.first.data());
    storeBigEndian<uint32_t>(resultCount, parts.first.data() + headBytes - 4);
    if (tail != &parts.first && !tail->empty())
        parts.rest.push_back(HeldBytes::own(std::move(*tail)));
    return parts;
}

// Lets no handler exception out, so a failure becomes this operation's result and those before it
// are still reported. An undefined number is answered under the ILLEGAL operation; a defined one
// without a handler keeps its own number and gets notsupp.
Bytes NFS4CompoundService::runOperation(uint32_t operation, XDRDecoder& d, Context& context) {
    const NFS4Operation op{operation};
    if (!op.isDefined())
        return operationStatusResult(NFS4Operation::illegal.rawValue, NFS4Status::opIllegal);
    const auto& table = dispatchTable();
    const auto handler = table.find(operation);
    if (handler == table.end())
        return operationStatusResult(operation, NFS4Status::notsupp);
    try {
        Bytes result = (this->*(handler->second))(op, d, context);
        if (result.size() >= 8)
            return result;
        // Too short to hold a number and status, so it is replaced. Any opaque the handler queued
        // is dropped here, as in the catch below, because data after a bare error result would be
        // read as the next result.
        context.trailingOpaque.clear();
        return operationStatusResult(operation, NFS4Status::serverfault);
    } catch (...) {
        context.trailingOpaque.clear();
        return operationStatusResult(operation, nfs4StatusForThrown(std::current_exception()));
    }
}

// Built once, on the first call, and only read afterwards; C++ makes that initialisation safe
// between threads. An operation missing from the table is answered with notsupp.
const std::unordered_map<uint32_t, NFS4CompoundService::Handler>& NFS4CompoundService::dispatchTable() {
    static const std::unordered_map<uint32_t, Handler> table = {
        {NFS4Operation::putrootfh.rawValue, &NFS4CompoundService::putRootFileHandle},
        {NFS4Operation::putfh.rawValue, &NFS4CompoundService::putFileHandle},
        {NFS4Operation::getfh.rawValue, &NFS4CompoundService::getFileHandle},
        {NFS4Operation::savefh.rawValue, &NFS4CompoundService::saveFileHandle},
        {NFS4Operation::restorefh.rawValue, &NFS4CompoundService::restoreFileHandle},
        {NFS4Operation::getattr.rawValue, &NFS4CompoundService::getAttributes},
        {NFS4Operation::setattr.rawValue, &NFS4CompoundService::setAttributes},
        {NFS4Operation::lookup.rawValue, &NFS4CompoundService::lookup},
        {NFS4Operation::lookupp.rawValue, &NFS4CompoundService::lookupParent},
        {NFS4Operation::access.rawValue, &NFS4CompoundService::access},
        {NFS4Operation::setclientid.rawValue, &NFS4CompoundService::setClientID},
        {NFS4Operation::setclientidConfirm.rawValue, &NFS4CompoundService::confirmClientID},
        {NFS4Operation::renew.rawValue, &NFS4CompoundService::renew},
        {NFS4Operation::secinfo.rawValue, &NFS4CompoundService::securityInfo},
        {NFS4Operation::open.rawValue, &NFS4CompoundService::open},
        {NFS4Operation::openConfirm.rawValue, &NFS4CompoundService::openConfirm},
        {NFS4Operation::close.rawValue, &NFS4CompoundService::close},
        {NFS4Operation::read.rawValue, &NFS4CompoundService::read},
        {NFS4Operation::write.rawValue, &NFS4CompoundService::write},
        {NFS4Operation::commit.rawValue, &NFS4CompoundService::commit},
        {NFS4Operation::create.rawValue, &NFS4CompoundService::create},
        {NFS4Operation::remove.rawValue, &NFS4CompoundService::remove},
        {NFS4Operation::rename.rawValue, &NFS4CompoundService::rename},
        {NFS4Operation::readdir.rawValue, &NFS4CompoundService::readDirectory},
        {NFS4Operation::lock.rawValue, &NFS4CompoundService::lock},
        {NFS4Operation::lockt.rawValue, &NFS4CompoundService::testLock},
        {NFS4Operation::locku.rawValue, &NFS4CompoundService::unlock},
        {NFS4Operation::releaseLockowner.rawValue, &NFS4CompoundService::releaseLockOwner},
    };
    return table;
}

// Keeps a least-recently-used cache: parentOrder_ lists nodes with the newest at the front, and
// each map slot holds its node's position in that list. The two must change together under the
// mutex.
void NFS4CompoundService::rememberParent(DriveNodeID node, DriveNodeID parent, DriveShareID share) {
    std::lock_guard lock(parentsMutex_);
    if (auto it = parents_.find(node); it != parents_.end()) {
        it->second.record = {parent, share};
        // Splicing moves the list element without invalidating its iterator, so the stored
        // position stays correct.
        parentOrder_.splice(parentOrder_.begin(), parentOrder_, it->second.position);
        return;
    }
    // Evicts a batch from the old end, so that a full table does not need an eviction for each new
    // node. The map entry is erased first because its key is read from the list element that
    // pop_back destroys.
    if (parents_.size() >= maximumParentRecords) {
        for (size_t i = 0; i < parentRecordsEvicted && !parentOrder_.empty(); ++i) {
            parents_.erase(parentOrder_.back());
            parentOrder_.pop_back();
        }
        parentsEvicted_ = true;
    }
    // The list element has to exist first, since the slot stores begin() as its position.
    parentOrder_.push_front(node);
    parents_.emplace(node, ParentSlot{{parent, share}, parentOrder_.begin()});
}

// A hit also counts as a use and moves the node to the front. While nothing has been evicted, a
// miss returns an empty optional, meaning that no parent was ever recorded.
std::optional<NFS4CompoundService::ParentRecord> NFS4CompoundService::parentOf(DriveNodeID node) {
    std::lock_guard lock(parentsMutex_);
    auto it = parents_.find(node);
    if (it == parents_.end()) {
        // Once records were dropped a missing one may be ours: the client walks its path again.
        if (parentsEvicted_)
            throw NFS4Error(NFS4Status::fhexpired);
        return std::nullopt;
    }
    parentOrder_.splice(parentOrder_.begin(), parentOrder_, it->second.position);
    return it->second.record;
}

size_t NFS4CompoundService::parentRecordCount() const {
    std::lock_guard lock(parentsMutex_);
    return parents_.size();
}

// Works on opens already taken out of the state table. Those without a drive handle, such as
// side-file opens, have nothing to give back. Locks are released while the handle they were taken
// through is still open.
void NFS4CompoundService::releaseOpens(const std::vector<NFS4ReleasedOpen>& released) {
    for (const auto& open : released) {
        if (!open.driveHandle)
            continue;
        for (const auto& held : open.heldLocks) {
            // The same owner may still hold this range through another open of the node; unlocking
            // it here would take that lock away.
            if (state_->stillHolds(open.clientID, open.node, held.owner, held.offset, held.length))
                continue;
            try {
                store_->unlock(*open.driveHandle, held.owner, held.offset, held.length);
            } catch (const std::exception&) {
                // The open is gone either way; the store drops the range with the handle.
            }
        }
        // A failed close is swallowed so that the remaining opens in the list are still released.
        try {
            store_->close(*open.driveHandle);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace ferrovel
