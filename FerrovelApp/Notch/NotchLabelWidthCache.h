#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ferrovel {

// Widths of one-line labels in the system font, remembered per (text, size) and measured once. The
// panel owns one; it is emptied whole when it holds `capacity` entries. Callable from any thread.
class NotchLabelWidthCache {
public:
    // The unrounded width of a UTF-8 text set on one line at `size` points.
    using Measure = std::function<double(const std::string& label, double size)>;

    static constexpr size_t capacity = 128;

    explicit NotchLabelWidthCache(Measure measure);

    // Measures in the system font the views draw with (the application font, as Type gives it). Make it
    // on the GUI thread: it reads the application font and the screen's resolution once, then measures
    // from any thread.
    static Measure systemFontMeasure();

    // The label's width at `size` points, rounded up to a whole point. 0 and -0 are one size.
    double width(const std::string& label, double size);

    // How many widths it holds.
    size_t count() const;

private:
    struct Key {
        std::string label;
        double size = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept;
    };

    Measure measure_;
    mutable std::mutex lock_;
    std::unordered_map<Key, double, KeyHash> widths_;
};

}  // namespace ferrovel
