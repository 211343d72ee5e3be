/*
 * Compares two keys field by field, the port first; two empty proxies match, so a direct
 * connection never serves a proxied request.
 */
#include "http/connector.h"

#include "http/ascii.h"

namespace bgfetch::http {

bool SameConnection(const ConnectionKey& kept, const ConnectionKey& wanted)
{
    return kept.port == wanted.port && ascii::EqualsIgnoreCase(kept.scheme, wanted.scheme) &&
           ascii::EqualsIgnoreCase(kept.host, wanted.host) &&
           ascii::EqualsIgnoreCase(kept.proxy, wanted.proxy);
}

}  // namespace bgfetch::http
