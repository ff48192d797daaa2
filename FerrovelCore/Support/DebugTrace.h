#pragma once
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace ferrovel {

// An optional, process-wide trace channel for short diagnostic events (a category and a message).
// Off by default: nothing in the application switches it on, so every log call is one lock round
// trip and nothing else. A sink may be called from any thread, and may itself log or reconfigure.
struct DebugTrace {
    using Sink = std::function<void(const std::string& category, const std::string& message)>;

    // Sets both the switch and the sink (replacing any earlier sink; null for none).
    static void configure(bool enabled, Sink sink);
    // Flips the switch and keeps the sink.
    static void setEnabled(bool enabled);
    static bool isEnabled();
    // The switch and the sink as they are now (null for none), so that a caller that replaces them for a
    // while can put them back.
    static std::pair<bool, Sink> configuration();

    // Delivers (category, message) to the sink when the trace is on and a sink is set. Either
    // argument may be a callable returning text; it is evaluated only when delivered, category first,
    // on the caller's thread and with no lock held.
    template <typename Category, typename Message>
    static void log(Category&& category, Message&& message) {
        const std::shared_ptr<const Sink> sink = activeSink();
        if (!sink)
            return;
        std::string categoryText = resolve(std::forward<Category>(category));
        std::string messageText = resolve(std::forward<Message>(message));
        (*sink)(categoryText, messageText);
    }

private:
    // The sink when the trace is on and one is set, else null; read under the lock.
    static std::shared_ptr<const Sink> activeSink();

    template <typename Text>
    static std::string resolve(Text&& text) {
        if constexpr (std::is_invocable_v<Text&&>)
            return std::string(std::forward<Text>(text)());
        else
            return std::string(std::forward<Text>(text));
    }
};

}  // namespace ferrovel
