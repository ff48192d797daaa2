// Attributes, side files and client IDs through the COMPOUND service, each reply read back by libnfs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "FerrovelDriveLegacySpike/NFS4/NFS4AppleDouble.h"
#include "FerrovelDriveLegacySpike/tests/CompoundServiceTestSupport.h"

namespace ferrovel {
namespace {

using namespace testing;

// Encodes a stateid from its two parts; other has to be the twelve bytes the protocol fixes, since
// no length is written.
Bytes stateIDArgument(uint32_t seqid, const Bytes& other) {
    return concat({words({seqid}), other});
}

// Arguments of a SETATTR: the stateid, the bitmap with its word count, and the values as one
// opaque block. The values have to stand in ascending order of their attribute numbers, since
// nothing in the block says which value belongs to which attribute.
Bytes setAttributesArguments(const Bytes& stateID, std::initializer_list<uint32_t> bitmap,
                             const Bytes& values) {
    Bytes a = concat({stateID, words({static_cast<uint32_t>(bitmap.size())})});
    for (uint32_t w : bitmap)
        a = concat({a, words({w})});
    return concat({a, xdrOpaque(values)});
}

std::vector<uint32_t> wordsOfBitmap(const bitmap4& b) {
    return {b.bitmap4_val, b.bitmap4_val + b.bitmap4_len};
}

class CompoundServiceAttributes : public CompoundServiceFixture {
protected:
    // Returns a reference into d, so d has to outlive it. GETATTR must be the last operation and
    // must have succeeded, because the union holds no attributes otherwise.
    const fattr4& attributesOf(const DecodedCompound& d) {
        return d.result(d.count() - 1).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes;
    }
    Compound at(std::initializer_list<std::string> path) {
        Compound c;
        c.walkToExport(secretHex);
        for (const auto& p : path)
            c.lookup(p);
        return c;
    }
    // Replaces whatever attributes notes.txt has with exactly three, so that the size of the side
    // file and the attribute counts in the tests are known.
    DriveNodeID notesWithAttributes() {
        const DriveNodeID notes = nodeAt({"Client Docs", "notes.txt"});
        for (const auto& name : store->listExtendedAttributes(notes))
            store->removeExtendedAttribute(name, notes);
        store->setExtendedAttribute(NFS4AppleDouble::finderInfoAttributeName, Bytes(32, 0x46), notes);
        store->setExtendedAttribute("com.example.one", bytesOf("first"), notes);
        store->setExtendedAttribute("com.example.two", bytesOf("second"), notes);
        return notes;
    }
};

TEST_F(CompoundServiceAttributes, GetAttributesOfFilesSideFilesAndPseudoDirectories) {
    const DriveNodeID notes = notesWithAttributes();
    // type, size, fileid; mode, numlinks, owner
    const std::initializer_list<uint32_t> asked = {(1u << 1) | (1u << 4) | (1u << 20),
                                                   (1u << 1) | (1u << 3) | (1u << 4)};
    struct Case {
        std::string name;
        Compound compound;
        nfs_ftype4 type;
        uint64_t size, fileID;
        uint32_t mode, links;
    };
    // The same three attributes that notesWithAttributes stores. The expected size of the side
    // file comes from building an image out of them, not from a number written down here.
    const NFS4ExtendedAttributes all = {
        {std::string(NFS4AppleDouble::finderInfoAttributeName), Bytes(32, 0x46)},
        {"com.example.one", bytesOf("first")},
        {"com.example.two", bytesOf("second")}};
    const uint64_t imageSize = NFS4AppleDouble::sideFile(all)->size();
    // The side file has a file ID of its own, the base file's with one marker bit set, so a client
    // does not take the two for one file. Pseudo directories have small fixed IDs and size 0.
    const std::vector<Case> cases = {
        {"a file", at({"Design", "hello.txt"}), NF4REG, 20, nodeAt({"Design", "hello.txt"}).rawValue, 0644,
         1},
        {"a side file", at({"Client Docs", "._notes.txt"}), NF4REG, imageSize,
         notes.rawValue | NFS4Target::sideFileBit, 0644, 1},
        {"the pseudo root", Compound{}.putRoot(), NF4DIR, 0, 1, 0755, 2},
        {"the volume directory", Compound{}.putRoot().lookup("ferrovel").lookup(secretHex), NF4DIR, 0, 3,
         0755, 2},
    };
    // Each case is copied because getAttributes appends to the compound, and the list is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedCompound d = run(c.compound.getAttributes(asked));
        ASSERT_EQ(d.status(), NFS4_OK);
        const fattr4& f = attributesOf(d);
        EXPECT_EQ(wordsOfBitmap(f.attrmask), std::vector<uint32_t>(asked));
        // The values follow one another without names or lengths, so they can only be read in
        // ascending order of attribute number. The chain below keeps that order and stops at the
        // first value that does not decode.
        ZdrReader r(Bytes(f.attr_vals.attrlist4_val, f.attr_vals.attrlist4_val + f.attr_vals.attrlist4_len));
        fattr4_type type{};
        fattr4_size size = 0;
        fattr4_fileid fileID = 0;
        fattr4_mode mode = 0;
        fattr4_numlinks links = 0;
        fattr4_owner owner{};
        ASSERT_TRUE(zdr_fattr4_type(r.get(), &type) && zdr_fattr4_size(r.get(), &size) &&
                    zdr_fattr4_fileid(r.get(), &fileID) && zdr_fattr4_mode(r.get(), &mode) &&
                    zdr_fattr4_numlinks(r.get(), &links) && zdr_fattr4_owner(r.get(), &owner));
        // No bytes may be left over, as they would belong to an attribute the bitmap does not
        // announce.
        EXPECT_TRUE(r.atEnd());
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(fileID, c.fileID);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(links, c.links);
        // The owner is sent as the decimal user ID of the running process, not as a user name.
        EXPECT_EQ(std::string(owner.utf8string_val, owner.utf8string_len), std::to_string(getuid()));
    }
    // The bitmap announces five words and five follow, so it is complete; its length alone gets it
    // refused.
    EXPECT_EQ(run(Compound{}.putRoot().op(9, words({5, 1, 0, 0, 0, 0}))).status(), NFS4ERR_BADZDR);
    // Asking for nothing is no error: the reply has an empty bitmap and an empty value block.
    const DecodedCompound none = run(Compound{}.putRoot().getAttributes({}));
    ASSERT_EQ(none.status(), NFS4_OK);
    EXPECT_EQ(attributesOf(none).attrmask.bitmap4_len, 0u);
    EXPECT_EQ(attributesOf(none).attr_vals.attrlist4_len, 0u);
    EXPECT_EQ(run(Compound{}.getAttributes({1})).status(), NFS4ERR_NOFILEHANDLE);
}

TEST_F(CompoundServiceAttributes, SetAttributesOnFilesSideFilesAndPseudoDirectories) {
    const DriveNodeID notes = notesWithAttributes();
    const DriveNodeID hello = nodeAt({"Design", "hello.txt"});
    // The stateid of all zeros is the protocol's anonymous one, which lets the sizes below be set
    // without an open.
    const Bytes anonymous = stateIDArgument(0, Bytes(12, 0));
    struct Case {
        std::string name;
        Compound compound;
        uint32_t status;
        std::vector<uint32_t> attrsset;
    };
    // The bitmap {0, 2} is mode, attribute 33, in the second word, and {1u << 4} is size, whose
    // value takes two words. A successful case reports back the bitmap it was given, a refused one
    // reports an empty bitmap.
    const std::vector<Case> cases = {
        {"mode alone on a file",
         at({"Design", "hello.txt"}).op(34, setAttributesArguments(anonymous, {0, 2}, words({0600}))),
         NFS4_OK,
         {0, 2}},
        {"size on a file",
         at({"Design", "hello.txt"}).op(34, setAttributesArguments(anonymous, {1u << 4}, words({0, 5}))),
         NFS4_OK,
         {1u << 4}},
        {"the /ferrovel directory",
         Compound{}
             .putRoot()
             .lookup("ferrovel")
             .op(34, setAttributesArguments(anonymous, {0, 2}, words({0700}))),
         NFS4ERR_ROFS,
         {}},
        {"an unsettable attribute",
         at({"Design"}).op(34, setAttributesArguments(anonymous, {1u << 1}, words({2}))),
         NFS4ERR_ATTRNOTSUPP,
         {}},
        {"a side file sized 4096",
         at({"Client Docs", "._notes.txt"})
             .op(34, setAttributesArguments(anonymous, {1u << 4}, words({0, 4096}))),
         NFS4_OK,
         {1u << 4}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedCompound d = run(c.compound);
        EXPECT_EQ(d.status(), c.status);
        const auto& result = d.result(d.count() - 1);
        // The failing operation still has a result as the last one of the reply, so its bitmap can
        // be checked for the refused cases too.
        ASSERT_EQ(result.resop, OP_SETATTR);
        EXPECT_EQ(wordsOfBitmap(result.nfs_resop4_u.opsetattr.attrsset), c.attrsset);
    }
    // The mode changed nothing the store keeps; the size did; 4096 is recorded and the attributes stay.
    EXPECT_EQ(store->attributes(hello).size, 5u);
    EXPECT_EQ(state->declaredSideFileLength(notes), 4096);
    EXPECT_EQ(store->listExtendedAttributes(notes).size(), 3u);

    // Size 0 is different from 4096: emptying the side file removes the attributes it stands for.
    // The declared length is then 0 and not absent, unlike after a REMOVE of the side file.
    const DecodedCompound emptied =
        run(at({"Client Docs", "._notes.txt"})
                .op(34, setAttributesArguments(anonymous, {1u << 4}, words({0, 0}))));
    EXPECT_EQ(emptied.status(), NFS4_OK);
    EXPECT_TRUE(store->listExtendedAttributes(notes).empty());
    EXPECT_EQ(state->declaredSideFileLength(notes), 0);

    // No current handle: the failure carries no bitmap, which libnfs would refuse to read as SETATTR.
    const RPCReply bare =
        service->reply(request(Compound{}.op(34, setAttributesArguments(anonymous, {}, {})).body(), sys(0)));
    // The whole reply, word by word: the overall status, an empty tag, one result, operation 34
    // and its status.
    EXPECT_EQ(bare.body, words({NFS4ERR_NOFILEHANDLE, 0, 1, 34, NFS4ERR_NOFILEHANDLE}));
}

TEST_F(CompoundServiceAttributes, ApplyingAnImageMakesTheAttributesEqualToIt) {
    const DriveNodeID notes = notesWithAttributes();
    store->setExtendedAttribute(NFS4AppleDouble::resourceForkAttributeName, Bytes(100, 0x52), notes);
    // Any declared length will do here; applying an image has to drop it, as the image now decides
    // what the side file holds.
    state->declareSideFileLength(notes, 77, 0);

    // A fork the parser skipped for its size is neither set nor removed.
    NFS4AppleDouble::Parsed skipped;
    // The new Finder info differs from the stored bytes in value, so the checks can tell a
    // replaced attribute from one that was left alone.
    skipped.attributes = {{std::string(NFS4AppleDouble::finderInfoAttributeName), Bytes(32, 0x47)}};
    skipped.resourceForkSkippedForSize = true;
    service->applyAppleDoubleAttributes(skipped, notes);
    EXPECT_EQ(state->declaredSideFileLength(notes), std::nullopt);
    auto names = store->listExtendedAttributes(notes);
    // Sorting keeps the comparison independent of the order in which the store lists the names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{std::string(NFS4AppleDouble::finderInfoAttributeName),
                                               std::string(NFS4AppleDouble::resourceForkAttributeName)}));
    EXPECT_EQ(store->extendedAttribute(NFS4AppleDouble::finderInfoAttributeName, notes), Bytes(32, 0x47));
    EXPECT_EQ(store->extendedAttribute(NFS4AppleDouble::resourceForkAttributeName, notes), Bytes(100, 0x52));

    // Without the skip, what the image lacks goes; and the image read back is what was applied.
    NFS4AppleDouble::Parsed plain;
    plain.attributes = {{"com.example.only", bytesOf("x")}};
    service->applyAppleDoubleAttributes(plain, notes);
    EXPECT_EQ(store->listExtendedAttributes(notes), std::vector<std::string>{"com.example.only"});
    // The image is built again from the store and parsed, so this covers both directions. A file
    // without attributes gives an empty image, as the next check shows.
    EXPECT_EQ(NFS4AppleDouble::extendedAttributes(service->appleDoubleImage(notes)), plain.attributes);
    EXPECT_TRUE(service->appleDoubleImage(nodeAt({"Design", "hello.txt"})).empty());
}

class CompoundServiceClients : public CompoundServiceFixture {
protected:
    // A SETCLIENTID for the given owner, with made-up callback details. The verifier stands for
    // one run of the client: the same owner with another verifier is a client that has restarted.
    Compound setClientID(const std::string& owner, uint8_t verifier = 1) {
        return Compound{}.op(35, concat({Bytes(8, verifier), xdrString(owner), words({0x40000000}),
                                         xdrString("tcp"), xdrString("127.0.0.1.0.0"), words({1})}));
    }
    // SETCLIENTID is the only operation in these requests, so its result is number 0. The pair is
    // what confirm needs: the ID and the eight confirmation bytes.
    std::pair<uint64_t, Bytes> registered(const DecodedCompound& d) {
        const auto& ok = d.result(0).nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.resok4;
        return {ok.clientid, Bytes(ok.setclientid_confirm, ok.setclientid_confirm + 8)};
    }
    Compound confirm(uint64_t id, const Bytes& confirmation) {
        return Compound{}.op(
            36, concat({words({static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(id)}), confirmation}));
    }
    Compound renew(uint64_t id) {
        return Compound{}.op(30, words({static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(id)}));
    }
};

TEST_F(CompoundServiceClients, ClientIDsAreConfirmedRenewedAndExpire) {
    const auto [first, firstConfirm] = registered(run(setClientID("alpha")));
    const auto [second, secondConfirm] = registered(run(setClientID("beta")));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(run(renew(first)).status(), NFS4ERR_STALE_CLIENTID);  // not confirmed yet
    // The same owner keeps its ID of 1 under a new verifier but gets new confirmation bytes. They
    // replace the first ones, so only the latest registration can be confirmed.
    const auto [again, againConfirm] = registered(run(setClientID("alpha", 2)));
    EXPECT_EQ(again, 1u);
    EXPECT_NE(againConfirm, firstConfirm);
    EXPECT_EQ(run(confirm(first, firstConfirm)).status(), NFS4ERR_STALE_CLIENTID);  // replaced
    EXPECT_EQ(run(confirm(first, againConfirm)).status(), NFS4_OK);
    EXPECT_EQ(run(renew(first)).status(), NFS4_OK);
    EXPECT_EQ(run(setClientID("gamma").op(35, Bytes(8, 0))).status(), NFS4ERR_SERVERFAULT);  // cut short

    // An open held by the client is given back to the store when its lease runs out before any COMPOUND.
    const DriveNodeID hello = nodeAt({"Design", "hello.txt"});
    const DriveHandleID handle = store->open(hello, DriveOpenMode::read());
    // Ties the store's handle to the client in the state, as an OPEN would, so that expiry has
    // something to give back.
    state->registerOpen(first, bytesOf("owner"), hello, DriveShareID::exportRoot, handle, 1, 0, false, 1);
    // Moves the test clock on by 3,601 seconds, past the lease that the client last renewed above.
    nowMs += 3'601'000;
    // This COMPOUND has no operations at all, so the expiry has to happen for any request, before
    // its operations are looked at.
    EXPECT_EQ(run(Compound{"any"}).status(), NFS4_OK);
    // The read throws because the handle was closed in the store, not just forgotten by the state.
    EXPECT_THROW(store->read(handle, 0, 1), DriveStoreError);
    EXPECT_EQ(run(renew(first)).status(), NFS4ERR_STALE_CLIENTID);
}

TEST_F(CompoundServiceClients, ConfirmingAConfirmedClientAgainReleasesItsOpens) {
    const auto [id, confirmation] = registered(run(setClientID("alpha")));
    ASSERT_EQ(run(confirm(id, confirmation)).status(), NFS4_OK);
    const DriveNodeID hello = nodeAt({"Design", "hello.txt"});
    const DriveHandleID handle = store->open(hello, DriveOpenMode::read());
    state->registerOpen(id, bytesOf("owner"), hello, DriveShareID::exportRoot, handle, 1, 0, false, 1);
    // Registering again changes nothing for the confirmed client yet: its handle still reads. Only
    // the confirmation proves that the client really restarted, and at that point the opens of its
    // earlier run are closed.
    const auto [same, renewed] = registered(run(setClientID("alpha", 9)));
    EXPECT_EQ(store->read(handle, 0, 5), bytesOf("hello"));
    ASSERT_EQ(run(confirm(same, renewed)).status(), NFS4_OK);
    EXPECT_THROW(store->read(handle, 0, 1), DriveStoreError);
}

}  // namespace
}  // namespace ferrovel
