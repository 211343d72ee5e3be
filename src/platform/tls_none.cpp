// A build without TLS (BGFETCH_TLS=OFF): there is no backend, and https URLs fail with words that
// say so before any connection is made.
#include "platform/tls_backend.h"

namespace bgfetch::platform {

bool TlsBuilt()
{
    return false;
}

std::unique_ptr<TlsBackend> CreateTlsBackend(Transport& lower, const TlsOptions& options)
{
    (void)lower;
    (void)options;  // nothing to resume
    return nullptr;
}

void ReleaseTlsBackend() {}

}  // namespace bgfetch::platform
