// The native build opens no connections: tests give the streaming session a fake client.
#include "kalvoora/websocket.h"

namespace kalvoora::net {

std::shared_ptr<WebSocket> connect_websocket(const std::string&, const Headers&, double) {
    throw TransportError(FailureKind::connect, NO_WEBSOCKET);
}

}  // namespace kalvoora::net
