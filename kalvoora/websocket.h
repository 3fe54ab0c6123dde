// The WebSocket seam: one client connection that sends text and hands over whole incoming
// messages one by one. The Windows build speaks through WinHTTP's WebSocket calls
// (websocket_win.cpp); the native build has none and tests give the session a fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kalvoora/net.h"

namespace kalvoora::net {

// Close codes that end the message sequence normally; every other end is an error.
inline constexpr unsigned short WS_CLOSE_NORMAL = 1000;
inline constexpr unsigned short WS_CLOSE_GOING_AWAY = 1001;

// Failures travel as TransportError: a refused or unresolved connection, a certificate refused,
// the handshake not done in time (timeout) or answered without an upgrade (protocol), a send
// on a connection that is gone (write), an abnormal closure (read).
class WebSocket {
  public:
    virtual ~WebSocket() = default;
    // Sends one text frame. Throws TransportError.
    virtual void send_text(std::string_view text) = 0;
    // Blocks until the next whole message (fragments joined, no size limit) and returns it;
    // nullopt once the peer closed with a normal code. Throws TransportError on any other end.
    virtual std::optional<std::string> receive() = 0;
    // Sends our close frame (normal code) once and returns without waiting for the answer;
    // a receive blocked in another thread ends when the peer echoes it or the link drops.
    // Any thread, any number of times; never throws.
    virtual void shutdown() = 0;
};

// Opens a connection to a ws:// or wss:// URL with exactly these extra request headers; the
// opening handshake must finish within `handshake_timeout` seconds. Certificates are always
// checked. Throws TransportError.
using WebSocketConnect = std::function<std::shared_ptr<WebSocket>(
    const std::string& url, const Headers& headers, double handshake_timeout)>;

// The platform's client; in a build without one every connect fails with NO_WEBSOCKET.
std::shared_ptr<WebSocket> connect_websocket(const std::string& url, const Headers& headers,
                                             double handshake_timeout);
inline constexpr const char* NO_WEBSOCKET = "ban dung nay khong co WebSocket";

}  // namespace kalvoora::net
