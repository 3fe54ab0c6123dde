// The native build sends nothing over the network: tests give the clients a fake transport.
#include "kalvoora/net.h"

namespace kalvoora::net {

std::shared_ptr<Transport> system_transport() { return nullptr; }

}  // namespace kalvoora::net
