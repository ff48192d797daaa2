/*
 * Encodes COMPOUND calls operation by operation, passes them to a service in the same process and
 * has libnfs decode what comes back. A test fills a Compound, run() sends its body() as uid 0, and
 * decodeCompound() returns a DecodedCompound whose results are indexed in operation order. The
 * fixture shares its store and handle table with the service, so a test can resolve a handle from
 * a reply to the node behind it. Calling rebuild() replaces store, tables and service together, so
 * handles have to be fetched again afterwards.
 */
#pragma once
// A COMPOUND service over the compatibility store with a clock the test sets, COMPOUND bodies built
// operation by operation, and replies decoded by libnfs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelDriveLegacySpike/Compound/NFS4CompoundService.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"
#include "FerrovelDriveLegacySpike/tests/LibnfsZdrReader.h"
#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"

namespace ferrovel::testing {

inline Bytes xdrString(const std::string& s) {
    return xdrOpaque(bytesOf(s));
}

// One COMPOUND's arguments; the count is the number of operations unless set.
struct Compound {
    explicit Compound(std::string tag = "", uint32_t minorVersion = 0)
        : tag(std::move(tag)), minorVersion(minorVersion) {}
    std::string tag;
    uint32_t minorVersion = 0;
    // Overrides the announced number without touching the operations, so a header can promise more
    // than the body holds.
    std::optional<uint32_t> count;
    Bytes operations;
    uint32_t added = 0;

    // Arguments must already be XDR encoded. Nothing checks that they suit the operation, which
    // lets a test leave them out.
    Compound& op(uint32_t number, const Bytes& arguments = {}) {
        operations = concat({operations, words({number}), arguments});
        ++added;
        return *this;
    }
    Compound& putRoot() { return op(24); }
    Compound& putFH(const Bytes& handle) { return op(22, xdrOpaque(handle)); }
    Compound& lookup(const std::string& name) { return op(15, xdrString(name)); }
    Compound& lookupParent() { return op(16); }
    Compound& getFH() { return op(10); }
    Compound& getAttributes(std::initializer_list<uint32_t> bitmap) {
        // A bitmap travels as a word count and then its words: {1, 2} becomes 2, 1, 2 after the
        // operation number.
        Bytes a = words({static_cast<uint32_t>(bitmap.size())});
        for (uint32_t w : bitmap)
            a = concat({a, words({w})});
        return op(9, a);
    }
    // Walks from the server root to the export's root directory.
    Compound& walkToExport(const std::string& secretHex, const std::string& volume = "Ferrovel Drive") {
        return putRoot().lookup("ferrovel").lookup(secretHex).lookup(volume);
    }
    Bytes body() const {
        return concat({xdrString(tag), words({minorVersion, count.value_or(added)}), operations});
    }
};

// A reply as libnfs reads it; the decoded values live as long as this object.
struct DecodedCompound {
    // Held by pointer so the reader keeps its address when the struct is moved out of
    // decodeCompound().
    std::unique_ptr<ZdrReader> reader;
    COMPOUND4res res{};
    bool decoded = false;

    nfsstat4 status() const { return res.status; }
    std::string tag() const { return std::string(res.tag.utf8string_val, res.tag.utf8string_len); }
    size_t count() const { return res.resarray.resarray_len; }
    // There is no bounds check, so i must be below count().
    const nfs_resop4& result(size_t i) const { return res.resarray.resarray_val[i]; }
    // (operation number, status) of every result; libnfs keeps the status first in every result arm.
    std::vector<std::pair<uint32_t, uint32_t>> outline() const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (size_t i = 0; i < count(); ++i) {
            const nfs_resop4& r = result(i);
            out.emplace_back(r.resop, *reinterpret_cast<const uint32_t*>(&r.nfs_resop4_u));
        }
        return out;
    }
    // Valid only where result i is a successful GETFH; for another operation this would read the
    // wrong arm of the union. The bytes are copied out.
    Bytes handle(size_t i) const {
        const auto& fh = result(i).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
        return Bytes(fh.nfs_fh4_val, fh.nfs_fh4_val + fh.nfs_fh4_len);
    }
};

inline DecodedCompound decodeCompound(const Bytes& body) {
    DecodedCompound d;
    d.reader = std::make_unique<ZdrReader>(body);
    // Bytes left over after the last result count as a failed decode too.
    d.decoded = zdr_COMPOUND4res(d.reader->get(), &d.res) && d.reader->atEnd();
    return d;
}

inline std::string hexOf(const Bytes& bytes) {
    std::string s;
    for (const auto& p : hexDigitPairs(bytes))
        s += p;
    return s;
}

class CompoundServiceFixture : public ::testing::Test {
protected:
    explicit CompoundServiceFixture(bool split = false) { rebuild(split); }

    void rebuild(bool split, int64_t handleEntries = NFS4Limits::fileHandles) {
        store = std::make_shared<InMemoryDriveStore>(DriveFixtureSeed::compatibility);
        handles = std::make_shared<NFS4FileHandleTable>(handleEntries);
        state = std::make_shared<NFS4StateTable>(3'600);
        // The service takes the shared pointers, so they must be made first. The clock lambda
        // reads nowMs at each call, so assigning the member moves the service's time.
        service = std::make_shared<NFS4CompoundService>(store, secret, "Ferrovel Drive", split, handles,
                                                        state, [this] { return nowMs; }, nullptr);
    }

    RPCRequest request(const Bytes& body, RPCCredentials credentials, uint32_t procedure = 1) {
        // Program 100003 version 4 is NFSv4, and procedure 1 is COMPOUND. The increment comes
        // first, so xid holds the ID of the latest request.
        return RPCRequest{++xid, 100003, 4, procedure, std::move(credentials), HeldBytes::own(body)};
    }
    static RPCCredentials sys(uint32_t uid) { return RPCCredentials::sys(RPCAuthSys{0, "test", uid, 0, {}}); }

    // Runs the COMPOUND as root; a reply libnfs cannot read fails the test.
    DecodedCompound run(const Compound& compound) {
        const RPCReply reply = service->reply(request(compound.body(), sys(0)));
        // ASSERT macros need a void function, so a failure here is recorded and the reply is
        // decoded anyway.
        EXPECT_EQ(reply.status, RPCReplyStatus::success());
        DecodedCompound d = decodeCompound(reply.wholeBody());
        EXPECT_TRUE(d.decoded) << "libnfs could not read the reply";
        return d;
    }

    // Asks the store directly, so the service sees no LOOKUP and records no parent. An empty path
    // gives the root.
    DriveNodeID nodeAt(const std::vector<std::string>& path) {
        DriveNodeID n = store->root();
        for (const auto& name : path)
            n = store->lookup(name, n).id;
        return n;
    }

    const Bytes secret{0x00, 0x1F, 0xA2, 0x3B, 0x44, 0x55, 0x66, 0x77,
                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // Must spell the bytes of secret in lower case, because LOOKUP matches this component exactly.
    const std::string secretHex = "001fa23b445566778899aabbccddeeff";
    uint64_t nowMs = 1'800'000'000'000ull;
    uint32_t xid = 0;
    std::shared_ptr<InMemoryDriveStore> store;
    std::shared_ptr<NFS4FileHandleTable> handles;
    std::shared_ptr<NFS4StateTable> state;
    std::shared_ptr<NFS4CompoundService> service;
};

}  // namespace ferrovel::testing
