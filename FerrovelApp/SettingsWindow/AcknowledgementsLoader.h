#pragma once
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ferrovel {

namespace platform {
class DispatchQueue;
}

// Reads the notices of the open-source software the program uses: a UTF-8 text among the program's
// resources. The read runs on a utility queue, so a long text never holds up the window that shows
// it, and its result is handed to the main queue.
class AcknowledgementsLoader {
public:
    // Where the program keeps its notices.
    static constexpr const char* resourcePath = ":/ferrovel/ThirdPartyNotices.txt";

    AcknowledgementsLoader(QString path, std::shared_ptr<platform::DispatchQueue> utilityQueue,
                           std::shared_ptr<platform::DispatchQueue> mainQueue);

    // The whole text at `path`, or none when there is no such file, it cannot be read or it is not
    // valid UTF-8.
    static std::optional<QString> read(const QString& path);

    // Reads on the utility queue; `done` gets the result on the main queue.
    void load(std::function<void(std::optional<QString>)> done) const;

private:
    QString path_;
    std::shared_ptr<platform::DispatchQueue> utilityQueue_;
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
};

}  // namespace ferrovel
