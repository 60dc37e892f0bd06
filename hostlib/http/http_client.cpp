// The host's HTTP transport: OvHttpClient (one request, body read on demand)
// and MultipartFetch (parts of a multipart/x-mixed-replace stream), both over
// CurlTransfer.
#include <algorithm>
#include <climits>
#include <cstring>

#include "host/http.h"
#include "hostlib/http/curl_transfer.h"
#include "hostlib/http/multipart_parser.h"

// State of one OvHttpClient exchange: `sent` allows a single Start per object, and `answered`
// keeps header lookups closed until the final response headers have arrived.
struct OvHttpClient::Impl {
    CurlTransfer::Request request;
    CurlTransfer transfer;
    bool sent = false;
    bool answered = false;
};

OvHttpClient::OvHttpClient(const std::string& host, int port, const std::string& path,
                           const std::string& username, const std::string& password,
                           int timeoutSeconds)
    : impl_(std::make_unique<Impl>()) {
    impl_->request.host = host;
    impl_->request.port = port;
    impl_->request.path = path;
    impl_->request.username = username;
    impl_->request.password = password;
    impl_->request.timeoutSeconds = timeoutSeconds;
}

OvHttpClient::~OvHttpClient() = default;

int OvHttpClient::SendRequest(OV_HTTP_METHOD method) {
    // `sent` is set before Start runs, so a Start that fails also blocks any retry on this object;
    // a new request needs a new client.
    if (impl_->sent) return -1;
    impl_->sent = true;
    impl_->request.post = method == OV_HTTP_POST;
    return impl_->transfer.Start(impl_->request);
}

int OvHttpClient::CheckResponse(int& status) {
    // `status` is written only on success; a call before SendRequest, or a failed wait or passed
    // deadline, returns -1 and leaves it alone.
    if (!impl_->sent || impl_->transfer.WaitHeaders() != 0) return -1;
    impl_->answered = true;
    status = impl_->transfer.Status();
    return 0;
}

int OvHttpClient::GetHttpContent(HTTP_MAP_KEY key, std::string& value) {
    if (!impl_->answered) return -1;
    const std::string* found = nullptr;
    switch (key) {
    case HTTP_CONTENT_TYPE:
        found = impl_->transfer.Header("content-type");
        break;
    case HTTP_CONTENT_LENGTH:
        found = impl_->transfer.ContentLength();
        break;
    }
    // Any other key, or a header the response lacks, leaves `found` null and gives -1.
    if (found == nullptr) return -1;
    value = *found;
    return 0;
}

int OvHttpClient::ReadData(char* buffer, int length) {
    if (!impl_->sent || buffer == nullptr || length < 0) return -1;
    // Fill mode makes this return only when `length` bytes are stored, the body has ended, or an
    // error occurred. A negative result means a transport error or a passed deadline, and 0 means
    // the end of the body.
    return static_cast<int>(impl_->transfer.Read(buffer, static_cast<size_t>(length), true));
}

// `parser` stays null until Open succeeds, so its presence marks an opened stream. `failed`
// latches, and after it every call returns -1.
struct MultipartFetch::Impl {
    static constexpr size_t kChunk = 65536;

    CurlTransfer::Request request;
    CurlTransfer transfer;
    std::unique_ptr<MultipartParser> parser;
    bool failed = false;
    MultipartPart part;     // the current part
    size_t partRead = 0;    // bytes of it handed out by FetchContent

    bool Open() {
        if (transfer.Start(request) != 0 || transfer.WaitHeaders() != 0 || transfer.Status() != 200)
            return false;
        const std::string* type = transfer.Header("content-type");
        // With no content-type or no boundary parameter, the parser gets an empty boundary and
        // takes it from the first "--" line it sees.
        parser = std::make_unique<MultipartParser>(type ? MultipartBoundary(*type) : std::string());
        return true;
    }

    // Asks the parser first and reads only when it needs more. Read in non-fill mode returns as
    // soon as any bytes come, so a part is handed out without waiting for a full 64 KiB chunk.
    bool NextPart() {
        std::string chunk(kChunk, '\0');
        for (;;) {
            switch (parser->Next(part)) {
            case MultipartParser::Result::kPart:
                partRead = 0;
                return true;
            case MultipartParser::Result::kEnd:
            case MultipartParser::Result::kError:
                return false;
            case MultipartParser::Result::kNeedMore:
                break;
            }
            long n = transfer.Read(&chunk[0], chunk.size(), false);
            if (n < 0) return false;
            if (n == 0) {
                // Read returned 0 at the end of the body, so the parser's next answer is kEnd
                // between parts or kError inside one.
                parser->End();
            } else {
                parser->Feed(chunk.data(), static_cast<size_t>(n));
            }
        }
    }
};

MultipartFetch::MultipartFetch(const char* host, int port, const char* path, const char* username,
                               const char* password, int timeoutSeconds)
    : impl_(std::make_unique<Impl>()) {
    impl_->request.host = host ? host : "";
    impl_->request.port = port;
    impl_->request.path = path ? path : "";
    impl_->request.username = username ? username : "";
    impl_->request.password = password ? password : "";
    impl_->request.timeoutSeconds = timeoutSeconds;
}

MultipartFetch::~MultipartFetch() = default;

int MultipartFetch::NextPartInfo(unsigned int& length, char* info, unsigned int infoSize) {
    Impl& m = *impl_;
    if (m.failed) return -1;
    // The first part's time runs from the connect (Open), each later part's
    // from this call: a stream may run as long as its parts come in time.
    if (m.parser) {
        m.transfer.RestartDeadline();
    } else if (!m.Open()) {
        m.failed = true;
        return -1;
    }
    if (!m.NextPart() || m.part.content.size() > UINT_MAX) {
        m.failed = true;
        return -1;
    }
    length = static_cast<unsigned int>(m.part.content.size());
    // Headers are cut to infoSize - 1 bytes and NUL-terminated. For example, infoSize 16 with 40
    // header bytes copies 15.
    if (info != nullptr && infoSize > 0) {
        size_t n = std::min<size_t>(infoSize - 1, m.part.headers.size());
        memcpy(info, m.part.headers.data(), n);
        info[n] = '\0';
    }
    return 0;
}

int MultipartFetch::FetchContent(unsigned char* buffer, unsigned int length) {
    Impl& m = *impl_;
    // The part may be taken in several calls, each needing `length` no larger than what remains of
    // it. A length of 0 is accepted even with a null buffer.
    if (m.failed || !m.parser || length > m.part.content.size() - m.partRead) return -1;
    if (length > 0) {
        if (buffer == nullptr) return -1;
        memcpy(buffer, m.part.content.data() + m.partRead, length);
    }
    m.partRead += length;
    // For example, a 1000-byte part taken as 600 then 400 reaches 1000 here. Its memory is then
    // freed before the next part, and any further non-empty fetch fails.
    if (m.partRead == m.part.content.size()) {  // all handed out: let it go
        m.part.content.clear();
        m.part.content.shrink_to_fit();
        m.partRead = 0;
    }
    return 0;
}
