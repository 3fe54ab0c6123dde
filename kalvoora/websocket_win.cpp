// The WebSocket seam over WinHTTP: an HTTP request upgraded to a WebSocket, the system's proxy
// settings and certificate checks (never relaxed), and a time limit on the opening handshake.
//
// A WinHttpWebSocketReceive blocked in one thread is not woken by closing the handle from
// another, only by our close frame being answered; so the handles are closed only when the last
// owner lets go, which is after every call on them has returned.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "kalvoora/base.h"
#include "kalvoora/net_win.h"
#include "kalvoora/websocket.h"

namespace kalvoora::net {

namespace {

// WinHTTP error numbers by the kind of failure they stand for; anything else is the kind of
// the step that failed. Windows reports a refused certificate as 12175, Wine as 12157.
struct CodeKind {
    DWORD code;
    FailureKind kind;
};
constexpr CodeKind CODE_KINDS[] = {
    {ERROR_WINHTTP_TIMEOUT, FailureKind::timeout},
    {WSAETIMEDOUT, FailureKind::timeout},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, FailureKind::name_resolution},
    {ERROR_WINHTTP_CANNOT_CONNECT, FailureKind::connect},
    {ERROR_WINHTTP_SECURE_FAILURE, FailureKind::tls},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, FailureKind::tls},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, FailureKind::tls},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, FailureKind::tls},
    {ERROR_WINHTTP_SECURE_INVALID_CA, FailureKind::tls},
    {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, FailureKind::tls},
    {ERROR_WINHTTP_SECURE_INVALID_CERT, FailureKind::tls},
    {ERROR_WINHTTP_SECURE_CERT_REVOKED, FailureKind::tls},
    {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, FailureKind::tls},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, FailureKind::protocol},
    {ERROR_WINHTTP_INVALID_URL, FailureKind::protocol},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, FailureKind::protocol},
};

[[noreturn]] void fail_with(const char* call, DWORD code, FailureKind step) {
    FailureKind kind = step;
    for (const auto& c : CODE_KINDS)
        if (c.code == code) kind = c.kind;
    throw TransportError(kind, std::string(call) + " failed (" + std::to_string(code) + ")", code);
}

[[noreturn]] void fail(const char* call, FailureKind step) {
    fail_with(call, GetLastError(), step);
}

using winhttp::Handle;

class WinHttpWebSocket : public WebSocket {
  public:
    WinHttpWebSocket(Handle session, Handle connection, Handle socket)
        : session_(std::move(session)),
          connection_(std::move(connection)),
          socket_(std::move(socket)) {}

    ~WinHttpWebSocket() override {
        // The socket first: its handle belongs to the connection's.
        socket_.reset();
        connection_.reset();
        session_.reset();
    }

    void send_text(std::string_view text) override {
        std::lock_guard<std::mutex> g(send_lock_);
        if (shut_down_) throw TransportError(FailureKind::write, "send after our close");
        if (text.size() > 0xFFFFFFFFu)
            throw TransportError(FailureKind::write, "message too large");
        DWORD code =
            WinHttpWebSocketSend(socket_.get(), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                 const_cast<char*>(text.data()), DWORD(text.size()));
        if (code != NO_ERROR) fail_with("WinHttpWebSocketSend", code, FailureKind::write);
    }

    std::optional<std::string> receive() override {
        std::string message;
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            DWORD read = 0;
            WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
            DWORD code = WinHttpWebSocketReceive(socket_.get(), buffer.data(), DWORD(buffer.size()),
                                                 &read, &type);
            if (code != NO_ERROR) fail_with("WinHttpWebSocketReceive", code, FailureKind::read);
            switch (type) {
                case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
                case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
                    message.append(buffer.data(), read);
                    // A long message arrives in pieces that fill the buffer: take bigger bites.
                    if (read == buffer.size() && buffer.size() < 16u * 1024 * 1024)
                        buffer.resize(buffer.size() * 2);
                    continue;
                case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
                case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
                    message.append(buffer.data(), read);
                    return message;
                case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE:
                    return closed();
                default:
                    continue;
            }
        }
    }

    void shutdown() override {
        std::lock_guard<std::mutex> g(send_lock_);
        if (shut_down_) return;
        shut_down_ = true;
        // Fails when the link is already gone, which is the end we want anyway.
        WinHttpWebSocketShutdown(socket_.get(), WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr,
                                 0);
    }

  private:
    // The peer's close frame: a normal code ends the sequence, any other is an error.
    std::optional<std::string> closed() {
        USHORT status = 0;
        char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH + 1] = {};
        DWORD length = 0;
        if (WinHttpWebSocketQueryCloseStatus(socket_.get(), &status, reason, sizeof reason - 1,
                                             &length) != NO_ERROR)
            status = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
        if (status == WS_CLOSE_NORMAL || status == WS_CLOSE_GOING_AWAY) return std::nullopt;
        std::string text = "closed with " + std::to_string(status);
        if (length > 0)
            text += " (" +
                    base::sanitize_utf8(
                        std::string_view(reason, std::min<DWORD>(length, sizeof reason - 1))) +
                    ")";
        throw TransportError(FailureKind::read, text, status);
    }

    Handle session_;
    Handle connection_;
    Handle socket_;
    std::mutex send_lock_;
    bool shut_down_ = false;
};

}  // namespace

std::shared_ptr<WebSocket> connect_websocket(const std::string& url_text, const Headers& headers,
                                             double handshake_timeout) {
    Url url;
    try {
        url = parse_url(url_text);
    } catch (const std::invalid_argument& e) {
        throw TransportError(FailureKind::protocol, std::string("bad URL: ") + e.what());
    }
    if (url.scheme != "ws" && url.scheme != "wss")
        throw TransportError(FailureKind::protocol, "not a WebSocket address");
    const int ms = winhttp::timeout_ms(handshake_timeout);

    Handle session = winhttp::open_session();
    if (!session) fail("WinHttpOpen", FailureKind::connect);
    Handle connection(
        WinHttpConnect(session.get(), base::widen(url.host).c_str(), INTERNET_PORT(url.port), 0));
    if (!connection) fail("WinHttpConnect", FailureKind::connect);
    Handle request(WinHttpOpenRequest(connection.get(), L"GET", base::widen(url.path).c_str(),
                                      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      url.scheme == "wss" ? WINHTTP_FLAG_SECURE : 0));
    if (!request) fail("WinHttpOpenRequest", FailureKind::connect);

    // The handshake's every step gets the limit.
    if (const char* call = winhttp::limit_request(request.get(), ms))
        fail(call, FailureKind::connect);
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
        fail("WinHttpSetOption", FailureKind::protocol);

    std::wstring extra;
    for (const auto& [name, value] : headers) extra += base::widen(name + ": " + value + "\r\n");
    if (!WinHttpSendRequest(request.get(),
                            extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(),
                            extra.empty() ? 0 : DWORD(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        fail("WinHttpSendRequest", FailureKind::connect);
    if (!WinHttpReceiveResponse(request.get(), nullptr))
        fail("WinHttpReceiveResponse", FailureKind::read);
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        fail("WinHttpQueryHeaders", FailureKind::protocol);
    if (status != 101)
        throw TransportError(FailureKind::protocol,
                             "HTTP " + std::to_string(status) + " instead of a WebSocket upgrade",
                             status);
    Handle socket(WinHttpWebSocketCompleteUpgrade(request.get(), 0));
    if (!socket) fail("WinHttpWebSocketCompleteUpgrade", FailureKind::protocol);
    // The handshake's limit must not end a connection on which the service is just quiet
    // while the user speaks.
    // Wine's WebSocket handles take no time-outs at all (ERROR_WINHTTP_INCORRECT_HANDLE_TYPE):
    // then there is no handshake limit left on them to lift either.
    if (!WinHttpSetTimeouts(socket.get(), ms, ms, ms, 0) &&
        GetLastError() != ERROR_WINHTTP_INCORRECT_HANDLE_TYPE)
        fail("WinHttpSetTimeouts", FailureKind::connect);
    request.reset();
    return std::make_shared<WinHttpWebSocket>(std::move(session), std::move(connection),
                                              std::move(socket));
}

}  // namespace kalvoora::net
