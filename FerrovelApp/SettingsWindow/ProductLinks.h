#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace ferrovel {

// The product website's pages the About pane links to: the home page and the pages at "/privacy"
// and "/changelog" below one base address. The base is set when the program is built; a base that
// is empty or not an https address gives no pages, so nothing else is ever opened.
class ProductLinks {
public:
    explicit ProductLinks(std::string base) : base_(std::move(base)) {}
    // The base this program was built with (empty: the build named no website).
    static ProductLinks compiled();

    // Whether the base is an https address with a host: only then are there pages to open.
    static bool isSecureAddress(std::string_view address);

    bool available() const { return isSecureAddress(base_); }
    std::optional<std::string> home() const { return page(""); }
    std::optional<std::string> privacy() const { return page("/privacy"); }
    std::optional<std::string> changelog() const { return page("/changelog"); }

private:
    // The base without its trailing slashes, then the path: exactly one slash between the two.
    std::optional<std::string> page(std::string_view path) const;

    std::string base_;
};

}  // namespace ferrovel
