/*
 * Checks how a PasteboardContent gathers promised data from several items without blocking. Rig
 * sets up three items that each promise a file URL through a HeldProvider, which keeps the answer
 * callback until the test releases it. The test can therefore choose the order of replies, give
 * the request up halfway and count the final answers that ask records. A null handle from
 * requestData means that the answer was given during the call itself.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AppKit/Pasteboard.h"

using namespace ferrovel;
namespace T = platform::PasteboardType;

namespace {

platform::PasteboardBytes contentBytes(const std::string& text) {
    return platform::PasteboardBytes(text.begin(), text.end());
}

// A provider whose requests that do not block wait until the test answers them; a request given up
// is answered with what the provider is told it has meanwhile (usually nothing).
struct HeldProvider final : platform::PasteboardItemProvider {
    // Stands for one open request. It refers to the provider without owning it, so the provider
    // must live longer; in Rig, providers is declared before pending and so destroyed after it.
    struct Pending final : platform::PasteboardPendingData {
        HeldProvider& owner;
        explicit Pending(HeldProvider& provider) : owner(provider) {}
        void giveUp() override {
            ++owner.givenUp;
            // Answers inside the give-up call itself, so whoever gives up has to be ready for a
            // reply before giveUp returns.
            owner.answer(owner.hasOnGivingUp);
        }
    };
    // Failing here shows that the content must use the request that does not block when a provider
    // offers one.
    std::optional<platform::PasteboardBytes> dataForType(const std::string&, uint64_t) override {
        ADD_FAILURE() << "asked to block";
        return std::nullopt;
    }
    std::shared_ptr<platform::PasteboardPendingData> requestDataForType(const std::string& type,
                                                                        Answer answer) override {
        types.push_back(type);
        // Room for one open request only: a second one would replace the callback of the first.
        answer_ = std::move(answer);
        return std::make_shared<Pending>(*this);
    }
    // Answers the request once; later answers are dropped.
    void answer(std::optional<platform::PasteboardBytes> contentBytes) {
        // The local owns the callback while it runs, and an empty one is skipped.
        if (auto answer = std::move(answer_))
            answer(std::move(contentBytes));
        // Moving from a callback does not promise to leave it empty, so it is cleared by hand.
        // That is what makes a later answer do nothing.
        answer_ = nullptr;
    }

    std::vector<std::string> types;
    int givenUp = 0;
    std::optional<platform::PasteboardBytes> hasOnGivingUp;

private:
    Answer answer_;
};

// Three lazy files: every item promises its file URL.
struct Rig {
    std::vector<std::shared_ptr<HeldProvider>> providers;
    platform::PasteboardContent content;
    // One entry for each final answer. An entry without a value is an answer too: it says that
    // there was no data.
    std::vector<std::optional<std::string>> answers;
    std::shared_ptr<platform::PasteboardPendingData> pending;

    Rig() {
        for (int i = 0; i < 3; ++i) {
            auto provider = std::make_shared<HeldProvider>();
            // No stored values, two promised types and the provider that stands behind them.
            content.add({{}, {T::fileURL, "dev.torvek.ferrovel.lazyfile"}, provider});
            providers.push_back(std::move(provider));
        }
    }
    void ask(const std::string& type = T::fileURL) {
        // The callback captures this, so a Rig has to stay where it is while a request is open.
        pending = content.requestData(type, [this](std::optional<platform::PasteboardBytes> given) {
            answers.push_back(given ? std::optional(std::string(given->begin(), given->end()))
                                    : std::nullopt);
        });
    }
};

TEST(PasteboardContent, AFileListIsGatheredFromEveryItemAtOnceAndGivenInItemOrder) {
    Rig rig;
    rig.ask();
    ASSERT_TRUE(rig.pending);
    for (const auto& provider : rig.providers)
        EXPECT_EQ(provider->types, std::vector<std::string>{T::fileURL}) << "every item is asked at once";
    // The replies come as c, a, b. Two of the three are not enough, so nothing is given until b
    // arrives.
    rig.providers[2]->answer(contentBytes("file:///c"));
    rig.providers[0]->answer(contentBytes("file:///a\r\n"));
    EXPECT_TRUE(rig.answers.empty());
    rig.providers[1]->answer(contentBytes("file:///b"));
    // Each entry ends in exactly one line break: the one that a brought is not doubled, and b and
    // c have one added.
    EXPECT_EQ(rig.answers,
              (std::vector<std::optional<std::string>>{"file:///a\r\nfile:///b\r\nfile:///c\r\n"}));
    // Once the answer is out, giving up reaches neither the callback nor the providers.
    rig.pending->giveUp();
    EXPECT_EQ(rig.answers.size(), 1u);
    for (const auto& provider : rig.providers)
        EXPECT_EQ(provider->givenUp, 0);
}

TEST(PasteboardContent, AGatheringGivenUpAnswersWithWhatHadCome) {
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> before;  // per item: answered before the give-up
        std::optional<std::string> lastMoment;           // what the last item has on the give-up
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"nothing came", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
        {"one came", {std::nullopt, "file:///b", std::nullopt}, std::nullopt, "file:///b\r\n"},
        {"one came as it was given up",
         {"file:///a", std::nullopt, std::nullopt},
         "file:///c",
         "file:///a\r\nfile:///c\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.ask();
        for (size_t i = 0; i < 3; ++i)
            if (c.before[i])
                rig.providers[i]->answer(contentBytes(*c.before[i]));
        // In the third row c arrives only during the give-up and joins a, which came earlier; b
        // has nothing and leaves no gap in the list.
        rig.providers[2]->hasOnGivingUp =
            c.lastMoment ? std::optional(contentBytes(*c.lastMoment)) : std::nullopt;
        // The open providers reply within this call, so the content has to take those replies in
        // before it gives its own answer.
        rig.pending->giveUp();
        EXPECT_EQ(rig.answers, std::vector<std::optional<std::string>>{c.expected});
        // Only the providers still asked are given up.
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(rig.providers[i]->givenUp, c.before[i] ? 0 : 1) << i;
        rig.pending->giveUp();
        // By now this provider has replied or been given up in each row, so its callback is gone
        // and the late reply is dropped.
        rig.providers[1]->answer(contentBytes("file:///late"));
        EXPECT_EQ(rig.answers.size(), 1u);
    }
}

TEST(PasteboardContent, AValueOrATypeNobodyPromisesIsAnsweredAtOnce) {
    Rig rig;
    // A stored value needs no provider, even though the other items do have one.
    rig.content.setValue(T::plainText, contentBytes("text"));
    rig.ask(T::plainText);
    EXPECT_EQ(rig.pending, nullptr);
    // Neither stored nor promised by any item: the answer is "no data", and it too comes during
    // the call.
    rig.ask(T::html);
    EXPECT_EQ(rig.pending, nullptr);
    EXPECT_EQ(rig.answers, (std::vector<std::optional<std::string>>{"text", std::nullopt}));
    for (const auto& provider : rig.providers)
        EXPECT_TRUE(provider->types.empty());
}

// A provider that only blocks is asked without any wait.
TEST(PasteboardContent, AProviderThatOnlyBlocksIsAskedWithNoTimeToWait) {
    // Overrides the blocking read alone, so the request that does not block falls to the base
    // class.
    struct Blocking final : platform::PasteboardItemProvider {
        std::vector<uint64_t> bounds;
        std::optional<platform::PasteboardBytes> dataForType(const std::string&, uint64_t bound) override {
            bounds.push_back(bound);
            return contentBytes("file:///now");
        }
    };
    auto provider = std::make_shared<Blocking>();
    platform::PasteboardContent content;
    content.add({{}, {T::fileURL}, provider});
    std::optional<platform::PasteboardBytes> answer;
    EXPECT_EQ(content.requestData(T::fileURL, [&](auto given) { answer = std::move(given); }), nullptr);
    // The line break is added to a list of one as well.
    EXPECT_EQ(answer, contentBytes("file:///now\r\n"));
    EXPECT_EQ(provider->bounds, std::vector<uint64_t>{0});
}

}  // namespace
