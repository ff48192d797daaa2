/*
 * Checks the exact wording and equality of mount errors and the exact argument list built for an
 * NFS mount. The tests are mostly tables: each row pairs a built value with the text or list it
 * must give, and SCOPED_TRACE names the row that fails. They share no state, so their order does
 * not matter. The expected strings are spelled out here, so a change of wording, option or option
 * order must be made in both places.
 */
#include <gtest/gtest.h>

#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"

using namespace ferrovel;
using namespace std::chrono_literals;

TEST(LegacyMountError, EveryCaseReadsItsText) {
    struct Case {
        LegacyMountError error;
        const char* text;
    };
    // The two commandTimedOut rows that give milliseconds and whole seconds show the unit and the
    // precision: 200ms reads as 0.2 seconds, and 20s as 20.0, with the decimal kept.
    const Case cases[] = {
        {LegacyMountError::mountPointNotAbsolute("rel/dir"), "mount point is not an absolute path: rel/dir"},
        {LegacyMountError::mountPointOutsideAllowedRoots("/x"),
         "mount point is outside the allowed roots: /x"},
        {LegacyMountError::mountPointNotADirectory("/x"), "mount point exists and is not a directory: /x"},
        {LegacyMountError::mountPointIsASymbolicLink("/x"), "mount point is a symbolic link: /x"},
        {LegacyMountError::mountPointNotEmpty("/x"),
         "mount point is a non-empty directory that this spike did not create: /x"},
        {LegacyMountError::mountPointUnusable("/x", "why"), "mount point /x cannot be used: why"},
        {LegacyMountError::alreadyMounted("/x"), "something is already mounted at /x"},
        {LegacyMountError::mountPointHeldByAnotherFerrovelProcess("/x"),
         "another Ferrovel process is using /x; quit it and try again"},
        {LegacyMountError::invalidExportPath("/nope"),
         "export path is not of the form /ferrovel/<hex>: /nope"},
        {LegacyMountError::commandFailed("mount_nfs", -2, "busy"), "mount_nfs exited -2: busy"},
        {LegacyMountError::commandTimedOut("mdutil", 200ms), "mdutil did not finish within 0.2 seconds"},
        {LegacyMountError::commandTimedOut("umount", 20s), "umount did not finish within 20.0 seconds"},
        {LegacyMountError::commandUnavailable("/usr/bin/mdutil", "no indexing service on this system"),
         "/usr/bin/mdutil could not be run: no indexing service on this system"},
        {LegacyMountError::mountDidNotAppear("/x"),
         "mount_nfs reported success but nothing is mounted at /x"},
        {LegacyMountError::unmountDidNotTakeEffect("/x"), "umount reported success but /x is still mounted"},
        {LegacyMountError::spotlightIndexingStillEnabled("/x"), "Spotlight indexing is still enabled on /x"},
        {LegacyMountError::mountTableUnavailable(84), "the mount table could not be read (errno 84)"},
        {LegacyMountError::directoryRemovalRefused("/x", "not ours"), "refused to remove /x: not ours"},
        {LegacyMountError::directoryRemovalFailed("/x", 66), "rmdir(/x) failed with errno 66"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.description(), c.text);
        // EXPECT_STREQ compares characters; EXPECT_EQ on two C strings would compare their
        // addresses and fail for equal texts.
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(c.error, c.error);
    }
}

TEST(LegacyMountError, EqualOnlyForTheSameCaseAndPayload) {
    // Each unequal pair differs in one thing: here the duration, below it the case with the same
    // path, then the exit status.
    EXPECT_NE(LegacyMountError::commandTimedOut("umount", 1s),
              LegacyMountError::commandTimedOut("umount", 2s));
    EXPECT_NE(LegacyMountError::mountPointNotEmpty("/x"), LegacyMountError::alreadyMounted("/x"));
    EXPECT_NE(LegacyMountError::commandFailed("a", 1, "m"), LegacyMountError::commandFailed("a", 2, "m"));
    EXPECT_EQ(LegacyMountError::mountPointUnusable("/x", "r"),
              LegacyMountError::mountPointUnusable("/x", "r"));
}

TEST(LegacyMountArguments, PortSecondNobrowseLastExportVerbatim) {
    // These 14 options are the same in every row. With vers and port in front they make 16, and
    // nobrowse, added when the configuration's last field is true, makes 17.
    const std::string common =
        "tcp,soft,intr,timeo=150,retrans=1,deadtimeout=60,acregmin=5,acregmax=60,acdirmin=1,acdirmax=5,"
        "rsize=262144,wsize=262144,noowners,retrycnt=1";
    struct Case {
        const char* what;
        LegacyMountConfiguration configuration;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"hidden: 17 options",
         {"/home/u/Ferrovel Drive", 49152, "/ferrovel/abc/Drive", true},
         {"-o", "vers=4,port=49152," + common + ",nobrowse", "127.0.0.1:/ferrovel/abc/Drive", "/checked"}},
        {"shown: 16 options",
         {"/m", 2049, "/ferrovel/abc/Drive", false},
         {"-o", "vers=4,port=2049," + common, "127.0.0.1:/ferrovel/abc/Drive", "/checked"}},
        {"port 0 and an export that is not checked here",
         {"/m", 0, "not even a path, x", true},
         {"-o", "vers=4,port=0," + common + ",nobrowse", "127.0.0.1:not even a path, x", "/checked"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The second parameter becomes the last argument, so the configuration's own mount point,
        // such as /home/u/Ferrovel Drive, appears nowhere in the result. Arguments stay separate
        // strings, so spaces need no quoting.
        EXPECT_EQ(LegacyMountDriver::mountNFSArguments(c.configuration, "/checked"), c.expected);
    }
}
