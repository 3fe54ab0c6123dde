// The HTTP seam over WinHTTP: the system's certificate store and host-name checks (never
// relaxed), the system's proxy settings, and a time-out in every phase.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "kalvoora/base.h"
#include "kalvoora/net.h"
#include "kalvoora/net_win.h"

namespace kalvoora::net {

namespace {

using winhttp::Handle;

// Where in a request a call failed; it matters only for error numbers that do not name their own
// cause.
enum class Phase { connect, send, receive };

// WinHTTP's own numbers (winhttp.h names them ERROR_WINHTTP_*), and the socket time-out that
// Wine reports for the response-header wait.
FailureKind kind_of(DWORD code, Phase phase) {
    // The number decides first and the phase only fills in. A time-out during the upload is
    // therefore `timeout` and not `write`, while a dropped connection
    // (ERROR_WINHTTP_CONNECTION_ERROR, not listed here) is `write` in the send phase and `read` in
    // the receive phase.
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:
            return FailureKind::timeout;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return FailureKind::name_resolution;
        case ERROR_WINHTTP_CANNOT_CONNECT:
        // Trouble in finding the proxy counts as `connect`, since no request has reached the
        // server.
        case ERROR_WINHTTP_AUTODETECTION_FAILED:
        case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
        case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
        case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
            return FailureKind::connect;
        // Windows reports a refused certificate as 12175, Wine as 12157.
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return FailureKind::tls;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_HEADER_NOT_FOUND:
        case ERROR_WINHTTP_REDIRECT_FAILED:
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return FailureKind::protocol;
        default:
            break;
    }
    switch (phase) {
        case Phase::connect: return FailureKind::connect;
        case Phase::send: return FailureKind::write;
        case Phase::receive: return FailureKind::read;
    }
    return FailureKind::protocol;
}

[[noreturn]] void fail(const char* call, Phase phase) {
    // Read before anything else, because building the message may make system calls that overwrite
    // it. A time-out in WinHttpReadData gives "WinHttpReadData failed (12002)" with the kind
    // `timeout`.
    DWORD code = GetLastError();
    throw TransportError(kind_of(code, phase), std::string(call) + " failed (" + std::to_string(code) + ")", code);
}

// Each round starts at the line end before a header. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" the
// first is at 15, so the line runs from 17 to 21 and gives "A" and "b"; the empty line after it
// has no colon and is dropped. Repeated names stay separate entries in the order received.
Headers parse_raw_headers(const std::wstring& raw) {
    Headers out;
    std::string text = base::narrow(raw);
    std::size_t pos = text.find("\r\n");  // skip the status line
    while (pos != std::string::npos && pos + 2 < text.size()) {
        std::size_t start = pos + 2;
        std::size_t end = text.find("\r\n", start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Splits at the first colon only, so a value such as an address keeps its own.
        if (auto colon = line.find(':'); colon != std::string::npos) {
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            out.emplace_back(line.substr(0, colon), line.substr(v));
        }
        pos = end;
    }
    return out;
}

// The headers and the body, each step of the upload bounded by the send time-out set before.
void upload(HINTERNET req, const Request& request) {
    std::wstring headers;
    for (const auto& [name, value] : request.headers) headers += base::widen(name + ": " + value + "\r\n");
    // WinHTTP takes the total length as a DWORD; a larger size would be cut by the cast below and
    // announce the wrong length.
    if (request.body.size() > 0xFFFFFFFFu) throw TransportError(FailureKind::write, "request body too large");
    // Sends the headers and announces the body's length but passes no body yet; the loop below
    // supplies it. A header length of -1 lets WinHTTP measure the null-terminated text itself.
    if (!WinHttpSendRequest(req, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : DWORD(-1), WINHTTP_NO_REQUEST_DATA, 0,
                            DWORD(request.body.size()), 0))
        fail("WinHttpSendRequest", Phase::send);
    // Going piece by piece gives each write its own time-out, so a slow upload that still moves is
    // not stopped. An empty body skips the loop.
    for (std::size_t at = 0; at < request.body.size();) {
        DWORD piece = DWORD(std::min(winhttp::UPLOAD_PIECE, request.body.size() - at));
        DWORD written = 0;
        if (!WinHttpWriteData(req, request.body.data() + at, piece, &written)) fail("WinHttpWriteData", Phase::send);
        // Without this, a write that succeeds with no bytes taken would repeat forever.
        if (written == 0) throw TransportError(FailureKind::write, "WinHttpWriteData wrote nothing");
        // Advances by what was taken, which may be less than the piece offered.
        at += written;
    }
}

// Limits the next wait to what is left of the deadline; a deadline already passed is a time-out.
void wait_until(HINTERNET req, std::chrono::steady_clock::time_point deadline) {
    const int left = winhttp::ms_until(deadline);
    // Zero must not be passed on as a limit, because WinHTTP reads a time-out of 0 as no limit at
    // all.
    if (left == 0) throw TransportError(FailureKind::timeout, "no complete answer within the time-out");
    // limit_wait gives the name of the call that failed, or null when the limit is set.
    if (const char* call = winhttp::limit_wait(req, left)) fail(call, Phase::receive);
}

// Needs WinHttpReceiveResponse to have succeeded on `req`. A missing status is an error, but
// unreadable headers only leave the list empty.
Response read_head(HINTERNET req) {
    Response response;
    // `size` goes in as the room in `status`; the number flag below makes WinHTTP write a DWORD
    // there instead of text.
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
        fail("WinHttpQueryHeaders", Phase::receive);
    response.status = int(status);
    DWORD raw_size = 0;
    // With no buffer this call is expected to fail; it is made only for the size in bytes that it
    // leaves in `raw_size`, so its result is not checked.
    WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &raw_size,
                        WINHTTP_NO_HEADER_INDEX);
    if (raw_size > 0) {
        std::wstring raw(raw_size / sizeof(wchar_t) + 1, L'\0');
        if (WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                &raw_size, WINHTTP_NO_HEADER_INDEX)) {
            // On success `raw_size` is the length in bytes without the terminator, so this drops
            // the spare characters.
            raw.resize(raw_size / sizeof(wchar_t));
            response.headers = parse_raw_headers(raw);
        }
    }
    return response;
}

// The body, bounded in size and by the deadline: a trickle or an answer that never ends fails
// when the deadline comes, and an answer shorter than its announced length is cut off.
void read_body(HINTERNET req, std::chrono::steady_clock::time_point deadline, Response& response) {
    for (;;) {
        // Renewed on every round, since the time left shrinks. A fixed limit per wait would let a
        // server that sends a byte now and then hold the caller without end.
        wait_until(req, deadline);
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(req, &available)) fail("WinHttpQueryDataAvailable", Phase::receive);
        if (available == 0) break;
        // Checked before the buffer grows, so the body never takes more than the limit. A body of
        // exactly MAX_RESPONSE_BYTES still passes.
        if (response.body.size() + available > MAX_RESPONSE_BYTES)
            throw TransportError(FailureKind::protocol, "response body too large");
        std::size_t old = response.body.size();
        response.body.resize(old + available);
        DWORD read = 0;
        if (!WinHttpReadData(req, response.body.data() + old, available, &read)) fail("WinHttpReadData", Phase::receive);
        // The buffer was grown by what was announced as available; this trims it to what was
        // really read, so no zero bytes stay at the end.
        response.body.resize(old + read);
        if (read == 0) break;
    }
    // The loop ends the same way for a finished body and for one that stopped early, so the
    // announced length is what tells them apart. An answer without the header, such as a chunked
    // one, is not checked.
    if (auto length = response.header("Content-Length")) {
        char* end = nullptr;
        unsigned long long announced = std::strtoull(length->c_str(), &end, 10);
        // When strtoull finds no digits, `end` stays at the start and the header is ignored.
        if (end != length->c_str() && announced != response.body.size())
            throw TransportError(FailureKind::read, "answer cut off after " + std::to_string(response.body.size()) +
                                                        " of " + std::to_string(announced) + " bytes");
    }
}

// Keeps one session for all requests, while each send opens its own connection and request
// handles. Nothing about a single request is stored in the object.
class WinHttpTransport : public Transport {
public:
    WinHttpTransport() : session_(winhttp::open_session()) {}

    Response send(const Request& request) override {
        // The constructor keeps an empty handle instead of throwing, so a session that could not
        // be opened shows up here, as a TransportError on each send.
        if (!session_) fail("WinHttpOpen", Phase::connect);
        Url url;
        try {
            url = parse_url(request.url);
        } catch (const std::invalid_argument& e) {
            // Turned into a TransportError so that callers have one failure type to catch for a
            // request that could not be made.
            throw TransportError(FailureKind::protocol, std::string("bad URL: ") + e.what());
        }
        if (url.scheme != "http" && url.scheme != "https")
            throw TransportError(FailureKind::protocol, "not an HTTP address");
        // Zero, negative and NaN all fail the comparison and become one millisecond, so none of
        // them can turn into an endless wait.
        const double seconds = request.timeout_seconds > 0 ? request.timeout_seconds : 0.001;
        const int ms = winhttp::timeout_ms(seconds);

        // Declared before `req`, so it is destroyed after it: the request handle goes before the
        // connection it belongs to.
        Handle connection(WinHttpConnect(session_.get(), base::widen(url.host).c_str(), INTERNET_PORT(url.port), 0));
        if (!connection) fail("WinHttpConnect", Phase::connect);
        // The flag alone turns TLS on; port 443 without it would still be spoken to in clear text.
        DWORD flags = url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0;
        Handle req(WinHttpOpenRequest(connection.get(), base::widen(request.method).c_str(),
                                      base::widen(url.path).c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
        if (!req) fail("WinHttpOpenRequest", Phase::connect);

        // Must come before the upload, which relies on the send time-out set here.
        if (const char* call = winhttp::limit_request(req.get(), ms)) fail(call, Phase::connect);

        upload(req.get(), request);
        // Taken only after the upload has returned: with a time-out of 30 seconds, an upload of 90
        // still leaves the full 30 for the answer. The steady clock keeps a change of the system
        // time from moving the deadline.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds));
        wait_until(req.get(), deadline);
        if (!WinHttpReceiveResponse(req.get(), nullptr)) fail("WinHttpReceiveResponse", Phase::receive);

        // The head comes first because read_body compares the body with its Content-Length.
        Response response = read_head(req.get());
        read_body(req.get(), deadline, response);
        return response;
    }

private:
    Handle session_;
};

}  // namespace

std::shared_ptr<Transport> system_transport() {
    // Created on the first call, which C++ makes thread-safe for a local static. Later calls hand
    // out the same transport and so the same session.
    static const std::shared_ptr<Transport> transport = std::make_shared<WinHttpTransport>();
    return transport;
}

}  // namespace kalvoora::net
