/*
 * Decides which transport a connection gets and where proxy settings come from.
 * MakeSocketConnector starts the network, then hands out a connector; the client asks it for a
 * transport per connection key and, for https through a proxy, later passes that transport back to
 * be wrapped in TLS. The proxy settings object lives inside the connector and keeps no state of
 * its own.
 */
#include "socket_connector.h"

#include <new>
#include <utility>

#include "http/ascii.h"
#include "platform/memory.h"
#include "platform/proxy_settings.h"
#include "platform/socket.h"
#include "platform/tls.h"

namespace bgfetch {
namespace {

// The settings of the process and its user, read afresh on every call.
class SystemProxySettings final : public http::ProxySettings {
public:
    http::SettingState Variable(const char* name, http::ProxySettingText* value) const override
    {
        // One byte more than the longest setting, for the terminating NUL.
        char text[http::kMaxProxySetting + 1];
        const platform::SettingRead read =
            platform::ReadEnvironmentVariable(name, text, sizeof text);
        value->Clear();
        if (read == platform::SettingRead::Set && value->Assign(text)) {
            return http::SettingState::Set;
        }
        // Also reached when the variable was read but Assign refused it, so a value that does not
        // fit is reported as TooLong, not as Unset.
        return read == platform::SettingRead::Unset ? http::SettingState::Unset
                                                    : http::SettingState::TooLong;
    }
    bool NamesIgnoreCase() const override { return platform::EnvironmentNamesIgnoreCase(); }
    bool System(http::SystemProxySettings* out) const override
    {
        char server[http::kMaxProxySetting + 1];
        char bypass[http::kMaxProxySetting + 1];
        platform::InternetSettingsOut read;
        read.server = server;
        read.serverSize = sizeof server;
        read.bypass = bypass;
        read.bypassSize = sizeof bypass;
        // On false, `out` is left untouched.
        if (!platform::ReadInternetSettings(&read)) {
            return false;
        }
        out->enabled = read.enabled;
        // The chain stops at the first true term: after a read that was too long neither text is
        // assigned, so `server` and `bypass` count only when `tooLong` is false.
        out->tooLong = read.tooLong || !out->server.Assign(server) || !out->bypass.Assign(bypass);
        return true;
    }
};

class SocketConnector final : public http::Connector, public platform::NoThrowNew {
public:
    std::unique_ptr<platform::Transport> MakeTransport(const http::ConnectionKey& key) override
    {
        // Through a proxy, the socket goes to the proxy; the client lays a tunnel and TLS over
        // it for https.
        const bool http = http::ascii::EqualsIgnoreCase(key.scheme, "http");
        const bool https = http::ascii::EqualsIgnoreCase(key.scheme, "https");
        // Tested before the scheme: an https key with a proxy must get a bare socket here, as TLS
        // comes later through MakeTlsTransport.
        if (!key.proxy.empty()) {
            return http || https ? platform::CreateSocketTransport() : nullptr;
        }
        if (http) {
            return platform::CreateSocketTransport();
        }
        if (https) {
            return platform::CreateTlsTransport(platform::CreateSocketTransport());
        }
        return nullptr;
    }
    std::unique_ptr<platform::Transport> MakeTlsTransport(
        std::unique_ptr<platform::Transport> lower) override
    {
        return platform::CreateTlsTransport(std::move(lower));
    }
    // Points into this connector, so it must not be used after the connector is destroyed.
    const http::ProxySettings* Proxies() const override { return &proxies_; }

private:
    SystemProxySettings proxies_;
};

}  // namespace

std::unique_ptr<http::Connector> MakeSocketConnector()
{
    platform::StartNetwork();
    return std::unique_ptr<http::Connector>(new (std::nothrow) SocketConnector());
}

}  // namespace bgfetch
