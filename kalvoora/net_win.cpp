// The HTTP seam over WinHTTP: the system's certificate store and host-name checks (never
// relaxed), the system's proxy settings, and a time-out in every phase.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <memory>

#include "kalvoora/base.h"
#include "kalvoora/net.h"
#include "kalvoora/net_win.h"

namespace kalvoora::net {

namespace {

using winhttp::Handle;

enum class Phase { connect, send, receive };

// WinHTTP's own numbers (winhttp.h names them ERROR_WINHTTP_*), and the socket time-out that
// Wine reports for the response-header wait.
FailureKind kind_of(DWORD code, Phase phase) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:
            return FailureKind::timeout;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return FailureKind::name_resolution;
        case ERROR_WINHTTP_CANNOT_CONNECT:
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
    DWORD code = GetLastError();
    throw TransportError(kind_of(code, phase), std::string(call) + " failed (" + std::to_string(code) + ")", code);
}

Headers parse_raw_headers(const std::wstring& raw) {
    Headers out;
    std::string text = base::narrow(raw);
    std::size_t pos = text.find("\r\n");  // skip the status line
    while (pos != std::string::npos && pos + 2 < text.size()) {
        std::size_t start = pos + 2;
        std::size_t end = text.find("\r\n", start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (auto colon = line.find(':'); colon != std::string::npos) {
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            out.emplace_back(line.substr(0, colon), line.substr(v));
        }
        pos = end;
    }
    return out;
}

class WinHttpTransport : public Transport {
public:
    WinHttpTransport() : session_(winhttp::open_session()) {}

    Response send(const Request& request) override {
        if (!session_) fail("WinHttpOpen", Phase::connect);
        Url url;
        try {
            url = parse_url(request.url);
        } catch (const std::invalid_argument& e) {
            throw TransportError(FailureKind::protocol, std::string("bad URL: ") + e.what());
        }
        if (url.scheme != "http" && url.scheme != "https")
            throw TransportError(FailureKind::protocol, "not an HTTP address");
        const auto started = std::chrono::steady_clock::now();
        const double seconds = request.timeout_seconds > 0 ? request.timeout_seconds : 0.001;
        const int ms = winhttp::timeout_ms(seconds);

        Handle connection(WinHttpConnect(session_.get(), base::widen(url.host).c_str(), INTERNET_PORT(url.port), 0));
        if (!connection) fail("WinHttpConnect", Phase::connect);
        DWORD flags = url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0;
        Handle req(WinHttpOpenRequest(connection.get(), base::widen(request.method).c_str(),
                                      base::widen(url.path).c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
        if (!req) fail("WinHttpOpenRequest", Phase::connect);

        if (const char* call = winhttp::limit_request(req.get(), ms)) fail(call, Phase::connect);

        std::wstring headers;
        for (const auto& [name, value] : request.headers) headers += base::widen(name + ": " + value + "\r\n");
        if (request.body.size() > 0xFFFFFFFFu) throw TransportError(FailureKind::write, "request body too large");
        if (!WinHttpSendRequest(req.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                headers.empty() ? 0 : DWORD(-1),
                                request.body.empty() ? WINHTTP_NO_REQUEST_DATA : (LPVOID)request.body.data(),
                                DWORD(request.body.size()), DWORD(request.body.size()), 0))
            fail("WinHttpSendRequest", Phase::send);
        if (!WinHttpReceiveResponse(req.get(), nullptr)) fail("WinHttpReceiveResponse", Phase::receive);

        Response response;
        DWORD status = 0, size = sizeof status;
        if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            fail("WinHttpQueryHeaders", Phase::receive);
        response.status = int(status);
        DWORD raw_size = 0;
        WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                            &raw_size, WINHTTP_NO_HEADER_INDEX);
        if (raw_size > 0) {
            std::wstring raw(raw_size / sizeof(wchar_t) + 1, L'\0');
            if (WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                    raw.data(), &raw_size, WINHTTP_NO_HEADER_INDEX)) {
                raw.resize(raw_size / sizeof(wchar_t));
                response.headers = parse_raw_headers(raw);
            }
        }

        // The body: bounded in size, and in total time, so that a slow trickle cannot keep a
        // request alive long after its time-out.
        for (;;) {
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(req.get(), &available)) fail("WinHttpQueryDataAvailable", Phase::receive);
            if (available == 0) break;
            if (response.body.size() + available > MAX_RESPONSE_BYTES)
                throw TransportError(FailureKind::protocol, "response body too large");
            std::size_t old = response.body.size();
            response.body.resize(old + available);
            DWORD read = 0;
            if (!WinHttpReadData(req.get(), response.body.data() + old, available, &read))
                fail("WinHttpReadData", Phase::receive);
            response.body.resize(old + read);
            if (read == 0) break;
            std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
            if (spent.count() > seconds * 2 + 1)
                throw TransportError(FailureKind::timeout, "response body took too long");
        }
        return response;
    }

private:
    Handle session_;
};

}  // namespace

std::shared_ptr<Transport> system_transport() {
    static const std::shared_ptr<Transport> transport = std::make_shared<WinHttpTransport>();
    return transport;
}

}  // namespace kalvoora::net
