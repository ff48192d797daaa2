/*
 * Checks how a stored enrolment is read, when reading it also rewrites the file, and which peers
 * the pin store built from it lets in. Most tests start from one sample enrolment. The reading
 * tests plant its encoded text, or a damaged or extended form of it, in a scratch root and load it
 * through that root's store, with a flag that says whether the caller is the daemon. The pin store
 * tests skip the disk: they change the sample's peer list, build the store from it and then offer,
 * remove and look up peers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "FerrovelPreLogin/Enrollment/GrantedOnlyPinStore.h"
#include "FerrovelPreLogin/Enrollment/PreLoginEnrollment.h"
#include "PreLoginTestSupport.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace preloginTest;

const Bytes fingerprintA(32, 0xAA);
const Bytes fingerprintB(32, 0xBB);

// The half second in the last field is exactly representable as a double, so a round trip can be
// compared for equality, and one that cut it to whole seconds would fail.
PreLoginEnrollment sampleEnrollment() {
    return {"self-machine",
            "Studio",
            "dev.torvek.ferrovel.identity",
            {{"mac-a", "Mac A", fingerprintA}, {"mac-b", "Mac B", fingerprintB}},
            false,
            1700000000.5};
}

std::string enrollmentText() {
    const auto bytes = PreLoginWire::encode(sampleEnrollment());
    return std::string(bytes.begin(), bytes.end());
}

// The same document with one more top-level key.
std::string withKey(const std::string& key, const std::string& value) {
    auto document = sampleEnrollment().toJSON();
    document[key] = value;
    return document.dump();
}

// lstat looks at a link itself, not at its target. A file replaced by rename gets a different
// inode while one written in place keeps it; if lstat fails, the zeroed struct gives 0.
ino_t enrollmentInode(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_ino;
}

TEST(PreLoginEnrollmentDecoder, OnlyATrustedDecodableFileIsAnEnrolment) {
    struct Case {
        const char* what;
        std::optional<std::string> content;
        mode_t mode;
        bool loads;
    };
    const Case cases[] = {
        {"private file", enrollmentText(), 0600, true},
        {"mode 0644", enrollmentText(), 0644, false},
        {"no file", std::nullopt, 0600, false},
        {"not JSON", "machineID=self", 0600, false},
        {"a peer without fingerprint",
         R"({"machineID":"m","deviceName":"d","identityLabel":"l","peers":[{"machineID":"p","deviceName":"n"}],"wakeEndpointsEnabled":false,"created":1})",
         0600, false},
        {"created as text",
         R"({"machineID":"m","deviceName":"d","identityLabel":"l","peers":[],"wakeEndpointsEnabled":false,"created":"today"})",
         0600, false},
        {"unknown key", withKey("later", "x"), 0600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        if (c.content)
            plant(root.paths.enrollmentFile(), *c.content, c.mode);
        // Loads as the daemon, the caller that may rewrite, so the unchanged text checked below
        // means something for the unknown key too.
        const auto loaded = PreLoginEnrollment::load(root.store, true);
        ASSERT_EQ(loaded.has_value(), c.loads);
        if (loaded) {
            EXPECT_EQ(*loaded, sampleEnrollment());
        }
        if (c.content) {  // nothing but the older form is ever rewritten
            EXPECT_EQ(readText(root.paths.enrollmentFile()), *c.content);
        }
    }

    ScratchRoot root;
    fs::create_directories(root.paths.supportDirectory());
    plant(root.paths.supportDirectory() / "real.json", enrollmentText());
    fs::create_symlink(root.paths.supportDirectory() / "real.json", root.paths.enrollmentFile());
    // The text in real.json would load by itself; it is refused because the path is a symbolic
    // link to it.
    EXPECT_EQ(PreLoginEnrollment::load(root.store, false), std::nullopt);
}

TEST(PreLoginEnrollmentDecoder, FingerprintsOfAnyLengthAreKeptAsTheyAre) {
    PreLoginEnrollment value = sampleEnrollment();
    value.peers = {{"mac-a", "Mac A", {}}, {"mac-b", "Mac B", {1}}, {"mac-c", "Mac C", Bytes(64, 9)}};
    EXPECT_EQ(PreLoginWire::decode<PreLoginEnrollment>(PreLoginWire::encode(value)), value);
    PreLoginEnrollment reordered = value;
    // The same peers in another order are another enrolment. Order matters to the pin store as
    // well, where the first of two equal machine IDs wins.
    std::swap(reordered.peers[0], reordered.peers[1]);
    EXPECT_NE(reordered, value);
}

TEST(PreLoginEnrollment, OnlyTheDaemonRewritesTheOlderFormAndOnlyTheVersionItRead) {
    // The older form is the sample plus a privateKey entry. Decoding leaves that entry out, so
    // loading this text still gives a value equal to the sample.
    const std::string legacy = withKey("privateKey", "BASE64-OF-AN-OLD-KEY");
    {
        SCOPED_TRACE("agent mode leaves the file alone");
        ScratchRoot root;
        plant(root.paths.enrollmentFile(), legacy);
        // The text alone would not reveal a rewrite with the same bytes; a changed inode would.
        const ino_t before = enrollmentInode(root.paths.enrollmentFile());
        EXPECT_EQ(PreLoginEnrollment::load(root.store, false), sampleEnrollment());
        EXPECT_EQ(readText(root.paths.enrollmentFile()), legacy);
        EXPECT_EQ(enrollmentInode(root.paths.enrollmentFile()), before);
    }
    {
        SCOPED_TRACE("daemon mode drops the key, once");
        ScratchRoot root;
        plant(root.paths.enrollmentFile(), legacy);
        EXPECT_EQ(PreLoginEnrollment::load(root.store, true), sampleEnrollment());
        const std::string rewritten = readText(root.paths.enrollmentFile());
        EXPECT_EQ(rewritten.find("privateKey"), std::string::npos);
        EXPECT_EQ(rewritten, enrollmentText());
        EXPECT_EQ(modeOf(root.paths.enrollmentFile()), 0600u);
        // After the first load the file has no old key left, so the second load must not write
        // again; a new inode would show that it did.
        const ino_t after = enrollmentInode(root.paths.enrollmentFile());
        EXPECT_EQ(PreLoginEnrollment::load(root.store, true), sampleEnrollment());
        EXPECT_EQ(enrollmentInode(root.paths.enrollmentFile()), after);
    }
    // The daemon stores a newer enrolment between the read and the rewrite: replaced by rename (a
    // new file), or changed in place. Either way the newer one stays.
    for (const bool byRename : {true, false}) {
        SCOPED_TRACE(byRename ? "replaced by rename" : "changed in place");
        ScratchRoot root;
        plant(root.paths.enrollmentFile(), legacy);
        PreLoginEnrollment newer = sampleEnrollment();
        newer.peers.pop_back();
        const auto newerBytes = PreLoginWire::encode(newer);
        const std::string newerText(newerBytes.begin(), newerBytes.end());
        // The hook runs just before an fstatAt call of the load, which puts the other write
        // between its read and its rewrite in one thread, with no timing involved.
        root.files->beforeCall(platform::FileCalls::Call::fstatAt, [&] {
            if (byRename)
                root.store.write(newerBytes, root.paths.enrollmentFile());
            else
                plant(root.paths.enrollmentFile(), newerText);
        });
        // The load still returns the two peers it read; the file keeps the newer text with one
        // peer, and the next load returns that.
        EXPECT_EQ(PreLoginEnrollment::load(root.store, true), sampleEnrollment());
        EXPECT_EQ(readText(root.paths.enrollmentFile()), newerText);
        EXPECT_EQ(PreLoginEnrollment::load(root.store, true), newer);
    }
}

TEST(GrantedOnlyPinStore, AdmitsOnlyEnrolledMacsWithTheirEnrolledFingerprints) {
    PreLoginEnrollment value = sampleEnrollment();
    // fingerprintB also belongs to mac-b. The dropped entry must leave no trace in the lookup by
    // fingerprint, which has to answer mac-b.
    value.peers.push_back({"mac-a", "Mac A again", fingerprintB});  // a repeated machine ID: the first wins
    const auto store = value.pinStore();
    const PinnedPeer enrolledA{"mac-a", TLSFingerprint{fingerprintA}, "Mac A"};
    const PinnedPeer enrolledB{"mac-b", TLSFingerprint{fingerprintB}, "Mac B"};

    EXPECT_EQ(store->load().size(), 2u);
    EXPECT_EQ(store->pinnedPeer("mac-a"), enrolledA);
    EXPECT_EQ(store->machineID(TLSFingerprint{fingerprintA}), "mac-a");
    EXPECT_EQ(store->machineID(TLSFingerprint{fingerprintB}), "mac-b");

    struct Case {
        const char* what;
        PinnedPeer offered;
        bool stored;
    };
    // Machine ID and fingerprint must both match one enrolled entry; the name does not count and
    // is not taken over. fingerprintB is enrolled, but not for mac-a. The 33 bytes begin with all
    // 32 of mac-b's, so a comparison by prefix would wrongly pass.
    const Case cases[] = {
        {"enrolled fingerprint, other name", {"mac-a", TLSFingerprint{fingerprintA}, "Renamed"}, true},
        {"another fingerprint", {"mac-a", TLSFingerprint{fingerprintB}, "Mac A"}, false},
        {"a Mac not enrolled", {"mac-z", TLSFingerprint{fingerprintA}, "Mac Z"}, false},
        {"a longer fingerprint", {"mac-b", TLSFingerprint{Bytes(33, 0xBB)}, "Mac B"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(store->addPersisting(c.offered), c.stored);
        store->add(c.offered);
        EXPECT_EQ(store->pinnedPeer("mac-a"), enrolledA);  // the enrolled entry, whatever was offered
        EXPECT_EQ(store->pinnedPeer("mac-z"), std::nullopt);
        EXPECT_EQ(store->load().size(), 2u);
    }

    // Removing drops the pin until the enrolled fingerprint brings it back.
    EXPECT_EQ(store->remove("mac-b"), PinRemoval::removed);
    EXPECT_EQ(store->remove("mac-b"), PinRemoval::removed);
    EXPECT_EQ(store->remove("never-there"), PinRemoval::removed);
    EXPECT_EQ(store->machineID(TLSFingerprint{fingerprintB}), std::nullopt);
    EXPECT_EQ(store->pinnedPeer("mac-b"), std::nullopt);
    EXPECT_FALSE(store->addPersisting({"mac-b", TLSFingerprint{fingerprintA}, "Mac B"}));
    EXPECT_EQ(store->machineID(TLSFingerprint{fingerprintB}), std::nullopt);
    // fingerprintA, enrolled for mac-a, did not bring mac-b back; its own fingerprint does, under
    // the enrolled name and not the offered one.
    store->add({"mac-b", TLSFingerprint{fingerprintB}, "Other name"});
    EXPECT_EQ(store->machineID(TLSFingerprint{fingerprintB}), "mac-b");
    EXPECT_EQ(store->pinnedPeer("mac-b"), enrolledB);
}

TEST(GrantedOnlyPinStore, AnEmptyEnrolmentAdmitsNobody) {
    PreLoginEnrollment value = sampleEnrollment();
    value.peers.clear();
    const auto store = value.pinStore();
    EXPECT_TRUE(store->load().empty());
    EXPECT_FALSE(store->addPersisting({"mac-a", TLSFingerprint{fingerprintA}, "Mac A"}));
    EXPECT_EQ(store->machineID(TLSFingerprint{fingerprintA}), std::nullopt);
    EXPECT_EQ(store->machineID(TLSFingerprint{}), std::nullopt);

    // An empty enrolled fingerprint matches only the empty fingerprint.
    value.peers = {{"mac-e", "Mac E", {}}};
    const auto odd = value.pinStore();
    EXPECT_EQ(odd->machineID(TLSFingerprint{}), "mac-e");
    // One zero byte is not the empty fingerprint: length counts.
    EXPECT_EQ(odd->machineID(TLSFingerprint{Bytes{0}}), std::nullopt);
}

TEST(GrantedOnlyPinStore, ThisMacListedAmongItsPeersIsNeverPinned) {
    PreLoginEnrollment value = sampleEnrollment();
    const Bytes own(32, 0xEE);
    // The machine's own entry goes to the front of the list, yet three entries make only two pins.
    // Offering it again later with its exact fingerprint is refused as well.
    value.peers.insert(value.peers.begin(), {value.machineID, "This Mac", own});
    const auto store = value.pinStore();
    EXPECT_EQ(store->load().size(), 2u);
    EXPECT_EQ(store->pinnedPeer(value.machineID), std::nullopt);
    EXPECT_EQ(store->machineID(TLSFingerprint{own}), std::nullopt);
    EXPECT_FALSE(store->addPersisting({value.machineID, TLSFingerprint{own}, "This Mac"}));
    EXPECT_EQ(store->machineID(TLSFingerprint{own}), std::nullopt);
}

}  // namespace
}  // namespace ferrovel
