// A build without TLS (BGFETCH_TLS=OFF): https URLs fail with words that say so, before any
// connection is made.
#include <new>
#include <utility>

#include "platform/tls.h"

namespace bgfetch::platform {

namespace {

class NoTlsTransport final : public Transport {
public:
    IoStatus Connect(const char*, std::uint16_t, std::uint32_t) override
    {
        return IoStatus::TlsFailed;
    }
    IoStatus Send(const char*, std::size_t, std::uint32_t) override { return IoStatus::Failed; }
    IoStatus Receive(char*, std::size_t, std::uint32_t, std::size_t* received) override
    {
        *received = 0;
        return IoStatus::Failed;
    }
    void Close() override {}
    bool IsOpen() const override { return false; }
    void Wake() override {}
    TlsProblem TlsFailure() const override { return TlsProblem::NotBuilt; }
};

}  // namespace

bool TlsBuilt()
{
    return false;
}

std::unique_ptr<Transport> CreateTlsTransport(std::unique_ptr<Transport> lower)
{
    if (!lower) {
        return nullptr;
    }
    return std::unique_ptr<Transport>(new (std::nothrow) NoTlsTransport());
}

}  // namespace bgfetch::platform
