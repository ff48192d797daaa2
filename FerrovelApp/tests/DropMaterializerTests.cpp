// Preparing a notch drop in a temporary staging root: short links and text go inline, longer ones
// and images are staged under fixed names, promised files are received beside the dropped ones, a
// refused promise falls back to what else the drop carries, and cleaning up removes only the
// preparation's own folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "FerrovelApp/DropRouter/DropMaterializer.h"
#include "FerrovelCore/Support/UUID.h"
#include "platform/AppKit/FilePromise.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/AtomicFile.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace {

using Case = DropMaterializer::Error::Case;
using Call = platform::FileCalls::Call;

// A reader that answers what the test gave it and counts what was asked.
class FixtureReader final : public DropPasteboardReading {
public:
    DropInventory inventoryAnswer;
    std::vector<std::string> files;
    std::vector<std::shared_ptr<FilePromiseReceiving>> receivers;
    std::optional<Bytes> image;
    int inventoryReads = 0;

    DropInventory inventory() override {
        ++inventoryReads;
        return inventoryAnswer;
    }
    std::vector<std::string> fileURLs() override { return files; }
    std::vector<std::shared_ptr<FilePromiseReceiving>> filePromiseReceivers() override { return receivers; }
    std::optional<Bytes> imageData(const std::string&) override { return image; }
};

// Writes its files into the destination, or fails with its error.
class FixtureReceiver final : public FilePromiseReceiving {
public:
    // Left empty with no failure set, this gives a receiver that succeeds but delivers no file, a
    // case the refused-promise test relies on.
    std::vector<std::string> names;
    // Takes precedence over the names: when it is set, nothing is written and the completion
    // carries only this error.
    std::exception_ptr failure;
    // One entry for each call, recorded before the failure check, so a receive that fails is
    // counted too.
    std::vector<std::string> destinations;

    // Calls the completion before returning and ignores the cancellation token, so a test needs no
    // waiting of its own for the receiver.
    void receive(const std::string& destination, const std::shared_ptr<CancellationToken>&,
                 FilePromiseReceiveContinuation completion) override {
        destinations.push_back(destination);
        if (failure)
            return completion({{}, failure});
        std::vector<std::string> paths;
        for (const auto& name : names) {
            const auto path = std::filesystem::path(destination) / name;
            // The stream is a temporary that closes at the end of this statement, so the file is
            // complete on disk before the completion reports its path.
            std::ofstream(path) << "promised " << name;
            paths.push_back(path.string());
        }
        completion({paths, nullptr});
    }
};

// Reads in binary so that line endings and control bytes compare exactly. A file that cannot be
// opened gives an empty string, which then fails the comparison with the expected non-empty
// content.
std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

Bytes materializerBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

class DropMaterializerTest : public ::testing::Test {
protected:
    // Runs one preparation to its end and hands back its result. If the callback never comes, the
    // check below fails without stopping the test and a default result is returned, so callers
    // still test ok() before they touch the drop.
    DropPreparationResult prepare(const DropRoute& route, std::shared_ptr<FixtureReader> reader) {
        std::optional<DropPreparationResult> result;
        materializer->prepare(route, std::move(reader), [&](DropPreparationResult r) {
            EXPECT_TRUE(queues->isMainThread());
            result = std::move(r);
        });
        // Drives the queued work on this thread. The callback writes to a local variable by
        // reference, so it has to run before this function returns.
        queues->runUntilIdle();
        EXPECT_TRUE(result) << "the preparation ended";
        return result ? std::move(*result) : DropPreparationResult{};
    }
    // Rethrows the stored exception to learn its type. The answer is empty both when there was no
    // error and when the error is of another type, so comparing it with a Case fails in either
    // situation.
    static std::optional<Case> errorCase(const DropPreparationResult& result) {
        try {
            if (result.error)
                std::rethrow_exception(result.error);
        } catch (const DropMaterializer::Error& error) {
            return error.which();
        } catch (...) {
        }
        return std::nullopt;
    }
    // The folders in the staging root.
    std::vector<std::filesystem::path> stagingFolders() const {
        std::vector<std::filesystem::path> out;
        // The root is absent until a preparation stages something, and iterating a missing
        // directory would throw. The order of the entries is unspecified, which does not matter
        // while the tests expect at most one.
        if (std::filesystem::exists(root))
            for (const auto& entry : std::filesystem::directory_iterator(root))
                out.push_back(entry.path());
        return out;
    }

    testsupport::TemporaryFolder folder;
    // Members are initialised in the order they are declared: this path needs the folder above it,
    // and the materializer below needs the root, the queues and the file calls. The fixture does
    // not create this directory.
    std::filesystem::path root = folder.path() / "private" / "Ferrovel-NotchDrop";
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    // Shared with the materializer, so a failure armed here by a test reaches the calls the
    // materializer makes.
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
    std::shared_ptr<DropMaterializer> materializer = DropMaterializer::make(root, queues, files);
    std::shared_ptr<FixtureReader> reader = std::make_shared<FixtureReader>();
};

TEST_F(DropMaterializerTest, ShortLinksAndTextGoInlineAndLongerOnesAreStagedExactly) {
    const auto capacity = static_cast<size_t>(DropRoute::inlineCapacity());
    // Exactly at the limit, which still counts as short enough to go inline.
    const std::string inlineText(capacity, 't');
    // The last letter takes two bytes in UTF-8, so the text is over the limit and also shows that
    // a multi-byte character reaches the file unchanged.
    const std::string longText = std::string(capacity, 'x') + "é";  // no trailing line feed added
    // The prefix alone is 20 characters, so this single link is already 20 over the limit before
    // the other link and the line feed are added.
    const std::string longLink = "https://example.com/" + std::string(capacity, 'p');
    // A row either has an inlined payload or names a staged file. The null name is never used,
    // because the loop moves on to the next row before it builds a path.
    const struct {
        const char* what;
        DropRoute route;
        std::optional<PreparedDropPayload> inlined;
        const char* stagedName;
        std::string stagedBytes;
    } cases[] = {
        {"text of the capacity", DropRoute::text(inlineText),
         PreparedDropPayload::control(WireNotchDropKind::text, materializerBytes(inlineText)), nullptr, ""},
        {"two links", DropRoute::links({"https://a.example/x", "http://b.example"}),
         PreparedDropPayload::control(WireNotchDropKind::links,
                                      materializerBytes("https://a.example/x\nhttp://b.example")),
         nullptr, ""},
        {"longer text", DropRoute::text(longText), std::nullopt, "Text.txt", longText},
        {"longer links", DropRoute::links({"https://a.example", longLink}), std::nullopt, "Links.txt",
         "https://a.example\n" + longLink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = prepare(c.route, reader);
        ASSERT_TRUE(result.ok());
        const PreparedDrop& drop = *result.drop;
        if (c.inlined) {
            EXPECT_EQ(drop.payload, *c.inlined);
            EXPECT_EQ(drop.stagingDirectory, std::nullopt);
            continue;
        }
        ASSERT_TRUE(drop.stagingDirectory);
        // The preparation's folder sits directly under the root, with no level in between.
        EXPECT_EQ(std::filesystem::path(*drop.stagingDirectory).parent_path(), root);
        const auto file = std::filesystem::path(*drop.stagingDirectory) / c.stagedName;
        EXPECT_EQ(drop.payload, PreparedDropPayload::bulk({file.string()}));
        EXPECT_EQ(contentsOf(file), c.stagedBytes);
        // The mask drops the set-id and sticky bits, which a directory may inherit from its
        // parent, and compares only the nine permission bits: 0700, so group and others have no
        // access.
        EXPECT_EQ(std::filesystem::status(*drop.stagingDirectory).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
    }
    EXPECT_TRUE(reader->files.empty());
}

TEST_F(DropMaterializerTest, AnImageIsStagedUnderItsTypesExtension) {
    // The carriage return, line feed and 0x1a would show up any text translation on the way to the
    // file. The same bytes serve for each type below, so the file name follows from the route's
    // type and not from the content.
    const Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
    reader->image = png;
    const struct {
        const char* type;
        const char* name;
    } cases[] = {
        {"public.png", "Image.png"}, {"public.jpeg", "Image.jpeg"}, {"com.example.unknown", "Image.img"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const auto result = prepare(DropRoute::image(c.type), reader);
        ASSERT_TRUE(result.ok());
        const auto file = std::filesystem::path(*result.drop->stagingDirectory) / c.name;
        EXPECT_EQ(result.drop->payload, PreparedDropPayload::bulk({file.string()}));
        EXPECT_EQ(contentsOf(file), std::string(png.begin(), png.end()));
    }
    // With no image data the route has nothing to stage, and this is reported as missing data
    // instead of producing an empty file.
    reader->image.reset();
    EXPECT_EQ(errorCase(prepare(DropRoute::image("public.png"), reader)), Case::missingData);
}

TEST_F(DropMaterializerTest, DroppedFilesGoAsTheyAreWithPromisedFilesReceivedAfterThem) {
    // The test never creates these paths. Preparing them still succeeds, because dropped files are
    // passed on by path.
    reader->files = {"/home/u/a.txt", "/home/u/b.txt"};
    auto result = prepare(DropRoute::files(2), reader);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.drop->payload, PreparedDropPayload::bulk(reader->files));
    EXPECT_EQ(result.drop->stagingDirectory, std::nullopt) << "nothing copied";
    EXPECT_TRUE(stagingFolders().empty());

    auto receiver = std::make_shared<FixtureReceiver>();
    receiver->names = {"promised.pdf"};
    reader->receivers = {receiver};
    // The count covers both kinds: two dropped files and one promised.
    result = prepare(DropRoute::files(3), reader);
    ASSERT_TRUE(result.ok());
    const auto staging = *result.drop->stagingDirectory;
    // The receiver is asked once, and its destination is the staging folder itself, so promised
    // files land next to each other under the names the receiver chooses.
    EXPECT_EQ(receiver->destinations, std::vector<std::string>{staging});
    EXPECT_EQ(result.drop->payload,
              PreparedDropPayload::bulk({"/home/u/a.txt", "/home/u/b.txt", staging + "/promised.pdf"}));
    EXPECT_EQ(contentsOf(staging + "/promised.pdf"), "promised promised.pdf");
    EXPECT_TRUE(result.drop->securityScopedURLs.empty());

    // A receiver's own error is passed on as it is, and its folder goes.
    receiver->failure = std::make_exception_ptr(platform::FilePromiseError("NSCocoaErrorDomain", 4));
    // The two dropped files are still there, yet the failed promise fails the whole preparation;
    // no partial drop is delivered.
    result = prepare(DropRoute::files(3), reader);
    EXPECT_THROW(std::rethrow_exception(result.error), platform::FilePromiseError);
    // The successful drop above was never cleaned up, so its folder is still expected; a second
    // entry would be one left by the failed preparation.
    EXPECT_EQ(stagingFolders(), std::vector<std::filesystem::path>{staging}) << "only the earlier drop's";

    // The route still announces one file, but what the reader delivers decides: without files or
    // receivers the preparation fails.
    reader->files.clear();
    reader->receivers.clear();
    EXPECT_EQ(errorCase(prepare(DropRoute::files(1), reader)), Case::missingData);
}

TEST_F(DropMaterializerTest, ARefusedPromiseFallsBackToWhatElseTheDropCarries) {
    testsupport::TraceCapture trace;
    // The inventory announces a promise while the reader has no receivers, which is what makes the
    // promise route fail and the inventory be consulted for another route.
    reader->inventoryAnswer.promiseCount = 1;
    reader->inventoryAnswer.plainText = "beside the promise";
    auto result = prepare(DropRoute::promises(1), reader);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.drop->payload,
              PreparedDropPayload::control(WireNotchDropKind::text, materializerBytes("beside the promise")));
    // The size in the trace is that of the fallback text: 6 + 1 + 3 + 1 + 7 = 18 bytes.
    EXPECT_EQ(
        trace.messages("notch"),
        std::vector<std::string>{"promise route refused at the drop — falling back to text(bytes: 18)"});

    trace.clear();
    reader->inventoryAnswer.plainText.reset();
    result = prepare(DropRoute::promises(1), reader);
    EXPECT_EQ(errorCase(result), Case::missingData);
    EXPECT_EQ(
        trace.messages("notch"),
        std::vector<std::string>{
            "promise route refused at the drop and the pasteboard carries nothing else — nothing to send"});

    // Receivers that deliver nothing leave nothing behind.
    auto empty = std::make_shared<FixtureReceiver>();
    // The plain text was reset above, so no fallback can hide the outcome of a receiver that
    // succeeds with no files.
    reader->receivers = {empty};
    EXPECT_EQ(errorCase(prepare(DropRoute::promises(1), reader)), Case::missingData);
    // Shows that the receiver really was asked, which sets this case apart from the refusals
    // above, where there was none.
    EXPECT_EQ(empty->destinations.size(), 1u);
    EXPECT_TRUE(stagingFolders().empty());
    empty->names = {"one.txt", "two.txt"};
    result = prepare(DropRoute::promises(2), reader);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.drop->payload.urls.size(), 2u);
}

TEST_F(DropMaterializerTest, PreparationsAtTheSameTimeUseTwoFoldersAndCleanUpRemovesOnlyItsOwn) {
    std::vector<DropPreparationResult> results;
    // One byte over the limit is the shortest text that has to be staged.
    const std::string longText(DropRoute::inlineCapacity() + 1, 'y');
    // Both preparations are started before the queues run, so they are pending together. Each
    // writes a file called Text.txt, and only the separate folders keep them from colliding.
    for (int i = 0; i < 2; ++i)
        materializer->prepare(DropRoute::text(longText), reader,
                              [&](DropPreparationResult r) { results.push_back(std::move(r)); });
    EXPECT_TRUE(results.empty()) << "the files are written off the main queue";
    queues->runUntilIdle();
    ASSERT_EQ(results.size(), 2u);
    const auto first = *results[0].drop->stagingDirectory;
    const auto secondOne = *results[1].drop->stagingDirectory;
    EXPECT_NE(first, secondOne);
    EXPECT_EQ(std::filesystem::path(first).parent_path(), std::filesystem::path(secondOne).parent_path());
    // The folder name is a UUID, so it needs no counter shared between preparations.
    EXPECT_TRUE(UUID::parse(std::filesystem::path(first).filename().string()));

    // Written only now because the stream does not create directories: the parent exists once the
    // preparations have made the root. The file lies next to the root, so a cleanup reaching too
    // far up would remove it.
    const auto beside = folder.path() / "private" / "beside.txt";
    std::ofstream(beside) << "not ours";
    results[0].drop->cleanUp();
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(secondOne + "/Text.txt"));
    EXPECT_TRUE(std::filesystem::exists(root)) << "the root stays";
    EXPECT_TRUE(std::filesystem::exists(beside));
    results[0].drop->cleanUp();  // twice is harmless
    // A drop that staged nothing has nothing to clean up.
    reader->files = {beside.string()};
    // Here the payload is the user's own file and there is no staging folder, so cleaning up must
    // not treat the payload's paths as its own to delete.
    const auto inPlace = prepare(DropRoute::files(1), reader);
    inPlace.drop->cleanUp();
    EXPECT_TRUE(std::filesystem::exists(beside));
}

TEST_F(DropMaterializerTest, FailuresToStageAreReportedAndLeaveNothingBehind) {
    const std::string longText(DropRoute::inlineCapacity() + 1, 'z');
    // The write fails after the preparation's folder has been made, so this covers the removal of
    // a folder already on disk.
    files->failCall(Call::write, ENOSPC);
    EXPECT_EQ(errorCase(prepare(DropRoute::text(longText), reader)), Case::writeFailed);
    EXPECT_TRUE(stagingFolders().empty()) << "the folder was removed";

    // The folder's own error is passed on as it is.
    files->failCall(Call::mkdirAt, EACCES, 0, 100);
    const auto result = prepare(DropRoute::text(longText), reader);
    // This error is not a DropMaterializer::Error, so errorCase would only answer empty. It is
    // rethrown here to check that the original error number survives.
    try {
        std::rethrow_exception(result.error);
    } catch (const platform::FileError& error) {
        EXPECT_EQ(error.errorNumber(), EACCES);
    } catch (...) {
        ADD_FAILURE() << "not the file-system error";
    }
}

TEST(NotchDropTraces, NameTheRouteTheFilesAndTheError) {
    EXPECT_EQ(tracePrepareRoute(DropRoute::files(2)), "prepare route=files(count: 2)");
    // The file paths are printed in full and quoted, but the staging folder only by its last
    // component: /tmp/root/E621E1F8 becomes E621E1F8.
    EXPECT_EQ(tracePreparedBulk({"/a/x.txt", "/b/y"}, std::string("/tmp/root/E621E1F8")),
              "prepare → bulk urls=[\"/a/x.txt\", \"/b/y\"] staging=E621E1F8");
    EXPECT_EQ(tracePreparedBulk({}, std::nullopt), "prepare → bulk urls=[] staging=none");
    EXPECT_EQ(tracePreparedControl(WireNotchDropKind::links, 42), "prepare → control kind=links bytes=42");
    EXPECT_EQ(tracePreparedControl(WireNotchDropKind::text, 0), "prepare → control kind=text bytes=0");
    // The error is printed as its message, not as the name of its case, and the image route shows
    // its type in parentheses.
    EXPECT_EQ(tracePrepareFailed(DropRoute::image("public.png"),
                                 std::make_exception_ptr(DropMaterializer::Error(Case::missingData))),
              "prepare FAILED route=image(public.png) error=the drop did not carry what its route needs");
}

}  // namespace
}  // namespace ferrovel
