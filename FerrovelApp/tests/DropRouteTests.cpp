// The route a drop's inventory takes, how long an inline drop may be, and the panel's labels.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DropRouter/DropRoute.h"
#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelNet/Channels/ControlChannel.h"

namespace ferrovel {
namespace {

// Fills in the plain text and leaves everything else empty. The text counts as present even when
// it is an empty string, which is how the empty text case differs from the empty inventory.
DropInventory withText(std::string text) {
    DropInventory inventory;
    inventory.plainText = std::move(text);
    return inventory;
}

// Each line ends in a line feed, the last one too. The empty piece after it must not count as an
// entry, or 16 lines would already go over the limit for links.
std::string httpsLines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "https://example.com/" + std::to_string(i) + "\n";
    return text;
}

// The list that `httpsLines` with the same count should be split into, without the line feeds.
std::vector<std::string> httpsURLs(int count) {
    std::vector<std::string> urls;
    for (int i = 0; i < count; ++i)
        urls.push_back("https://example.com/" + std::to_string(i));
    return urls;
}

// Each inventory carries lower-ranked content beside the expected winner, so a change in the order
// shows up. Files and promises are added together (2 + 1 = 3) and beat images; images beat text.
TEST(DropRoute, EachInventoryTakesOneRouteInTheOrderOfPreference) {
    DropInventory filesAndPromise;
    filesAndPromise.fileURLCount = 2;
    filesAndPromise.promiseCount = 1;
    filesAndPromise.imageTypes = {"public.png"};
    filesAndPromise.plainText = "ignored";
    DropInventory promiseOnly;
    promiseOnly.promiseCount = 1;
    DropInventory images;
    // The less preferred type stands first here and in the next image inventory, so simply taking
    // the first entry would fail.
    images.imageTypes = {"public.tiff", "public.png"};
    images.plainText = "caption";
    DropInventory jpegAndHeic;
    jpegAndHeic.imageTypes = {"public.heic", "public.jpeg"};
    // An explicit URL that is not a web link leaves the drop without a route. The text beside it
    // would have had one by itself, so falling through to it would be a change of behaviour.
    DropInventory ftpWithText;
    ftpWithText.explicitURLStrings = {"ftp://example.com/file"};
    ftpWithText.plainText = "some text";
    DropInventory explicitLink;
    explicitLink.explicitURLStrings = {"https://example.com/a"};
    explicitLink.plainText = "not considered";
    const std::string longest(DropRoute::maximumTextBytes, 'x');

    // Text in which each filled line is a web link becomes links, up to 16 of them; with 17 the
    // whole text is kept unchanged, final line feed included. Blank lines and surrounding spaces
    // are ignored when looking for links. Text one byte over the limit is refused entirely, not
    // shortened.
    const struct {
        const char* what;
        DropInventory inventory;
        std::optional<DropRoute> route;
    } cases[] = {
        {"empty", {}, std::nullopt},
        {"two files and a promise counting 1", filesAndPromise, DropRoute::files(3)},
        {"a promise alone", promiseOnly, DropRoute::promises(1)},
        {"tiff and png", images, DropRoute::image("public.png")},
        {"jpeg before heic whatever the order", jpegAndHeic, DropRoute::image("public.jpeg")},
        {"a non-http explicit URL beside text", ftpWithText, std::nullopt},
        {"an explicit link wins over text", explicitLink, DropRoute::links({"https://example.com/a"})},
        {"16 https lines", withText(httpsLines(16)), DropRoute::links(httpsURLs(16))},
        {"17 https lines", withText(httpsLines(17)), DropRoute::text(httpsLines(17))},
        {"a bare host name", withText("example.com"), DropRoute::text("example.com")},
        {"a link with a blank line and spaces", withText("\n  https://a.example/x  \r\n"),
         DropRoute::links({"https://a.example/x"})},
        {"empty text", withText(""), std::nullopt},
        {"262,144 bytes", withText(longest), DropRoute::text(longest)},
        {"262,145 bytes", withText(longest + "x"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DropRoute::from(c.inventory), c.route);
    }
}

// Ties the router's capacity to the channel's own check from both sides: that many bytes fit and
// one more does not. A change to either alone breaks the test.
TEST(DropRoute, InlineCapacityIsTheRuleTheControlChannelChecks) {
    EXPECT_EQ(DropRoute::inlineCapacity(), 4076);
    const auto message = [](size_t bytes) {
        // The first field takes the largest 64-bit value, so a message whose size grew with that
        // number would be measured at its longest.
        return ControlMessage(control::NotchDropPayload{~0ull, WireNotchDropKind::links, Bytes(bytes, 'a')});
    };
    const auto capacity = static_cast<size_t>(DropRoute::inlineCapacity());
    EXPECT_TRUE(ControlChannel::fits(message(capacity)));
    EXPECT_FALSE(ControlChannel::fits(message(capacity + 1)));

    // Links whose joined strings take exactly the capacity go inline, one byte more by bulk.
    const std::string first = "https://example.com/";
    // `first` has 20 characters, the line feed 1 and the second link's start 18. For a total of
    // 4076 the padding is 4037, and 20 + 1 + 18 + 4037 = 4076. A total below 39 would make the
    // unsigned subtraction wrap round.
    const auto linksOf = [&](size_t total) {
        // Two links and the line feed between them.
        const std::string secondOne = "https://e.example/" + std::string(total - first.size() - 1 - 18, 'p');
        return DropRoute::links({first, secondOne});
    };
    EXPECT_EQ(linksOf(capacity).inlineByteCount(), DropRoute::inlineCapacity());
    EXPECT_FALSE(linksOf(capacity).requiresBulk());
    EXPECT_TRUE(linksOf(capacity + 1).requiresBulk());
    // A single text has no separators to count, so its own length is compared with the capacity.
    // Text above it is still accepted, but travels by bulk.
    EXPECT_FALSE(DropRoute::text(std::string(capacity, 't')).requiresBulk());
    EXPECT_TRUE(DropRoute::text(std::string(capacity + 1, 't')).requiresBulk());
    // Files, promises and images always go by bulk, with nothing inline.
    for (const auto& route : {DropRoute::files(1), DropRoute::promises(2), DropRoute::image("public.png")}) {
        EXPECT_TRUE(route.requiresBulk()) << route.description();
        EXPECT_EQ(route.inlineByteCount(), 0) << route.description();
    }
    // One line feed stands between links and none after the last; the capacity sum above depends
    // on this.
    EXPECT_EQ(DropRoute::links({"https://a.example", "https://b.example"}).inlineText(),
              "https://a.example\nhttps://b.example");
}

// Files and promises share a label, since the user sees items either way. A count of 1 selects the
// singular title, a larger one the plural, and an image's exact type does not show.
TEST(DropRoute, ChooserLabels) {
    const struct {
        DropRoute route;
        DropChooserLabel label;
    } cases[] = {
        {DropRoute::files(1), {"File or folder", 1, "doc.on.doc"}},
        {DropRoute::promises(1), {"File or folder", 1, "doc.on.doc"}},
        {DropRoute::files(2), {"Items", 2, "doc.on.doc"}},
        {DropRoute::promises(5), {"Items", 5, "doc.on.doc"}},
        {DropRoute::image("public.tiff"), {"Image", 1, "photo"}},
        {DropRoute::links({"https://a.example"}), {"Link", 1, "link"}},
        {DropRoute::links({"https://a.example", "https://b.example"}), {"Links", 2, "link"}},
        {DropRoute::text("hello"), {"Text", 1, "text.alignleft"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.route.chooserLabel(), c.label) << c.route.description();
        // The title must equal its key, so the count is kept in its own field and is not part of
        // the title.
        EXPECT_EQ(c.route.chooserLabel().title().toStdString(), c.label.titleKey)
            << "untranslated in English";
    }
}

}  // namespace
}  // namespace ferrovel
