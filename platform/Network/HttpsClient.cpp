/*
 * Sends HTTPS POSTs through libcurl and reduces each outcome to an HTTP status or a kind of
 * failure, with a scripted client beside it that replays prepared results. The live client checks
 * the URL and headers, builds a header list and a handle for this one request, and blocks the
 * calling thread until the transfer ends. The write callback breaks the transfer off at the first
 * body byte, so a transfer libcurl reports as failed may still be an answer; a flag tells the two
 * apart. The scripted client keeps its results and recorded requests under one mutex.
 */
#include "platform/Network/HttpsClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

namespace ferrovel::platform {
namespace {

bool isHttpsURL(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size())
        return false;
    return std::equal(scheme.begin(), scheme.end(), url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// A header line would let a value start a header or a request of its own.
bool isSafeHeaderText(std::string_view text) {
    // NUL is refused too, since the line goes to libcurl as a C string and would be cut off there.
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Lives on the stack of post() for one request: refuseBody sets the flag through libcurl's user
// pointer, and post() reads it once the transfer has ended.
struct Transfer {
    bool answerBodyStarted = false;
};

// The answer's body is not wanted: the first byte of it ends the transfer, by when the status is known.
size_t refuseBody(char*, size_t size, size_t count, void* userData) {
    // libcurl takes a return short of the byte count as a failed write. For an empty chunk 0 is
    // the full count, so the transfer goes on; for 5 bytes it ends with CURLE_WRITE_ERROR.
    if (size * count == 0)
        return 0;
    static_cast<Transfer*>(userData)->answerBodyStarted = true;
    return 0;
}

// Sorts libcurl's codes into the failures a caller can act on. post() asks only after it has ruled
// out CURLE_OK and the write error that refuseBody provoked.
HttpsResult::Failure failureFor(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpsResult::Failure::refused;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return HttpsResult::Failure::unreachable;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpsResult::Failure::timedOut;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        // An authority file that cannot be loaded lands here as well, so untrusted may point at
        // options.caFile rather than at the peer.
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return HttpsResult::Failure::untrusted;
        // Takes in a write error without a started body, and running out of memory.
        default:
            return HttpsResult::Failure::other;
    }
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

LiveHttpsClient::LiveHttpsClient() {
    // The library's one-time set-up, before any handle exists and before threads share it.
    static std::once_flag once;
    // The flag is shared by all instances, and a second constructor running at the same time waits
    // here until the set-up is done.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpsResult LiveHttpsClient::post(const std::string& url, const HttpsHeaders& headers,
                                  const std::string& body, const HttpsPostOptions& options) {
    if (!isHttpsURL(url))
        return HttpsResult::failed(HttpsResult::Failure::refused, "only https URLs are requested");
    std::unique_ptr<curl_slist, ListDeleter> headerList;
    const auto addHeader = [&](const std::string& line) {
        // libcurl copies the text, so a temporary line will do. On failure it returns null and
        // leaves the old list intact, still owned by headerList.
        curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
        if (!next)
            return false;
        (void)headerList.release();
        // Appending to a non-empty list returns the same head, so the old pointer had to be
        // released first: reset() would otherwise free the very list it is given.
        headerList.reset(next);
        return true;
    };
    for (const auto& [name, value] : headers) {
        // A colon in the name would move the point where the name ends: "A:B" with value "c" would
        // be read as header "A" with value "B: c".
        if (name.empty() || name.find(':') != std::string::npos || !isSafeHeaderText(name) ||
            !isSafeHeaderText(value))
            return HttpsResult::failed(HttpsResult::Failure::refused, "a header cannot be sent as given");
        if (!addHeader(name + ": " + value))
            return HttpsResult::failed(HttpsResult::Failure::other, "out of memory");
    }
    // No "Expect: 100-continue" wait before the body: the service answers the whole request.
    if (!addHeader("Expect:"))
        return HttpsResult::failed(HttpsResult::Failure::other, "out of memory");

    // Declared after headerList and so destroyed before it: the handle keeps a pointer to the
    // list, not a copy.
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle)
        return HttpsResult::failed(HttpsResult::Failure::other, "the HTTP library could not start a request");
    CURL* h = handle.get();
    Transfer transfer;
    char errorText[CURL_ERROR_SIZE] = {};
    // To libcurl a timeout of 0 means no limit, so 0 or a negative value becomes 1 ms.
    const long timeoutMs = std::max<long>(1, static_cast<long>(options.timeout.count()));
    // The chain stops at the first setting refused, and then nothing is sent. The body is not
    // copied, so it must stay unchanged until the transfer returns; its size is given outright, so
    // it may contain NUL bytes.
    bool set = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               // An empty proxy is no proxy, whatever the environment says.
               curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size())) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get()) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &refuseBody) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    if (set && options.caFile) {
        // Only the given authorities: no folder of system certificates beside them.
        const std::string caFile = options.caFile->string();
        // libcurl copies the path, so the local string may end with this block.
        set = curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    if (!set)
        return HttpsResult::failed(HttpsResult::Failure::other, "the HTTP library refused a setting");

    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A 200 with a body arrives as CURLE_WRITE_ERROR with the flag set, a 204 as CURLE_OK; both
    // count as answered. A timeout after the status line but before any body remains a timeout,
    // although status is above 0.
    if ((code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.answerBodyStarted)) && status > 0)
        return HttpsResult::answered(static_cast<int>(status));
    if (code == CURLE_OK)
        return HttpsResult::failed(HttpsResult::Failure::other, "no HTTP answer");
    // The error buffer stays empty when libcurl had no details to add; the general text for the
    // code then serves.
    return HttpsResult::failed(failureFor(code), errorText[0] ? errorText : curl_easy_strerror(code));
}

void ScriptedHttpsClient::script(HttpsResult result) {
    std::lock_guard guard(mutex_);
    results_.push_back(std::move(result));
}

// Hands out a copy made under the lock, so the caller can go through it while other threads keep
// posting.
std::vector<ScriptedHttpsClient::Request> ScriptedHttpsClient::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

HttpsResult ScriptedHttpsClient::post(const std::string& url, const HttpsHeaders& headers,
                                      const std::string& body, const HttpsPostOptions& options) {
    std::lock_guard guard(mutex_);
    // Recorded before the results are looked at, so a request that finds nothing scripted is
    // listed too. No checks are made here: an http URL is recorded and answered like any other.
    requests_.push_back({url, headers, body, options});
    if (results_.empty())
        return HttpsResult::failed(HttpsResult::Failure::unreachable, "nothing scripted");
    // Oldest first: with 200 and 503 scripted, the first post gets 200, the second 503, the third
    // unreachable.
    HttpsResult next = std::move(results_.front());
    results_.pop_front();
    return next;
}

}  // namespace ferrovel::platform
