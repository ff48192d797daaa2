// CREATE, REMOVE, RENAME, READDIR and the lock operations through the COMPOUND service, each reply
// read back by libnfs.
#include <gtest/gtest.h>

#include <set>

#include "FerrovelDriveLegacySpike/tests/CompoundServiceTestSupport.h"

namespace ferrovel {
namespace {

using namespace testing;

// Builds the argument body of a CREATE for a directory: the type, the name, then the attributes as
// a bitmap and an opaque value block. The default attributes are a bitmap of no words and an empty
// block, so a caller that passes only a name asks for no attributes at all.
Bytes createDirectoryArguments(const std::string& name,
                               const Bytes& attributes = concat({words({0}), xdrOpaque({})})) {
    // Type 2 is NF4DIR, which has no data of its own, so the name follows the type directly. A
    // block device or a symbolic link carries extra fields in between, which is why those cases
    // below spell out their arguments by hand.
    return concat({words({2}), xdrString(name), attributes});
}

class CompoundServiceNamespace : public CompoundServiceFixture {
protected:
    // Builds a COMPOUND whose current handle is the directory or file at path inside the export.
    // The walk to the export takes operations 0 to 3 and each name adds one, so after in({"Client
    // Docs"}) the next operation has result index 5, and after a two-name path it has index 6. The
    // fixed indexes in the tests below rest on this.
    Compound in(const std::vector<std::string>& path) {
        Compound c;
        c.walkToExport(secretHex);
        for (const auto& name : path)
            c.lookup(name);
        return c;
    }
};

TEST_F(CompoundServiceNamespace, CreateMakesDirectoriesOnly) {
    struct Case {
        std::string name;
        Bytes arguments;
        uint32_t status;
    };
    // The arguments of the first two cases end right after the type, so a service that went on to
    // read a name would fail on the missing bytes instead of answering NFS4ERR_BADTYPE. In the
    // last case bit 4 is the size attribute and its value the 64-bit number 1; the directory is
    // created in spite of it.
    const std::vector<Case> cases = {
        {"a regular file, before its name is read", words({1}), NFS4ERR_BADTYPE},
        {"an unknown type", words({10}), NFS4ERR_BADTYPE},
        {"a block device", concat({words({3, 8, 1}), xdrString("dev"), words({0}), xdrOpaque({})}),
         NFS4ERR_NOTSUPP},
        {"a symbolic link", concat({words({5}), xdrString("target"), xdrString("link")}), NFS4ERR_NOTSUPP},
        {"a fifo", words({7}), NFS4ERR_NOTSUPP},
        {"a side-file name", createDirectoryArguments("._notes.txt"), NFS4ERR_INVAL},
        {"an existing name", createDirectoryArguments("notes.txt"), NFS4ERR_EXIST},
        {"a bad name", createDirectoryArguments(".."), NFS4ERR_BADNAME},
        {"a size on a directory",
         createDirectoryArguments("sized", concat({words({1, 1u << 4}), xdrOpaque(words({0, 1}))})), NFS4_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(in({"Client Docs"}).op(6, c.arguments)).status(), c.status);
    }
    // A pseudo directory refuses CREATE as read-only, while a request that never set a current
    // handle fails for that reason first.
    EXPECT_EQ(run(Compound{}.putRoot().op(6, createDirectoryArguments("x"))).status(), NFS4ERR_ROFS);
    EXPECT_EQ(run(Compound{}.op(6, createDirectoryArguments("x"))).status(), NFS4ERR_NOFILEHANDLE);

    // "._" alone is an ordinary name; a mode is acknowledged in attrset.
    const Bytes mode = concat({words({2, 0, 1u << 1}), xdrOpaque(words({0755}))});
    // GETFH follows in the same COMPOUND because CREATE makes the new directory the current
    // handle; its handle is result 6, right after CREATE at 5.
    const DecodedCompound d = run(in({"Client Docs"}).op(6, createDirectoryArguments("._", mode)).getFH());
    ASSERT_EQ(d.status(), NFS4_OK);
    const CREATE4resok& ok = d.result(5).nfs_resop4_u.opcreate.CREATE4res_u.resok4;
    // The change info is marked as not atomic, so a client may not take the before and after
    // values as one step.
    EXPECT_EQ(ok.cinfo.atomic, 0u);
    EXPECT_EQ(ok.cinfo.after, 1u);
    // Mode is attribute 33, which is bit 1 of the second bitmap word (33 = 32 + 1), so the
    // returned bitmap needs two words.
    ASSERT_EQ(ok.attrset.bitmap4_len, 2u);
    EXPECT_EQ(ok.attrset.bitmap4_val[1], 1u << 1);
    const DriveNodeID made = nodeAt({"Client Docs", "._"});
    EXPECT_EQ(store->attributes(made).kind, DriveNodeKind::directory);
    EXPECT_EQ(handles->resolve(d.handle(6)), std::make_pair(made.rawValue, DriveShareID::exportRoot));
    // CREATE also has to record the parent of the new directory together with the share it was
    // reached through.
    EXPECT_EQ(service->parentOf(made),
              (NFS4CompoundService::ParentRecord{nodeAt({"Client Docs"}), DriveShareID::exportRoot}));
}

TEST_F(CompoundServiceNamespace, DirectoriesMadeInSplitSharesTakeTheirShare) {
    // With split shares, a directory made directly in the export becomes a share of its own, named
    // by its own node ID. One made further down inherits the share of its parent, as the second
    // half checks with Below inside Top.
    rebuild(true);
    const DecodedCompound top = run(in({}).op(6, createDirectoryArguments("Top")).getFH());
    ASSERT_EQ(top.status(), NFS4_OK);
    const DriveNodeID topNode = nodeAt({"Top"});
    // No name follows the export walk here, so CREATE is result 4 and the handle is result 5, one
    // less than in the tests that start in Client Docs.
    EXPECT_EQ(handles->resolve(top.handle(5)),
              std::make_pair(topNode.rawValue, DriveShareID{topNode.rawValue}));
    const DecodedCompound below = run(in({"Top"}).op(6, createDirectoryArguments("Below")).getFH());
    ASSERT_EQ(below.status(), NFS4_OK);
    EXPECT_EQ(handles->resolve(below.handle(6)),
              std::make_pair(nodeAt({"Top", "Below"}).rawValue, DriveShareID{topNode.rawValue}));
}

TEST_F(CompoundServiceNamespace, RemovingASideFileNameClearsTheBaseAttributes) {
    // Starting from no attributes makes the two set below the whole content of the side file, so
    // an empty list afterwards proves that the removal cleared all of them.
    const DriveNodeID notes = nodeAt({"Client Docs", "notes.txt"});
    for (const auto& name : store->listExtendedAttributes(notes))
        store->removeExtendedAttribute(name, notes);
    store->setExtendedAttribute("com.example.one", Bytes{1}, notes);
    store->setExtendedAttribute("com.example.two", Bytes{2}, notes);
    // A declared length is kept in the state, apart from the attributes in the store, so the
    // removal has to clear both places.
    state->declareSideFileLength(notes, 4'000, 0);

    EXPECT_EQ(run(in({"Client Docs"}).op(28, xdrString("._notes.txt"))).status(), NFS4_OK);
    EXPECT_TRUE(store->listExtendedAttributes(notes).empty());
    EXPECT_EQ(state->declaredSideFileLength(notes), std::nullopt);
    EXPECT_EQ(store->attributes(notes).kind, DriveNodeKind::file);  // the base file stays
    // With neither attributes nor a declared length left, the side file no longer exists, and a
    // second REMOVE has nothing to find although notes.txt is still there.
    EXPECT_EQ(run(in({"Client Docs"}).op(28, xdrString("._notes.txt"))).status(), NFS4ERR_NOENT);
    EXPECT_EQ(run(in({"Client Docs"}).op(28, xdrString("._missing"))).status(), NFS4ERR_NOENT);

    // The plain name removes the file itself, unlike the side-file name above, and looking it up
    // then throws.
    EXPECT_EQ(run(in({"Client Docs"}).op(28, xdrString("notes.txt"))).status(), NFS4_OK);
    EXPECT_THROW(nodeAt({"Client Docs", "notes.txt"}), DriveStoreError);
    EXPECT_EQ(run(Compound{}.putRoot().lookup("ferrovel").op(28, xdrString("x"))).status(), NFS4ERR_ROFS);
    // The name has 256 characters and is refused for its length, not reported as missing.
    EXPECT_EQ(run(in({"Design"}).op(28, xdrString(std::string(256, 'n')))).status(), NFS4ERR_NAMETOOLONG);
}

TEST_F(CompoundServiceNamespace, RenameRunsBetweenTheSavedAndTheCurrentDirectory) {
    // Runs one RENAME on a freshly rebuilt fixture and returns the status of the COMPOUND. The
    // rebuild brings hello.txt back each time, so one case cannot disturb the next; a check on the
    // store after a call has to come before the next call.
    auto renameIn = [&](bool split, const std::string& from, const std::string& to,
                        const std::string& oldName, const std::string& newName) {
        rebuild(split);
        Compound c = in({from});
        // RENAME takes its source directory from the saved handle and its target from the current
        // one. Saving before the second walk matters: that walk starts again at the root and
        // replaces the current handle, but leaves the saved one alone.
        c.op(32);  // SAVEFH
        c.putRoot().lookup("ferrovel").lookup(secretHex).lookup("Ferrovel Drive").lookup(to);
        return run(c.op(29, concat({xdrString(oldName), xdrString(newName)}))).status();
    };
    // Split shares are judged before the store is asked; within one share the rename goes through.
    EXPECT_EQ(renameIn(true, "Design", "Client Docs", "hello.txt", "hello.txt"), NFS4ERR_XDEV);
    EXPECT_EQ(renameIn(true, "Design", "Design", "hello.txt", "renamed.txt"), NFS4_OK);
    EXPECT_EQ(renameIn(false, "Design", "Design", "hello.txt", "moved.txt"), NFS4_OK);
    // Finding the 20 bytes of hello.txt under the new name shows that the file itself moved and no
    // empty one was made.
    EXPECT_EQ(store->attributes(nodeAt({"Design", "moved.txt"})).size, 20u);
    // A new name in side-file form is refused as CREATE refuses it, and a slash makes a name bad
    // even though no directory called missing exists.
    EXPECT_EQ(renameIn(false, "Design", "Design", "hello.txt", "._hello.txt"), NFS4ERR_INVAL);
    EXPECT_EQ(renameIn(false, "Design", "Design", "hello.txt", "missing/x"), NFS4ERR_BADNAME);
    EXPECT_EQ(renameIn(false, "Design", "Design", "missing.txt", "other.txt"), NFS4ERR_NOENT);

    // An old name that looks like a side file is the store's to judge: here a real entry of that name.
    rebuild(false);
    store->createFile("._odd", nodeAt({"Design"}));
    // Saving the handle without walking on makes the source and the target the same directory.
    EXPECT_EQ(run(in({"Design"}).op(32).op(29, concat({xdrString("._odd"), xdrString("odd")}))).status(),
              NFS4_OK);
    EXPECT_EQ(store->attributes(nodeAt({"Design", "odd"})).kind, DriveNodeKind::file);

    // Here the current handle is set but none was saved, and RENAME needs both.
    EXPECT_EQ(run(in({"Design"}).op(29, concat({xdrString("a"), xdrString("b")}))).status(),
              NFS4ERR_NOFILEHANDLE);
    EXPECT_EQ(run(Compound{}.putRoot().op(32).op(29, concat({xdrString("a"), xdrString("b")}))).status(),
              NFS4ERR_ROFS);
}

// READDIR arguments and the entries of its reply.
struct Listing {
    // On a failed listing only this field is filled in. The others keep their defaults, so an
    // empty entry list means an empty directory only together with NFS4_OK.
    uint32_t status = 0;
    // Eight bytes after a successful listing; a test hands them back with a cookie to go on from
    // there.
    Bytes verifier;
    std::vector<std::pair<std::string, uint64_t>> entries;  // name, cookie
    bool eof = false;
};

class CompoundServiceReadDirectory : public CompoundServiceNamespace {
protected:
    // Appends a READDIR to the walk in c, runs it and copies the reply into a Listing. The
    // defaults start at the beginning with a zero verifier, set no dircount limit, allow 1 MiB of
    // reply and ask for the file ID alone, which is bit 20 of the first bitmap word.
    Listing list(Compound c, uint64_t cookie = 0, const Bytes& verifier = Bytes(8, 0), uint32_t dirCount = 0,
                 uint32_t maxCount = 1'048'576, std::initializer_list<uint32_t> bitmap = {1u << 20}) {
        Bytes bitmapWords = words({static_cast<uint32_t>(bitmap.size())});
        for (uint32_t w : bitmap)
            bitmapWords = concat({bitmapWords, words({w})});
        // The cookie goes out as two 32-bit words, the high one first. The verifier has a fixed
        // size of eight bytes in the protocol and so carries no length, unlike the bitmap, which
        // is preceded by its word count.
        const Bytes arguments =
            concat({words({static_cast<uint32_t>(cookie >> 32), static_cast<uint32_t>(cookie)}), verifier,
                    words({dirCount, maxCount}), bitmapWords});
        const DecodedCompound d = run(c.op(26, arguments));
        Listing l;
        l.status = d.status();
        // The reply union holds the success body only when the status is NFS4_OK, so nothing below
        // may be read after a failure.
        if (l.status != NFS4_OK)
            return l;
        // READDIR is the last operation, so counting from the end finds its result however long
        // the walk before it was.
        const READDIR4resok& ok = d.result(d.count() - 1).nfs_resop4_u.opreaddir.READDIR4res_u.resok4;
        l.verifier.assign(ok.cookieverf, ok.cookieverf + 8);
        // The entries form a linked list inside the decoded reply. Names are copied by their
        // stated length, because an XDR string has no terminating zero, and they stay usable after
        // d is gone.
        for (const entry4* e = ok.reply.entries; e; e = e->nextentry)
            l.entries.emplace_back(std::string(e->name.utf8string_val, e->name.utf8string_len), e->cookie);
        l.eof = ok.reply.eof != 0;
        return l;
    }
    static std::vector<std::string> names(const Listing& l) {
        std::vector<std::string> out;
        for (const auto& [name, cookie] : l.entries)
            out.push_back(name);
        return out;
    }
    // Fills a directory under Client Docs straight through the store, without asking the service.
    // That is how entries with side-file names such as ._a get there, which CREATE would refuse.
    DriveNodeID makeDirectory(const std::string& name, const std::vector<std::string>& entries) {
        const DriveNodeID dir = store->createDirectory(name, nodeAt({"Client Docs"})).id;
        for (const auto& entry : entries)
            store->createFile(entry, dir);
        return dir;
    }
};

TEST_F(CompoundServiceReadDirectory, ListsVisibleEntriesAndContinuesAtCookies) {
    makeDirectory("empty", {});
    const Listing empty = list(in({"Client Docs", "empty"}));
    EXPECT_EQ(empty.status, NFS4_OK);
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_TRUE(empty.eof);
    EXPECT_EQ(empty.verifier.size(), 8u);

    makeDirectory("mixed", {"a", "._a", "b"});
    const Listing mixed = list(in({"Client Docs", "mixed"}));
    EXPECT_EQ(names(mixed), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(mixed.eof);
    // The last entry of a complete listing carries the largest cookie as an end mark, not a
    // position in the store.
    EXPECT_EQ(mixed.entries.back().second, UINT64_MAX);
    // A cookie names the place after its entry: going on from a returns b and does not repeat a.
    const Listing afterA = list(in({"Client Docs", "mixed"}), mixed.entries.front().second, mixed.verifier);
    EXPECT_EQ(names(afterA), (std::vector<std::string>{"b"}));

    std::vector<std::string> hidden;
    // These names are far more than the 256 entries of one reply, and every one is hidden. An
    // empty reply without eof would give a client no cookie to go on from, so the service has to
    // read past them all until it finds a visible entry or the end.
    for (int i = 0; i < 1'500; ++i)
        hidden.push_back("._h" + std::to_string(i));
    makeDirectory("hidden", hidden);
    const Listing none = list(in({"Client Docs", "hidden"}));
    EXPECT_EQ(none.status, NFS4_OK);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_TRUE(none.eof);
    // The same names with one visible entry after them: z has to appear in the first reply.
    hidden.push_back("z");
    makeDirectory("hidden then one", hidden);
    EXPECT_EQ(names(list(in({"Client Docs", "hidden then one"}))), (std::vector<std::string>{"z"}));
}

TEST_F(CompoundServiceReadDirectory, RepliesAreBoundedByEntriesAndBudgets) {
    std::vector<std::string> many;
    // Counting from 1,000 gives all names the same length, ten characters, so each entry costs the
    // same in the budget checks below. It also makes the order by name equal to the order of
    // creation.
    for (int i = 0; i < 300; ++i)
        many.push_back("entry-" + std::to_string(1'000 + i));
    makeDirectory("many", many);
    const Listing first = list(in({"Client Docs", "many"}));
    // One reply holds at most 256 entries however large maxcount is, so 300 entries split into 256
    // and 44. The second reply starts with the name made at i = 256, which is entry-1256.
    ASSERT_EQ(first.entries.size(), 256u);
    EXPECT_FALSE(first.eof);
    const Listing second = list(in({"Client Docs", "many"}), first.entries.back().second, first.verifier);
    ASSERT_EQ(second.entries.size(), 44u);
    EXPECT_TRUE(second.eof);
    EXPECT_EQ(second.entries.front().first, "entry-1256");

    // dircount counts names and cookies; maxcount the whole entries. 0 sets no directory limit.
    EXPECT_EQ(list(in({"Client Docs", "many"}), 0, Bytes(8, 0), 3 * 22).entries.size(), 3u);
    // A maxcount of 4,096 ends the reply before the entry limit does; the exact number of entries
    // is left open.
    EXPECT_EQ(list(in({"Client Docs", "many"}), 0, Bytes(8, 0), 0, 4'096).entries.size() < 256, true);
    // When not even one entry fits, the answer is NFS4ERR_TOOSMALL and not an empty success, which
    // a client could not tell from an empty directory or get past.
    EXPECT_EQ(list(in({"Client Docs", "many"}), 0, Bytes(8, 0), 0, 128).status, NFS4ERR_TOOSMALL);
    EXPECT_EQ(list(in({"Client Docs", "many"}), 0, Bytes(8, 0), 0, 129, {1u << 20, 0xFFFFFFFF}).status,
              NFS4ERR_TOOSMALL);
    // A dircount of 10 cannot hold the first entry, as its eight-byte cookie and ten-character
    // name alone need 18 bytes.
    EXPECT_EQ(list(in({"Client Docs", "many"}), 0, Bytes(8, 0), 10).status, NFS4ERR_TOOSMALL);
}

TEST_F(CompoundServiceReadDirectory, EveryEntrysCookieGoesOnRightAfterItThoughRepliesEndMidPage) {
    std::vector<std::string> made;
    for (int i = 0; i < 1'000; ++i) {
        made.push_back("e-" + std::to_string(1'000 + i));
        // This adds 11 hidden names, at i = 0, 97 and so on up to 970, so an entry's position
        // among the visible ones differs from its position in the store. A cookie worked out from
        // the visible count would land on the wrong entry.
        if (i % 97 == 0)
            made.push_back("._e-" + std::to_string(1'000 + i));  // hidden: never listed, still counted
    }
    makeDirectory("paged", made);
    // Small replies, so that they end inside the store's pages.
    std::vector<std::pair<std::string, uint64_t>> all;
    uint64_t cookie = 0;
    Bytes verifier(8, 0);
    // The bound keeps a cookie that does not advance from looping forever. It is high enough,
    // since each reply must bring at least one entry and there are 1,000 to fetch.
    for (int replies = 0; replies < 1'000; ++replies) {
        const Listing part = list(in({"Client Docs", "paged"}), cookie, verifier, 0, 2'000);
        ASSERT_EQ(part.status, NFS4_OK);
        ASSERT_FALSE(part.entries.empty());
        all.insert(all.end(), part.entries.begin(), part.entries.end());
        // The next request goes on after the last entry received, with the verifier of that same
        // reply.
        cookie = part.entries.back().second;
        verifier = part.verifier;
        if (part.eof)
            break;
    }
    ASSERT_EQ(all.size(), 1'000u);
    // A total of 1,000 together with 1,000 distinct names means that no entry was repeated or lost
    // where one reply ended and the next began.
    std::set<std::string> distinct;
    for (const auto& [name, entryCookie] : all)
        distinct.insert(name);
    EXPECT_EQ(distinct.size(), 1'000u);
    EXPECT_EQ(all.back().second, UINT64_MAX);
    // Going on from the end mark succeeds in finding nothing; it does not start over.
    EXPECT_EQ(list(in({"Client Docs", "paged"}), all.back().second, verifier).entries.size(), 0u);

    // The positions include both sides of the 256-entry limit and stop at 998, the last entry that
    // still has one after it; all[at + 1] would be out of range for 999.
    for (const size_t at :
         {size_t{0}, size_t{1}, size_t{36}, size_t{255}, size_t{256}, size_t{511}, size_t{998}}) {
        SCOPED_TRACE(at);
        const Listing after = list(in({"Client Docs", "paged"}), all[at].second, verifier);
        ASSERT_EQ(after.status, NFS4_OK);
        ASSERT_FALSE(after.entries.empty());
        EXPECT_EQ(after.entries.front().first, all[at + 1].first);
        // These requests use the large default maxcount, so only the entry limit or the end cuts
        // them off: from 511 there are 488 entries left and 256 arrive, from 998 just one.
        EXPECT_EQ(after.entries.size(), std::min<size_t>(256, all.size() - at - 1));
    }
}

TEST_F(CompoundServiceReadDirectory, CookiesAndVerifiersAreChecked) {
    makeDirectory("dir", {"a", "b", "c"});
    const Listing all = list(in({"Client Docs", "dir"}));
    ASSERT_EQ(all.entries.size(), 3u);
    const uint64_t afterA = all.entries[0].second;
    // NFSv4 sets the cookie values 1 and 2 apart, so no entry carries them and a request that does
    // is refused.
    EXPECT_EQ(list(in({"Client Docs", "dir"}), 1).status, NFS4ERR_BAD_COOKIE);
    EXPECT_EQ(list(in({"Client Docs", "dir"}), 2).status, NFS4ERR_BAD_COOKIE);
    Bytes other = all.verifier;
    // A single changed bit is enough for a mismatch, while the cookie itself is still good.
    other[0] ^= 1;
    EXPECT_EQ(list(in({"Client Docs", "dir"}), afterA, other).status, NFS4ERR_NOT_SAME);
    // A client that keeps no verifier sends zeros; the cursor still has to be one the store knows.
    EXPECT_EQ(names(list(in({"Client Docs", "dir"}), afterA, Bytes(8, 0))),
              (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(list(in({"Client Docs", "dir"}), 1'000'003, Bytes(8, 0)).status, NFS4ERR_BAD_COOKIE);

    // Any change of the directory's attributes changes its verifier.
    store->createFile("d", nodeAt({"Client Docs", "dir"}));
    // The cookie was valid a moment ago. The old verifier is what gives the change away, and the
    // client has to list again from the start.
    EXPECT_EQ(list(in({"Client Docs", "dir"}), afterA, all.verifier).status, NFS4ERR_NOT_SAME);
    const Listing again = list(in({"Client Docs", "dir"}));
    EXPECT_NE(again.verifier, all.verifier);

    // Pseudo directories list as empty under one verifier; side files are no directories.
    const Listing root = list(Compound{}.putRoot());
    EXPECT_TRUE(root.entries.empty());
    EXPECT_TRUE(root.eof);
    EXPECT_EQ(list(Compound{}.putRoot().lookup("ferrovel")).verifier, root.verifier);
    // Pseudo directories have no entries and therefore no cookies to go on from, so any but 0 is
    // wrong. The maxcount check applies to them as well, although there is no entry to fit.
    EXPECT_EQ(list(Compound{}.putRoot(), 5).status, NFS4ERR_BAD_COOKIE);
    EXPECT_EQ(list(Compound{}.putRoot(), 0, Bytes(8, 0), 0, 100).status, NFS4ERR_TOOSMALL);
    // The attribute makes sure that notes.txt has a side file, so the walk reaches it and the
    // failure comes from READDIR.
    store->setExtendedAttribute("com.example.x", Bytes{1}, nodeAt({"Client Docs", "notes.txt"}));
    EXPECT_EQ(list(in({"Client Docs", "._notes.txt"})).status, NFS4ERR_NOTDIR);
    EXPECT_EQ(list(Compound{}).status, NFS4ERR_NOFILEHANDLE);
}

class CompoundServiceLocks : public CompoundServiceReadDirectory {
protected:
    // Both clients are registered in the state the fixture starts with. A test that calls rebuild
    // gets a new state and has to register its clients again.
    CompoundServiceLocks() {
        clientA = confirmedClient("client A");
        clientB = confirmedClient("client B");
    }
    // Registers a client directly in the state and confirms it at once. An ID that was only set
    // and not confirmed does not count as live, so the opens and locks below need both steps.
    uint64_t confirmedClient(const std::string& name) {
        const auto registration = state->setClientID(Bytes(8, 1), bytesOf(name), nowMs);
        state->confirmClientID(registration.clientID, registration.confirm, nowMs);
        return registration.clientID;
    }
    // Encodes a 64-bit value the way XDR does, with the high word first.
    static Bytes hyper(uint64_t v) {
        return words({static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)});
    }
    // A stateid on the wire is its seqid followed by twelve bytes of fixed size, without a length.
    static Bytes stateID(const NFS4StateID& id) { return concat({words({id.seqid}), id.other}); }
    // Opens Design/hello.txt for read and write as the client's owner "opener".
    NFS4StateID open(uint64_t client) {
        // In order: open seqid 1, access 3 for read and write, deny 0 so that other clients may
        // open the file as well, the owner, no creation, and the claim by name in the current
        // directory.
        const Bytes arguments = concat(
            {words({1, 3, 0}), hyper(client), xdrString("opener"), words({0, 0}), xdrString("hello.txt")});
        const DecodedCompound d = run(in({"Design"}).op(18, arguments));
        EXPECT_EQ(d.status(), NFS4_OK);
        const auto& ok = d.result(5).nfs_resop4_u.opopen.OPEN4res_u.resok4;
        NFS4StateID id{ok.stateid.seqid, Bytes(ok.stateid.other, ok.stateid.other + 12)};
        // Bit 2 of the flags asks for an OPEN_CONFIRM, which uses open seqid 2. The next request
        // of this owner then carries 3, the number the lock tests start with.
        if (ok.rflags & 2) {
            const DecodedCompound c =
                run(in({"Design", "hello.txt"}).op(20, concat({stateID(id), words({2})})));
            EXPECT_EQ(c.status(), NFS4_OK);
            const auto& confirmed = c.result(6).nfs_resop4_u.opopen_confirm.OPEN_CONFIRM4res_u.resok4;
            // Confirming returns a new stateid, and later requests have to use that one in place
            // of the one from OPEN.
            id = {confirmed.open_stateid.seqid,
                  Bytes(confirmed.open_stateid.other, confirmed.open_stateid.other + 12)};
        }
        return id;
    }
    // Arguments of a LOCK by an owner that holds no lock state on the file yet. The 0 after the
    // type means no reclaim, and the 1 before openSeqid selects the new-owner form, which ties the
    // owner to an existing open. openSeqid continues the sequence of the open owner, while
    // lockSeqid starts that of the lock owner.
    Bytes newOwnerLock(uint32_t type, uint64_t offset, uint64_t length, uint32_t openSeqid,
                       const NFS4StateID& open, uint32_t lockSeqid, uint64_t client,
                       const std::string& owner) {
        return concat({words({type, 0}), hyper(offset), hyper(length), words({1, openSeqid}), stateID(open),
                       words({lockSeqid}), hyper(client), xdrString(owner)});
    }
    // Arguments of a LOCKT. It names the owner directly and carries neither a stateid nor a seqid,
    // so it can be repeated freely without upsetting any sequence.
    Bytes testLock(uint32_t type, uint64_t offset, uint64_t length, uint64_t client,
                   const std::string& owner) {
        return concat({words({type}), hyper(offset), hyper(length), hyper(client), xdrString(owner)});
    }
    Compound onFile() { return in({"Design", "hello.txt"}); }
    uint64_t clientA = 0, clientB = 0;
};

TEST_F(CompoundServiceLocks, LocksConflictBetweenOwnersAndAnOwnerTestsAsItself) {
    const NFS4StateID openA = open(clientA), openB = open(clientB);
    // A locks bytes 0 to 9 for writing. B's request below covers 5 to 14, so the two overlap in 5
    // to 9.
    const DecodedCompound locked =
        run(onFile().op(12, newOwnerLock(2, 0, 10, 3, openA, 0, clientA, "lock A")));
    ASSERT_EQ(locked.status(), NFS4_OK);
    const auto& lockID = locked.result(6).nfs_resop4_u.oplock.LOCK4res_u.resok4.lock_stateid;
    const NFS4StateID lockA{lockID.seqid, Bytes(lockID.other, lockID.other + 12)};

    // B is refused, with its own request echoed in LOCK4denied; write-wait conflicts at once too.
    const DecodedCompound denied =
        run(onFile().op(12, newOwnerLock(4, 5, 10, 3, openB, 0, clientB, "lock B")));
    ASSERT_EQ(denied.status(), NFS4ERR_DENIED);
    const LOCK4denied& body = denied.result(6).nfs_resop4_u.oplock.LOCK4res_u.denied;
    EXPECT_EQ(body.offset, 5u);
    EXPECT_EQ(body.length, 10u);
    EXPECT_EQ(body.locktype, 4u);
    EXPECT_EQ(body.owner.clientid, clientB);
    EXPECT_EQ(std::string(body.owner.owner.owner_val, body.owner.owner.owner_len), "lock B");

    struct Case {
        std::string name;
        uint64_t client;
        std::string owner;
        uint32_t type;
        uint64_t offset, length;
        uint32_t status;
    };
    // The held range ends at byte 9: a test of that one byte conflicts, while a range that starts
    // at 10 is free. Owners are told apart by client and name together, so a second owner of
    // client A is refused like a stranger.
    const std::vector<Case> cases = {
        {"the holder over its own range", clientA, "lock A", 2, 0, 10, NFS4_OK},
        {"the holder over a wider range", clientA, "lock A", 2, 0, 100, NFS4_OK},
        {"another owner of the same client", clientA, "someone", 2, 0, 10, NFS4ERR_DENIED},
        {"an unknown owner", clientB, "nobody", 1, 9, 1, NFS4ERR_DENIED},
        {"beyond the held range", clientB, "nobody", 2, 10, 5, NFS4_OK},
        {"a bad lock type", clientB, "nobody", 5, 0, 1, NFS4ERR_INVAL},
    };
    // The second round would fail if a test in the first had left a lock behind or released the
    // one A holds.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(run(onFile().op(13, testLock(c.type, c.offset, c.length, c.client, c.owner))).status(),
                      c.status);
        }
    }
    // The tests left A's lock in place and added none: B is still refused, then gets the range once A
    // lets go of it.
    EXPECT_EQ(run(onFile().op(13, testLock(2, 0, 10, clientB, "nobody"))).status(), NFS4ERR_DENIED);
    // The unlock carries lock seqid 1, the next after the 0 that A's LOCK used.
    const Bytes unlock = concat({words({2, 1}), stateID(lockA), hyper(0), hyper(10)});
    EXPECT_EQ(run(onFile().op(14, unlock)).status(), NFS4_OK);
    EXPECT_EQ(run(onFile().op(13, testLock(2, 0, 100, clientB, "nobody"))).status(), NFS4_OK);
    EXPECT_EQ(state->invariantViolation(), std::nullopt);

    EXPECT_EQ(run(Compound{}.putRoot().op(13, testLock(2, 0, 1, clientB, "x"))).status(), NFS4ERR_ISDIR);
    // The arguments are empty, yet the missing handle is what gets reported, so it is checked
    // before they are read.
    EXPECT_EQ(run(Compound{}.op(12, Bytes{})).status(), NFS4ERR_NOFILEHANDLE);
    // Testing a lock needs no open: nobody has opened notes.txt.
    EXPECT_EQ(run(in({"Client Docs", "notes.txt"}).op(13, testLock(2, 0, 1, clientB, "x"))).status(),
              NFS4_OK);
}

// An owner testing its own range leaves the store as it was: its own lock stays, of its own kind, and
// no trial lock of the other kind is left behind for another client to run into.
TEST_F(CompoundServiceLocks, AnOwnersTestOfItsOwnRangeLeavesNoLockBehind) {
    const NFS4StateID openA = open(clientA);
    open(clientB);
    constexpr uint32_t read = 1, write = 2;
    struct Case {
        const char* name;
        uint32_t held, tested;
    };
    // Write over write is left to the previous test, where the holder tests its own range.
    const Case cases[] = {
        {"read over read", read, read},
        {"write over read", read, write},
        {"read over write", write, read},
    };
    // Opening and confirming used 1 and 2. Each LOCK by a new lock owner uses up one more number
    // of the same open owner, hence the increment in the loop.
    uint32_t openSeqid = 3;
    uint64_t offset = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A name of its own per case keeps every LOCK in the new-owner form.
        const std::string owner = std::string("owner ") + c.name;
        const DecodedCompound locked =
            run(onFile().op(12, newOwnerLock(c.held, offset, 10, openSeqid++, openA, 0, clientA, owner)));
        ASSERT_EQ(locked.status(), NFS4_OK);
        const auto& lockID = locked.result(6).nfs_resop4_u.oplock.LOCK4res_u.resok4.lock_stateid;
        const NFS4StateID lockA{lockID.seqid, Bytes(lockID.other, lockID.other + 12)};

        EXPECT_EQ(run(onFile().op(13, testLock(c.tested, offset, 10, clientA, owner))).status(), NFS4_OK);
        // B reads beside A's read lock but never beside A's write lock, and never writes over either.
        EXPECT_EQ(run(onFile().op(13, testLock(read, offset, 10, clientB, "reader B"))).status(),
                  c.held == read ? NFS4_OK : NFS4ERR_DENIED);
        EXPECT_EQ(run(onFile().op(13, testLock(write, offset, 10, clientB, "writer B"))).status(),
                  NFS4ERR_DENIED);

        // Once A lets go, nothing of its test holds the range.
        const Bytes unlock = concat({words({c.held, 1}), stateID(lockA), hyper(offset), hyper(10)});
        ASSERT_EQ(run(onFile().op(14, unlock)).status(), NFS4_OK);
        EXPECT_EQ(run(onFile().op(13, testLock(write, offset, 10, clientB, "writer B"))).status(), NFS4_OK);
        EXPECT_EQ(state->invariantViolation(), std::nullopt);
        // Moving on by 100 puts the next case on bytes that no earlier lock has touched.
        offset += 100;
    }
}

// Listings that fill the handle table evict the least recently used handles, never one of a file that
// is open: a client that opened a file long ago still writes through the handle it got then.
TEST_F(CompoundServiceLocks, AnOpenFilesHandleOutlivesListingsThatFillTheTable) {
    // The second argument limits the handle table to 16, few enough for one listing of 40 files to
    // overflow it. The rebuild also replaces the state, so client A is registered again before it
    // opens the file.
    rebuild(false, 16);
    clientA = confirmedClient("client A");
    const NFS4StateID openA = open(clientA);
    const DecodedCompound got = run(onFile().getFH());
    ASSERT_EQ(got.status(), NFS4_OK);
    const auto& fh = got.result(got.count() - 1).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
    const Bytes openHandle(fh.nfs_fh4_val, fh.nfs_fh4_val + fh.nfs_fh4_len);
    const DecodedCompound other = run(in({"Client Docs", "notes.txt"}).getFH());
    ASSERT_EQ(other.status(), NFS4_OK);
    const auto& ofh = other.result(other.count() - 1).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
    const Bytes idleHandle(ofh.nfs_fh4_val, ofh.nfs_fh4_val + ofh.nfs_fh4_len);

    const DecodedCompound atRoot = run(in({}).getFH());
    ASSERT_EQ(atRoot.status(), NFS4_OK);
    const auto& rfh = atRoot.result(atRoot.count() - 1).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
    const Bytes rootHandle(rfh.nfs_fh4_val, rfh.nfs_fh4_val + rfh.nfs_fh4_len);

    const DriveNodeID many = store->createDirectory("many", nodeAt({"Design"})).id;
    for (int i = 0; i < 40; ++i)
        store->createFile("file " + std::to_string(i), many);
    // Listed by the entries' IDs alone, a folder leaves the table as it was.
    const size_t kept = handles->entryCount();
    // The default bitmap asks for file IDs only, so 40 entries are returned without a handle being
    // made for any of them.
    ASSERT_EQ(list(in({"Design", "many"})).entries.size(), 40u);
    EXPECT_EQ(handles->entryCount(), kept + 1) << "only the folder's own handle, from its lookup";
    // This also uses the idle handle once more, and the 40 new handles of the next listing still
    // push it out.
    EXPECT_EQ(run(Compound{}.putFH(idleHandle).getFH()).status(), NFS4_OK);

    // Asked for the entries' handles, it fills the table.
    const Listing listed = list(in({"Design", "many"}), 0, Bytes(8, 0), 0, 1'048'576, {(1u << 19) | (1u << 20)});
    ASSERT_EQ(listed.status, NFS4_OK);
    EXPECT_EQ(listed.entries.size(), 40u);
    // The bound leaves room for two handles beyond the limit of 16, far fewer than the 40 the
    // listing asked for.
    EXPECT_LE(handles->entryCount(), 18u);

    EXPECT_EQ(run(Compound{}.putFH(idleHandle).getFH()).status(), NFS4ERR_STALE) << "nothing was evicted";
    EXPECT_EQ(run(Compound{}.putFH(rootHandle).getFH()).status(), NFS4_OK) << "the export's root stays";
    // One byte at offset 0, written through the handle taken before the listings and with the
    // stateid from OPEN. No lookup comes first that could put the handle back into the table.
    const Bytes write = concat({stateID(openA), hyper(0), words({2}), xdrOpaque(bytesOf("H"))});
    EXPECT_EQ(run(Compound{}.putFH(openHandle).op(38, write)).status(), NFS4_OK);
}

TEST_F(CompoundServiceLocks, RetransmissionsReplayAndReleasingAnOwnerFreesItsRanges) {
    const NFS4StateID openA = open(clientA), openB = open(clientB);
    // The encoded bytes are kept so that exactly the same request can be sent twice. Its open
    // seqid is used up by the first run, so the second has to be answered from the remembered
    // reply, byte for byte.
    const Bytes first = onFile().op(12, newOwnerLock(2, 0, 10, 3, openA, 0, clientA, "lock A")).body();
    const RPCReply once = service->reply(request(first, sys(0)));
    const RPCReply twice = service->reply(request(first, sys(0)));
    EXPECT_EQ(twice.body, once.body);
    // A refusal is replayed as well. It uses up open seqid 3 of B's owner too, which is why the
    // next request with openB carries 4.
    const Bytes refused = onFile().op(12, newOwnerLock(2, 0, 1, 3, openB, 0, clientB, "lock B")).body();
    const RPCReply deniedOnce = service->reply(request(refused, sys(0)));
    ASSERT_EQ(decodeCompound(deniedOnce.body).status(), NFS4ERR_DENIED);
    EXPECT_EQ(service->reply(request(refused, sys(0))).body, deniedOnce.body);

    // A stateid of another client's open does not pass for a new lock owner of this one.
    EXPECT_EQ(run(onFile().op(12, newOwnerLock(2, 20, 1, 4, openB, 0, clientA, "lock C"))).status(),
              NFS4ERR_BAD_STATEID);

    // Releasing the owner works without a current handle and without an unlock before it, and A's
    // range is then free for B. An owner never seen has nothing to release and succeeds, but a
    // client ID never given out is an error.
    EXPECT_EQ(run(Compound{}.op(39, concat({hyper(clientA), xdrString("lock A")}))).status(), NFS4_OK);
    EXPECT_EQ(run(onFile().op(13, testLock(2, 0, 10, clientB, "lock B"))).status(), NFS4_OK);
    EXPECT_EQ(run(Compound{}.op(39, concat({hyper(clientA), xdrString("never seen")}))).status(), NFS4_OK);
    EXPECT_EQ(run(Compound{}.op(39, concat({hyper(999), xdrString("x")}))).status(), NFS4ERR_STALE_CLIENTID);
    EXPECT_EQ(state->invariantViolation(), std::nullopt);
}

}  // namespace
}  // namespace ferrovel
