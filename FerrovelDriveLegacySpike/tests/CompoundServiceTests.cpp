// The COMPOUND service driven call by call, each reply read back by libnfs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "FerrovelDriveLegacySpike/NFS4/NFS4AppleDouble.h"
#include "FerrovelDriveLegacySpike/tests/CompoundServiceTestSupport.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

using namespace testing;
using Outline = std::vector<std::pair<uint32_t, uint32_t>>;

class CompoundServiceHeader : public CompoundServiceFixture {};

// Each case fixes the overall status, the echoed tag and the results up to the point of stopping.
// An operation that fails still leaves its own result as the last one, while a header refusal
// leaves none.
TEST_F(CompoundServiceHeader, HeaderChecksAndDispatchEndTheCompoundWhereTheyShould) {
    struct Case {
        std::string name;
        Compound compound;
        uint32_t status;
        std::string tag;
        Outline outline;
    };
    // These two sit on either side of the limit: 64 operations run and 65 are refused before the
    // first one does.
    Compound sixtyFive{"many"}, sixtyFour{"many"};
    for (int i = 0; i < 65; ++i)
        sixtyFive.putRoot();
    for (int i = 0; i < 64; ++i)
        sixtyFour.putRoot();
    Outline sixtyFourOK(64, {24, 0});
    Compound wrongMinor{"m", 1};
    // A count of 100 is over the limit of 64 as well, so the expected minor version error proves
    // which check comes first.
    wrongMinor.count = 100;
    Compound shortOfOperations{"s"};
    // Three operations are announced and two are present, so two results come back and the missing
    // third has none.
    shortOfOperations.putRoot().getFH().count = 3;
    // Numbers 2 and 40 lie outside the NFSv4.0 operations, 3 to 39, and are answered under 10044,
    // which is both the illegal operation's number and its error. PUTPUBFH is a known number, so
    // it keeps 23 in its result and fails with 10004. ACCESS without its argument word has begun,
    // so it gets a result, unlike an operation whose number is missing altogether.
    const std::vector<Case> cases = {
        {"no operations", Compound{"abc"}, 0, "abc", {}},
        {"65 operations", sixtyFive, NFS4ERR_RESOURCE, "many", {}},
        {"64 operations", sixtyFour, 0, "many", sixtyFourOK},
        {"tag of 129 bytes", Compound{std::string(129, 't')}, NFS4ERR_BADZDR, "", {}},
        {"minor version 1 before the count", wrongMinor, NFS4ERR_MINOR_VERS_MISMATCH, "m", {}},
        {"operation 2", Compound{"x"}.op(2), NFS4ERR_OP_ILLEGAL, "x", {{10044, 10044}}},
        {"operation 40", Compound{"x"}.putRoot().op(40), NFS4ERR_OP_ILLEGAL, "x", {{24, 0}, {10044, 10044}}},
        {"PUTPUBFH is not served", Compound{"x"}.op(23).putRoot(), NFS4ERR_NOTSUPP, "x", {{23, 10004}}},
        {"a failed LOOKUP ends it before RESTOREFH",
         Compound{"r"}.putRoot().getFH().op(32).lookup("nothing").op(31),
         NFS4ERR_NOENT,
         "r",
         {{24, 0}, {10, 0}, {32, 0}, {15, NFS4ERR_NOENT}}},
        {"count beyond the operations present", shortOfOperations, NFS4ERR_BADZDR, "s", {{24, 0}, {10, 0}}},
        {"no current handle", Compound{}.getFH(), NFS4ERR_NOFILEHANDLE, "", {{10, NFS4ERR_NOFILEHANDLE}}},
        {"RESTOREFH with nothing saved",
         Compound{}.putRoot().op(31),
         NFS4ERR_RESTOREFH,
         "",
         {{24, 0}, {31, NFS4ERR_RESTOREFH}}},
        {"arguments cut short",
         Compound{}.putRoot().op(3),
         NFS4ERR_SERVERFAULT,
         "",
         {{24, 0}, {3, NFS4ERR_SERVERFAULT}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedCompound d = run(c.compound);
        EXPECT_EQ(d.status(), c.status);
        EXPECT_EQ(d.tag(), c.tag);
        EXPECT_EQ(d.outline(), c.outline);
    }
    // A tag that is not UTF-8 is a header that cannot be read.
    Bytes badTag = concat({xdrOpaque({0xC3, 0x28}), words({0, 0})});
    // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. The reply must carry an
    // empty tag, as for the oversized one, instead of echoing bytes that are not text.
    const RPCReply reply = service->reply(request(badTag, sys(0)));
    const DecodedCompound d = decodeCompound(reply.body);
    ASSERT_TRUE(d.decoded);
    EXPECT_EQ(d.status(), NFS4ERR_BADZDR);
    EXPECT_EQ(d.tag(), "");
}

TEST_F(CompoundServiceHeader, CredentialsDecideWhoMayCallWhat) {
    // The capture has to exist before the calls whose refusals are looked for in it below.
    platform::LogCapture log;
    const RPCCredentials gss = RPCCredentials::other(6, {});
    const Bytes empty = Compound{"t"}.body();
    // Must differ from the uid running the tests, or the refusal case would be admitted: 1234
    // normally, 4321 when the tests themselves run as 1234.
    const uint32_t stranger = getuid() == 1234 ? 4321 : 1234;
    struct Case {
        std::string name;
        RPCCredentials credentials;
        uint32_t procedure;
        RPCReplyStatus status;
    };
    // Error 5 is AUTH_TOOWEAK, for a flavour that will not do, and 1 is AUTH_BADCRED, for AUTH_SYS
    // with the wrong uid. NULL accepts AUTH_NONE where COMPOUND does not, but RPCSEC_GSS is turned
    // away from both.
    const std::vector<Case> cases = {
        {"NULL with AUTH_NONE", RPCCredentials::none(), 0, RPCReplyStatus::success()},
        {"NULL with RPCSEC_GSS", gss, 0, RPCReplyStatus::authenticationError(5)},
        {"COMPOUND with RPCSEC_GSS", gss, 1, RPCReplyStatus::authenticationError(5)},
        {"COMPOUND with AUTH_NONE", RPCCredentials::none(), 1, RPCReplyStatus::authenticationError(5)},
        {"COMPOUND as root", sys(0), 1, RPCReplyStatus::success()},
        {"COMPOUND as this user", sys(static_cast<uint32_t>(getuid())), 1, RPCReplyStatus::success()},
        {"COMPOUND as another user", sys(stranger), 1, RPCReplyStatus::authenticationError(1)},
        {"procedure 2", sys(0), 2, RPCReplyStatus::procedureUnavailable()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RPCReply reply = service->reply(request(empty, c.credentials, c.procedure));
        EXPECT_EQ(reply.transactionID, xid);
        EXPECT_EQ(reply.status, c.status);
        // A body is expected only from a COMPOUND that was let in; a successful NULL is as empty
        // as a refusal.
        if (c.status == RPCReplyStatus::success() && c.procedure == 1)
            EXPECT_EQ(decodeCompound(reply.body).status(), NFS4_OK);
        else
            EXPECT_TRUE(reply.body.empty());
    }
    EXPECT_TRUE(log.contains("refused COMPOUND: AUTH_NONE"));
    EXPECT_TRUE(log.contains("refused COMPOUND: AUTH_SYS uid " + std::to_string(stranger) +
                             " is not this user (" + std::to_string(getuid()) + ")"));

    // The second argument stands in for the server's own uid, so the rule can be tested whoever
    // runs the tests: uid 0 passes against 502, 501 passes against 501, and 501 fails against 502.
    EXPECT_EQ(NFS4CompoundService::credentialRefusal(RPCAuthSys{0, "m", 0, 7, {}}, 502), std::nullopt);
    EXPECT_EQ(NFS4CompoundService::credentialRefusal(RPCAuthSys{0, "m", 501, 7, {}}, 501), std::nullopt);
    EXPECT_EQ(NFS4CompoundService::credentialRefusal(RPCAuthSys{0, "m", 501, 7, {}}, 502),
              (NFS4CompoundService::CredentialRefusal{"AUTH_SYS uid 501 is not this user (502)", 1}));
}

TEST(CompoundServiceNames, VolumeComponentAndExportPath) {
    // Slashes, colons, control and format characters are dropped and blanks at the ends trimmed,
    // while inner spaces stay. The fallback is chosen on what remains: ":/:/" shrinks to nothing
    // and takes the default name, as do ".", ".." and 256 letters, whereas 255 still fit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a:b/c  ", "abc"},
        {"a/b:c", "abc"},
        {"Ferrovel Drive", "Ferrovel Drive"},
        {"in\tside\nname", "insidename"},
        {"\xE2\x80\x83wide\xE2\x80\x83", "wide"},  // em spaces trimmed
        {"zero\xE2\x80\x8Bwidth", "zerowidth"},    // a format character dropped
        {"", "Ferrovel Drive"},
        {"  ", "Ferrovel Drive"},
        {".", "Ferrovel Drive"},
        {"..", "Ferrovel Drive"},
        {":/:/", "Ferrovel Drive"},
        {std::string(256, 'x'), "Ferrovel Drive"},
        {std::string(255, 'x'), std::string(255, 'x')},
    };
    for (const auto& [name, component] : cases)
        EXPECT_EQ(NFS4CompoundService::volumeComponent(name), component) << name;
    // Every byte gives two lower-case digits, so 0x0A keeps its leading zero and becomes "0a".
    EXPECT_EQ(NFS4CompoundService::exportPath(Bytes{0x0A, 0xFF}, "Ferrovel Drive"),
              "/ferrovel/0aff/Ferrovel Drive");
    EXPECT_EQ(hexDigitPairs(Bytes{0x00, 0x9B, 0xF0}), (std::vector<std::string>{"00", "9b", "f0"}));
}

class CompoundServiceLookup : public CompoundServiceFixture {};

TEST_F(CompoundServiceLookup, WalksThePseudoFileSystemDownAndBackUp) {
    Compound c;
    // PUTROOT is result 0 and the GETFH results fall on odd indexes: 1 the root, 3 "ferrovel", 5
    // the secret's directory, 7 the export root. Going up, 9, 11 and 13 follow the LOOKUPPs at 8,
    // 10 and 12, and the LOOKUPP at 14 fails, which makes 15 results.
    c.putRoot().getFH().lookup("ferrovel").getFH().lookup(secretHex).getFH().lookup("Ferrovel Drive").getFH();
    c.lookupParent().getFH().lookupParent().getFH().lookupParent().getFH().lookupParent();
    const DecodedCompound d = run(c);
    // Fatal, because the handles below are read by index without a bounds check.
    ASSERT_EQ(d.count(), 15u);
    EXPECT_EQ(d.status(), NFS4ERR_NOENT);  // nothing above the root
    const auto [rootNode, rootShare] = handles->resolve(d.handle(7));
    EXPECT_EQ(rootNode, store->root().rawValue);
    EXPECT_EQ(rootShare, DriveShareID::exportRoot);
    // Comparing bytes works because the table gives the same handle for the same directory,
    // whichever way it was reached.
    EXPECT_EQ(d.handle(9), d.handle(5));   // volume directory
    EXPECT_EQ(d.handle(11), d.handle(3));  // "/ferrovel"
    EXPECT_EQ(d.handle(13), d.handle(1));  // the root

    // The same digits in upper case, one digit short and one digit over: near misses must look
    // exactly like a name that does not exist.
    for (const std::string& wrong :
         std::vector<std::string>{"001FA23B445566778899AABBCCDDEEFF", secretHex.substr(1), secretHex + "0"}) {
        const DecodedCompound w = run(Compound{}.putRoot().lookup("ferrovel").lookup(wrong));
        EXPECT_EQ(w.outline().back(), std::make_pair(15u, uint32_t{NFS4ERR_NOENT})) << wrong;
    }
    const DecodedCompound volume =
        run(Compound{}.putRoot().lookup("ferrovel").lookup(secretHex).lookup("Other"));
    EXPECT_EQ(volume.status(), NFS4ERR_NOENT);
}

TEST_F(CompoundServiceLookup, FindsStoreNodesSideFilesAndParents) {
    const DriveNodeID notes = nodeAt({"Client Docs", "notes.txt"});
    // Clears whatever the seed put on the file, leaving com.example.tag as the one attribute that
    // makes its side file exist.
    for (const auto& name : store->listExtendedAttributes(notes))
        store->removeExtendedAttribute(name, notes);
    store->setExtendedAttribute("com.example.tag", bytesOf("red"), notes);
    struct Case {
        std::string name;
        std::string directory;
        std::string entry;
        uint32_t status;
    };
    // A name starting "._" stands for the attributes of the node named by the rest, so it is found
    // only if that node exists and has some. With nothing after the prefix there is no such node
    // to ask about.
    const std::vector<Case> cases = {
        {"a plain file", "Client Docs", "notes.txt", NFS4_OK},
        {"a side file of a node with attributes", "Client Docs", "._notes.txt", NFS4_OK},
        {"a side file of a missing node", "Client Docs", "._missing.txt", NFS4ERR_NOENT},
        {"the prefix alone is looked up literally", "Client Docs", "._", NFS4ERR_NOENT},
        {"a side file of a node without attributes", "Design", "._hello.txt", NFS4ERR_NOENT},
        {"under a file", "Design/hello.txt", "x", NFS4ERR_NOTDIR},
        {"a bad name", "Design", "a/b", NFS4ERR_BADNAME},
        {"too long", "Design", std::string(256, 'n'), NFS4ERR_NAMETOOLONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Compound compound;
        compound.walkToExport(secretHex);
        // The order of this list is the order of the walk, so a parent must stand before its
        // child: "Design/hello.txt" adds LOOKUP "Design" and then "hello.txt".
        for (const auto& part : {std::string("Design"), std::string("Client Docs"), std::string("hello.txt")})
            if (c.directory.find(part) != std::string::npos)
                compound.lookup(part);
        // A failed LOOKUP ends the COMPOUND before GETFH, which is why the handle is read only in
        // the successful cases.
        compound.lookup(c.entry).getFH();
        const DecodedCompound d = run(compound);
        EXPECT_EQ(d.status(), c.status);
        if (c.status == NFS4_OK) {
            const auto [node, share] = handles->resolve(d.handle(d.count() - 1));
            const bool side = c.entry.starts_with("._");
            // A side file has no number of its own: it is the file's raw value with sideFileBit
            // set, so node numbers must leave that bit free.
            EXPECT_EQ(node, notes.rawValue | (side ? NFS4Target::sideFileBit : 0));
            EXPECT_EQ(share, DriveShareID::exportRoot);
        }
    }
    // A side file is no directory, and a file gets no parent record: only directories are asked.
    EXPECT_EQ(
        run(Compound{}.walkToExport(secretHex).lookup("Client Docs").lookup("._notes.txt").lookupParent())
            .status(),
        NFS4ERR_NOTDIR);
    const DriveNodeID clientDocs = nodeAt({"Client Docs"});
    // This record comes from the LOOKUPs in the runs above, since nodeAt() leaves none.
    EXPECT_EQ(service->parentOf(clientDocs),
              (NFS4CompoundService::ParentRecord{store->root(), DriveShareID::exportRoot}));
    EXPECT_EQ(service->parentOf(notes), std::nullopt);

    // LOOKUPP of a node no LOOKUP of this service returned, and PUTFH of handles its table did not issue.
    rebuild(false);
    // Issued straight from the service's own table, so PUTFH accepts it, and the NOENT comes from
    // LOOKUPP finding no parent record.
    const Bytes design = handles->handle(nodeAt({"Design"}).rawValue, DriveShareID::exportRoot);
    EXPECT_EQ(run(Compound{}.putFH(design).lookupParent()).status(), NFS4ERR_NOENT);
    // Same node and same share, but another table: a handle is good only with the table that
    // issued it, and is otherwise stale.
    NFS4FileHandleTable other(16);
    const Bytes foreign = other.handle(nodeAt({"Design"}).rawValue, DriveShareID::exportRoot);
    EXPECT_EQ(run(Compound{}.putFH(foreign)).status(), NFS4ERR_STALE);
    // Bytes that do not form a handle are bad, not stale. 129 bytes also exceeds the 128 that
    // NFSv4 allows.
    EXPECT_EQ(run(Compound{}.putFH(Bytes(39, 1))).status(), NFS4ERR_BADHANDLE);
    EXPECT_EQ(run(Compound{}.putFH(Bytes(129, 1))).status(), NFS4ERR_BADHANDLE);
}

TEST_F(CompoundServiceLookup, AccessAndSecurityInformation) {
    const DriveNodeID notes = nodeAt({"Client Docs", "notes.txt"});
    store->setExtendedAttribute("com.example.tag", bytesOf("red"), notes);
    struct Case {
        std::string name;
        Compound compound;
        uint32_t requested, supported, access;
    };
    auto at = [&](std::initializer_list<std::string> path) {
        Compound c;
        c.walkToExport(secretHex);
        for (const auto& p : path)
            c.lookup(p);
        return c;
    };
    // 0x3F asks for all six access bits. A file has no LOOKUP (0x02), leaving 0x3D; a side file
    // lacks EXECUTE (0x20) too, leaving 0x1D. Bits that were not requested must not appear: a file
    // asked for 0x03 answers 0x01.
    const std::vector<Case> cases = {
        {"a file", at({"Design", "hello.txt"}), 0x3F, 0x3D, 0x3D},
        {"a directory", at({"Design"}), 0x3F, 0x3F, 0x3F},
        {"a side file", at({"Client Docs", "._notes.txt"}), 0x3F, 0x1D, 0x1D},
        {"the pseudo root", Compound{}.putRoot(), 0x04, 0x00, 0x00},
        {"the pseudo root asked to read", Compound{}.putRoot(), 0x05, 0x01, 0x01},
        {"a file asked to look up", at({"Design", "hello.txt"}), 0x03, 0x01, 0x01},
    };
    // Copied because op() appends to the case's COMPOUND, and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedCompound d = run(c.compound.op(3, words({c.requested})));
        ASSERT_EQ(d.status(), NFS4_OK);
        const auto& ok = d.result(d.count() - 1).nfs_resop4_u.opaccess.ACCESS4res_u.resok4;
        EXPECT_EQ(ok.supported, c.supported);
        EXPECT_EQ(ok.access, c.access);
    }
    // libnfs has no SECINFO result arm, so this reply is compared word for word.
    const RPCReply secinfo = service->reply(
        request(Compound{}.putRoot().getFH().op(33, xdrString("ferrovel")).getFH().body(), sys(0)));
    const Bytes root = xdrOpaque(handles->handle(0, DriveShareID::pseudoFilesystem));
    // Status 0, empty tag, four results; then PUTROOT, GETFH with the root handle, SECINFO with a
    // list of one flavour, 1 for AUTH_SYS, and GETFH again. The second handle equals the first, so
    // SECINFO left the current handle alone.
    EXPECT_EQ(secinfo.body,
              concat({words({0, 0, 4, 24, 0, 10, 0}), root, words({33, 0, 1, 1, 10, 0}), root}));
    const RPCReply unknown =
        service->reply(request(Compound{}.putRoot().op(33, xdrString("other")).body(), sys(0)));
    EXPECT_EQ(unknown.body, words({NFS4ERR_NOENT, 0, 2, 24, 0, 33, NFS4ERR_NOENT}));
    const RPCReply missing =
        service->reply(request(at({"Design"}).op(33, xdrString("missing")).body(), sys(0)));
    // The last two words are the final result, which spares spelling out the LOOKUPs before it.
    EXPECT_EQ(Bytes(missing.body.end() - 8, missing.body.end()), words({33, NFS4ERR_NOENT}));
}

class CompoundServiceSplitShares : public CompoundServiceFixture {
protected:
    // Switches on the split mode, in which the share depends on the top-level folder instead of
    // being exportRoot throughout.
    CompoundServiceSplitShares() : CompoundServiceFixture(true) {}
};

TEST_F(CompoundServiceSplitShares, EachRootChildIsAShareItsChildrenInherit) {
    const DecodedCompound d =
        run(Compound{}.walkToExport(secretHex).lookup("Design").getFH().lookup("hello.txt").getFH());
    ASSERT_EQ(d.status(), NFS4_OK);
    const DriveNodeID design = nodeAt({"Design"});
    // The walk to the export fills results 0 to 3, so the GETFHs are 5 and 7. Both resolve to a
    // share numbered after Design, though the second handle is for the file inside it.
    EXPECT_EQ(handles->resolve(d.handle(5)).second, DriveShareID{design.rawValue});
    EXPECT_EQ(handles->resolve(d.handle(7)).second, DriveShareID{design.rawValue});
}

class CompoundServiceParents : public CompoundServiceFixture {};

TEST_F(CompoundServiceParents, TheLeastRecentlyUsedGoAndTheirLookupsExpire) {
    const DriveNodeID parent{5};
    // Nodes 100 to 8,291 fill the table exactly, with 100 the oldest.
    for (uint64_t n = 100; n < 100 + 8'192; ++n)
        service->rememberParent(DriveNodeID{n}, parent, DriveShareID::exportRoot);
    EXPECT_EQ(service->parentRecordCount(), 8'192u);
    // Before anything was dropped a missing record is simply unknown.
    EXPECT_EQ(service->parentOf(DriveNodeID{1}), std::nullopt);
    ASSERT_TRUE(service->parentOf(DriveNodeID{100}));  // the oldest, used again
    // One record too many drops a batch of 1,024: 8,192 + 1 - 1,024 = 7,169. As 100 was just used,
    // the batch is 101 to 1,124, and 1,125 is the first untouched survivor.
    service->rememberParent(DriveNodeID{50'000}, parent, DriveShareID::exportRoot);
    EXPECT_EQ(service->parentRecordCount(), 7'169u);
    EXPECT_TRUE(service->parentOf(DriveNodeID{100}));
    EXPECT_TRUE(service->parentOf(DriveNodeID{100 + 1'025}));
    // Once records have been dropped, a missing one may have been known before, so the answer
    // changes from unknown to expired.
    EXPECT_THROWN(service->parentOf(DriveNodeID{101}), NFS4Error,
                  [](const NFS4Error& e) { EXPECT_EQ(e.status(), NFS4Status::fhexpired); });

    // The handle itself is freshly issued, so PUTFH succeeds and the expiry reaches the client
    // through LOOKUPP.
    const Bytes evicted = handles->handle(101, DriveShareID::exportRoot);
    EXPECT_EQ(run(Compound{}.putFH(evicted).lookupParent()).status(), NFS4ERR_FHEXPIRED);
}

}  // namespace
}  // namespace ferrovel
