#include "socket_connector.h"

#include <new>

#include "http/ascii.h"
#include "platform/memory.h"
#include "platform/socket.h"

namespace bgfetch {
namespace {

class SocketConnector final : public http::Connector, public platform::NoThrowNew {
public:
    std::unique_ptr<platform::Transport> MakeTransport(const http::ConnectionKey& key) override
    {
        if (!http::ascii::EqualsIgnoreCase(key.scheme, "http") || !key.proxy.empty()) {
            return nullptr;
        }
        return platform::CreateSocketTransport();
    }
};

}  // namespace

std::unique_ptr<http::Connector> MakeSocketConnector()
{
    platform::StartNetwork();
    return std::unique_ptr<http::Connector>(new (std::nothrow) SocketConnector());
}

}  // namespace bgfetch
