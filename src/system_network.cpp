/*
 * Supplies the HTTP client with platform sockets, TLS layers and proxy settings behind the http
 * interfaces. The factory starts the network and then hands out one object, which makes a new
 * transport on each request for one and keeps none of them. Proxy answers are read at each call,
 * and the connection pool is the process's, shared through the process settings.
 */
#include "system_network.h"

#include <new>
#include <utility>

#include "process_settings.h"
#include "platform/memory.h"
#include "platform/proxy_settings.h"
#include "platform/socket.h"
#include "platform/tls.h"

namespace bgfetch {
namespace {

// The proxy settings of the process and its user, read afresh on every call.
class SystemProxySettings final : public http::ProxySettings {
public:
    http::SettingState Variable(const char* name, http::ProxySettingText* value) const override
    {
        char text[http::kMaxProxySetting + 1];
        const platform::SettingRead read =
            platform::ReadEnvironmentVariable(name, text, sizeof text);
        // Cleared before the result is judged, so a variable that is not read as set leaves no
        // text of an earlier call.
        value->Clear();
        if (read == platform::SettingRead::Set && value->Assign(text)) {
            return http::SettingState::Set;
        }
        // A text that was read but that Assign refused also lands here as TooLong, since its read
        // is Set, not Unset.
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
        if (!platform::ReadInternetSettings(&read)) {
            return false;
        }
        out->enabled = read.enabled;
        // The first true term ends the evaluation: when the read was too long, neither text is
        // assigned, so look at tooLong before using them.
        out->tooLong = read.tooLong || !out->server.Assign(server) || !out->bypass.Assign(bypass);
        return true;
    }
};

class SystemNetwork final : public http::Network, public platform::NoThrowNew {
public:
    std::unique_ptr<platform::Transport> NewSocket(const http::ConnectionKey& key) override
    {
        (void)key;
        return platform::CreateSocketTransport();
    }
    std::unique_ptr<platform::Transport> NewTls(std::unique_ptr<platform::Transport> lower) override
    {
        // Sessions are resumed only while connections are kept: otherwise a new connection says
        // nothing of an earlier one, as before.
        platform::TlsOptions options;
        // Asked for each TLS layer, so a changed setting counts from the next one; with 0 seconds
        // kept the pool is null and resumption stays off.
        options.resumeSessions = KeptConnections() != nullptr;
        return platform::CreateTlsTransport(std::move(lower), options);
    }
    bool TlsBuilt() const override { return platform::TlsBuilt(); }
    // Points into this object, so it is valid only while the network lives.
    const http::ProxySettings* Proxies() const override { return &proxies_; }
    http::ConnectionPool* Pool() const override { return KeptConnections(); }

private:
    SystemProxySettings proxies_;
};

}  // namespace

std::unique_ptr<http::Network> MakeSystemNetwork()
{
    platform::StartNetwork();
    return std::unique_ptr<http::Network>(new (std::nothrow) SystemNetwork());
}

}  // namespace bgfetch
