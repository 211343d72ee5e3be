// The TLS backend of Schannel (SSPI). Schannel is handed the bytes the lower transport received
// and gives back the bytes to send; it never sees the socket. The server's
// certificate is checked here, after the handshake, against the system's stores: wine's
// automatic validation checks nothing, and its handshake failures all read SEC_E_INTERNAL_ERROR,
// so every reason this transport gives comes from its own checks.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
// In this order: Winsock before windows.h, the crypto and security headers after it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
// clang-format on

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/thread.h"
#include "platform/tls.h"
#include "platform/tls_backend.h"

namespace bgfetch::platform {
namespace {

// The largest TLS record on the wire (RFC 8446 5.2: 2^14 bytes of plaintext plus at most 256 of
// expansion; TLS 1.2 allows 2048) with its 5-byte header.
constexpr std::size_t kMaxRecord = 5 + 16384 + 2048;
// What is read from the lower transport at once: several records, so a large body costs few
// receives.
constexpr std::size_t kInputStart = 4 * kMaxRecord;
// Bytes held undecrypted: a handshake flight that arrives in many records may need more than one.
constexpr std::size_t kMaxInput = 256 * 1024;
// Records encrypted into one lower Send.
constexpr std::size_t kRecordsPerSend = 4;
// How long Close gives the close_notify to leave.
constexpr std::uint32_t kCloseNotifyMs = 200;
// SSL_EXTRA_CERT_CHAIN_POLICY_PARA::fdwChecks: SECURITY_FLAG_IGNORE_CERT_CN_INVALID (the name is
// checked by the front's rules) and SECURITY_FLAG_IGNORE_UNKNOWN_CA (for a chain whose trusted
// anchor is short of a root, which the ROOT store holds all the same).
constexpr DWORD kIgnoreNameCheck = 0x00001000;
constexpr DWORD kIgnoreUnknownIssuer = 0x00000100;

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

// --- what every connection shares --------------------------------------------------------------

// secur32.dll, its functions and one credentials handle, for the process: made by the first TLS
// connection and kept until the library is unloaded (ReleaseTlsBackend), so a connection costs
// neither a load nor an acquisition, and Schannel may resume the sessions of its one handle. Not
// imported: under wine, loading it starts Winsock for good, which would keep a host's Winsock up
// after the library's unload even when it never spoke TLS.
//
// Wine 8's secur32 keeps its handles in a table without a lock that grows by realloc, and its
// crypt32 builds the default chain engine without one: under wine (ntdll exports
// wine_get_version) every SSPI and chain call of the library is made under one lock. On Windows
// they run at once; only the first chain check of the process, which builds the default chain
// engine, goes alone.
class Package {
public:
    Package() { SecInvalidateHandle(&credentials_); }
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    // Loads secur32 and acquires the credentials, the first time; a failure is tried again by the
    // next connection. Before any other member.
    Fault Start();
    const SecurityFunctionTableW* operator->() const { return table_; }
    CredHandle* Credentials() { return &credentials_; }
    bool OffersTls13() const { return offersTls13_; }

    // An SSPI call, alone under wine.
    template <class Call>
    auto Serialized(Call call) -> decltype(call())
    {
        if (!underWine_) return call();
        const LockGuard guard(calls_);
        return call();
    }
    // A chain call: alone under wine, and alone the first time everywhere.
    template <class Call>
    auto Chained(Call call) -> decltype(call())
    {
        if (underWine_ || chainsWarm_.load(std::memory_order_acquire)) return Serialized(call);
        const LockGuard guard(calls_);
        auto result = call();
        chainsWarm_.store(true, std::memory_order_release);
        return result;
    }

    // The library's unload: the credentials go, and secur32 with them.
    void Release();

private:
    Fault Load();
    Fault Acquire();

    Lock lock_;   // Start and Release
    Lock calls_;  // the calls that go alone
    std::atomic<bool> started_{false};
    bool underWine_ = false;
    std::atomic<bool> chainsWarm_{false};
    HMODULE module_ = nullptr;
    PSecurityFunctionTableW table_ = nullptr;
    CredHandle credentials_;
    bool offersTls13_ = false;
};

// The library's one package, made as the library is loaded and released as it is unloaded.
Package thePackage;

Package& ThePackage()
{
    return thePackage;
}

// --- handles, each released once ---------------------------------------------------------------

class Context {
public:
    Context() { SecInvalidateHandle(&handle_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { Reset(); }
    bool valid() const { return SecIsValidHandle(&handle_); }
    CtxtHandle* get() { return &handle_; }
    void Reset()
    {
        if (valid()) {
            Package& sspi = ThePackage();
            sspi.Serialized([&] { return sspi->DeleteSecurityContext(&handle_); });
        }
        SecInvalidateHandle(&handle_);
    }

private:
    CtxtHandle handle_;
};

// A buffer that Schannel allocated (ISC_REQ_ALLOCATE_MEMORY).
struct ContextBuffer {
    ContextBuffer() = default;
    ContextBuffer(const ContextBuffer&) = delete;
    ContextBuffer& operator=(const ContextBuffer&) = delete;
    ~ContextBuffer()
    {
        if (buffer.pvBuffer != nullptr) {
            Package& sspi = ThePackage();
            sspi.Serialized([&] { return sspi->FreeContextBuffer(buffer.pvBuffer); });
        }
    }
    SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
};

struct CertContext {
    CertContext() = default;
    CertContext(const CertContext&) = delete;
    CertContext& operator=(const CertContext&) = delete;
    ~CertContext()
    {
        if (cert != nullptr) ::CertFreeCertificateContext(cert);
    }
    PCCERT_CONTEXT cert = nullptr;
};

struct ChainContext {
    ChainContext() = default;
    ChainContext(const ChainContext&) = delete;
    ChainContext& operator=(const ChainContext&) = delete;
    ~ChainContext()
    {
        if (chain != nullptr) {
            ThePackage().Chained([&] {
                ::CertFreeCertificateChain(chain);
                return 0;
            });
        }
    }
    PCCERT_CHAIN_CONTEXT chain = nullptr;
};

// What CryptDecodeObjectEx allocated (CRYPT_DECODE_ALLOC_FLAG: LocalAlloc).
template <class T>
struct Decoded {
    Decoded() = default;
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
    ~Decoded()
    {
        if (value != nullptr) ::LocalFree(value);
    }
    T* value = nullptr;
};

// Bytes in the C heap that grow without throwing.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { std::free(data_); }
    char* data() { return data_; }
    std::size_t capacity() const { return capacity_; }
    // False, keeping what is held, when out of memory.
    bool Reserve(std::size_t size)
    {
        if (size <= capacity_) return true;
        char* grown = static_cast<char*>(std::realloc(data_, size));
        if (grown == nullptr) return false;
        data_ = grown;
        capacity_ = size;
        return true;
    }

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// --- words ---------------------------------------------------------------------------------------

// The names of the statuses Schannel answers with; others are shown by number only.
struct StatusNameEntry {
    SECURITY_STATUS status;
    const char* name;
};
#define BGFETCH_STATUS(name) \
    {                        \
        name, #name          \
    }
constexpr StatusNameEntry kStatusNames[] = {
    BGFETCH_STATUS(SEC_E_INTERNAL_ERROR),
    BGFETCH_STATUS(SEC_E_ALGORITHM_MISMATCH),
    BGFETCH_STATUS(SEC_E_UNSUPPORTED_FUNCTION),
    BGFETCH_STATUS(SEC_E_INVALID_TOKEN),
    BGFETCH_STATUS(SEC_E_ILLEGAL_MESSAGE),
    BGFETCH_STATUS(SEC_E_MESSAGE_ALTERED),
    BGFETCH_STATUS(SEC_E_DECRYPT_FAILURE),
    BGFETCH_STATUS(SEC_E_ENCRYPT_FAILURE),
    BGFETCH_STATUS(SEC_E_INSUFFICIENT_MEMORY),
    BGFETCH_STATUS(SEC_E_INVALID_HANDLE),
    BGFETCH_STATUS(SEC_E_NO_CREDENTIALS),
    BGFETCH_STATUS(SEC_E_UNKNOWN_CREDENTIALS),
    BGFETCH_STATUS(SEC_E_CONTEXT_EXPIRED),
    BGFETCH_STATUS(SEC_E_INCOMPLETE_MESSAGE),
    BGFETCH_STATUS(SEC_E_BUFFER_TOO_SMALL),
    BGFETCH_STATUS(SEC_E_CERT_UNKNOWN),
    BGFETCH_STATUS(SEC_E_CERT_EXPIRED),
    BGFETCH_STATUS(SEC_E_UNTRUSTED_ROOT),
    BGFETCH_STATUS(SEC_E_WRONG_PRINCIPAL),
    BGFETCH_STATUS(SEC_E_TARGET_UNKNOWN),
    BGFETCH_STATUS(SEC_E_APPLICATION_PROTOCOL_MISMATCH),
    BGFETCH_STATUS(SEC_I_RENEGOTIATE),
};
#undef BGFETCH_STATUS

const char* StatusName(SECURITY_STATUS status)
{
    for (const StatusNameEntry& entry : kStatusNames) {
        if (entry.status == status) return entry.name;
    }
    return "SECURITY_STATUS";
}

void FormatStatus(SECURITY_STATUS status, char* out, std::size_t size)
{
    std::snprintf(out, size, "%s (0x%08lX)", StatusName(status),
                  static_cast<unsigned long>(status));
}

// A wide string from Windows as UTF-8 for the trace, cut to fit.
void ToUtf8(const wchar_t* text, char* out, int size)
{
    out[0] = '\0';
    if (::WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, nullptr, nullptr) == 0) {
        out[size - 1] = '\0';
    }
}

// A name as CertNameToStr writes it, without the quotes it puts around values with spaces (wine
// ignores CERT_NAME_STR_NO_QUOTING_FLAG): a doubled quote stays as one.
void Unquote(char* text)
{
    char* to = text;
    for (const char* from = text; *from != '\0'; ++from) {
        if (*from == '"') {
            if (from[1] != '"') continue;
            ++from;
        }
        *to++ = *from;
    }
    *to = '\0';
}

// --- what the server's first bytes tell ---------------------------------------------------------

// The start of the server's first flight: enough for the record's type and a ServerHello's
// version, or an alert's description.
struct ServerStart {
    unsigned char bytes[11];
    std::size_t size = 0;

    void Keep(const char* data, std::size_t count)
    {
        while (size < sizeof bytes && count > 0) {
            bytes[size++] = static_cast<unsigned char>(*data++);
            --count;
        }
    }
    // RFC 5246 E.1, RFC 8446 D.1: a server without TLS 1.2 answers the ClientHello with a
    // ServerHello of the older version it has.
    bool OffersOldProtocol() const
    {
        if (size >= 11 && bytes[0] == 22 && bytes[5] == 2) {
            const unsigned version = (unsigned{bytes[9]} << 8) | bytes[10];
            return version < 0x0303;
        }
        return false;
    }
    // RFC 8446 5.1: a server's first record is a handshake (22) or an alert (21), of major
    // version 3. Anything else is not TLS (a plain HTTP server's answer, for one), which
    // Schannel would take for the start of a long record and wait for.
    bool NotTls() const
    {
        return (size >= 1 && bytes[0] != 21 && bytes[0] != 22) || (size >= 2 && bytes[1] != 3);
    }
    // The protocol_version alert (70): no version offered is one the server has, older or
    // newer.
    bool RefusedVersions() const { return size >= 7 && bytes[0] == 21 && bytes[6] == 70; }
};

// Whether this system's Schannel offers TLS 1.3 as a client: Windows 11 and Server 2022 (build
// 20348) onward. RtlGetVersion tells the true version, which GetVersionEx does not tell a
// program without a manifest; it is looked up so the DLL imports nothing more.
bool SystemOffersTls13()
{
    using GetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const FARPROC found = ntdll != nullptr ? ::GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
    if (found == nullptr) return false;
    GetVersionCall getVersion;
    std::memcpy(&getVersion, &found, sizeof getVersion);
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (getVersion(&version) != 0) return false;
    return version.dwMajorVersion > 10 ||
           (version.dwMajorVersion == 10 && version.dwBuildNumber >= 20348);
}

// --- the package ---------------------------------------------------------------------------------

Fault Package::Start()
{
    if (started_.load(std::memory_order_acquire)) return Failure::None;
    const LockGuard guard(lock_);
    if (started_.load(std::memory_order_relaxed)) return Failure::None;
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    underWine_ = ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    if (Fault fault = Load()) return fault;
    if (Fault fault = Acquire()) return fault;
    started_.store(true, std::memory_order_release);
    return Failure::None;
}

Fault Package::Load()
{
    if (table_ != nullptr) return Failure::None;
    // From the system's directory only.
    wchar_t path[MAX_PATH + 16];
    const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
    if (length != 0 && length < MAX_PATH) {
        std::memcpy(path + length, L"\\secur32.dll", sizeof L"\\secur32.dll");
        if (module_ == nullptr) module_ = ::LoadLibraryW(path);
    }
    const FARPROC found =
        module_ != nullptr ? ::GetProcAddress(module_, SECURITY_ENTRYPOINT_ANSIW) : nullptr;
    if (found != nullptr) {
        INIT_SECURITY_INTERFACE_W init;
        std::memcpy(&init, &found, sizeof init);
        table_ = init();
    }
    if (table_ != nullptr) return Failure::None;
    Fault fault(Failure::TlsHandshakeFailed);
    char words[64];
    std::snprintf(words, sizeof words, "secur32.dll cannot be loaded (error %lu)",
                  static_cast<unsigned long>(::GetLastError()));
    fault.reason.Assign(words);
    return fault;
}

Fault Package::Acquire()
{
    constexpr DWORD kFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    // Systems with TLS 1.3 take it only through SCH_CREDENTIALS, which names the protocols not
    // to use. Elsewhere SCHANNEL_CRED names the ones to use: TLS 1.2 alone, since naming TLS 1.3
    // there fails where it is missing (wine 8: SEC_E_ALGORITHM_MISMATCH), and wine 8 takes
    // SCH_CREDENTIALS but ignores its TLS parameters, offering TLS 1.0 and 1.1 too.
    const bool modernFirst = SystemOffersTls13();
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols =
        static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = kFlags;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &parameters;
    wchar_t package[] = UNISP_NAME_W;
    if (modernFirst && Serialized([&] {
                           return table_->AcquireCredentialsHandleW(
                               nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &modern, nullptr,
                               nullptr, &credentials_, nullptr);
                       }) == SEC_E_OK) {
        offersTls13_ = true;
        return Failure::None;
    }
    SCHANNEL_CRED legacy{};
    legacy.dwVersion = SCHANNEL_CRED_VERSION;
    legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    legacy.dwFlags = kFlags;
    const SECURITY_STATUS status = Serialized([&] {
        return table_->AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr,
                                                 &legacy, nullptr, nullptr, &credentials_, nullptr);
    });
    if (status == SEC_E_OK) return Failure::None;
    SecInvalidateHandle(&credentials_);
    Fault fault(Failure::TlsHandshakeFailed);
    char words[96];
    FormatStatus(status, words, sizeof words);
    fault.reason.Assign(words);
    return fault;
}

void Package::Release()
{
    const LockGuard guard(lock_);
    if (SecIsValidHandle(&credentials_)) {
        Serialized([&] { return table_->FreeCredentialsHandle(&credentials_); });
        SecInvalidateHandle(&credentials_);
    }
    table_ = nullptr;
    if (module_ != nullptr) {
        ::FreeLibrary(module_);
        module_ = nullptr;
    }
    started_.store(false, std::memory_order_release);
}

// --- the transport -------------------------------------------------------------------------------

class SchannelBackend final : public TlsBackend {
public:
    SchannelBackend(Transport& lower, const TlsOptions& options) : lower_(lower), options_(options)
    {
    }
    ~SchannelBackend() override { Close(); }

    Fault Handshake(const TlsPeer& peer, std::uint32_t timeoutMs, HandshakeFacts* facts) override;
    Fault Send(const char* data, std::size_t size, std::uint32_t timeoutMs) override;
    Fault Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                  std::size_t* received) override;
    void Close() override;

private:
    enum class State { Idle, Handshake, Open, PeerClosed, Failed };

    bool SetPeer(const TlsPeer& peer);
    // The handshake's loop over what is held in `input_`: a first one, or one the server asked
    // for after it (SEC_I_RENEGOTIATE).
    Fault Negotiate(bool first, std::uint32_t timeoutMs);
    // The handshake over the open lower transport, and the checks.
    Fault Exchange(std::uint32_t timeoutMs);
    Fault CheckCertificate();
    // The version agreed on is TLS 1.2 or later (a system that ignores the protocols asked
    // for is caught here); notes it with the cipher suite and ALPN.
    Fault CheckProtocol();
    Fault ReadMore(std::uint32_t timeoutMs, bool handshake);
    Fault SendToken(const SecBuffer& token, std::uint32_t timeoutMs);
    // The plaintext already held has all been handed over: what follows it moves to the front.
    void DropPlaintext();

    Fault Fail(Failure kind, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;
    Fault FailStatus(Failure kind, SECURITY_STATUS status)
    {
        char words[96];
        FormatStatus(status, words, sizeof words);
        return Fail(kind, "%s", words);
    }
    // What a send or receive answers once the session is not open.
    Fault Unusable(Failure otherwise) const
    {
        return state_ == State::Failed && failed_ != Failure::None ? Fault(failed_)
                                                                   : Fault(otherwise);
    }

    Transport& lower_;
    // Schannel resumes by itself, whatever these say (sessions of the one credentials handle,
    // for the same target name); they decide only what the trace says of it.
    const TlsOptions options_;
    Package& sspi_ = ThePackage();
    Context context_;
    State state_ = State::Idle;
    Failure failed_ = Failure::None;   // the failure that ended the session, if one did
    bool tls13_ = false;               // the session is TLS 1.3
    HandshakeFacts* facts_ = nullptr;  // during a traced handshake

    char host_[kMaxHost + 1] = "";
    wchar_t wideHost_[kMaxHost + 1] = L"";
    TlsPeer peer_{host_, HostKind::Name, {}, 0};  // the peer, its name in host_
    ServerStart serverStart_;

    // Bytes received: [0, inputSize_) of `input_`. While plaintext is held it is
    // [plainBegin_, plainEnd_) in place, and the records after it start at tailBegin_.
    Bytes input_;
    std::size_t inputSize_ = 0;
    std::size_t plainBegin_ = 0;
    std::size_t plainEnd_ = 0;
    std::size_t tailBegin_ = 0;

    Bytes output_;
    SecPkgContext_StreamSizes sizes_{};
};

Fault SchannelBackend::Fail(Failure kind, const char* format, ...)
{
    char words[160];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(words, sizeof words, format, arguments);
    va_end(arguments);
    failed_ = kind;
    state_ = State::Failed;
    Fault fault(kind);
    fault.reason.Assign(std::string_view(words).substr(0, fault.reason.kCapacity));
    return fault;
}

bool SchannelBackend::SetPeer(const TlsPeer& peer)
{
    const std::size_t length = std::strlen(peer.name);
    if (length == 0 || length > kMaxHost) return false;
    std::memcpy(host_, peer.name, length + 1);
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, peer.name, -1, wideHost_,
                              static_cast<int>(kMaxHost + 1)) == 0) {
        return false;
    }
    peer_ = TlsPeer{host_, peer.kind, peer.address, peer.port};
    return true;
}

Fault SchannelBackend::Handshake(const TlsPeer& peer, std::uint32_t timeoutMs,
                                 HandshakeFacts* facts)
{
    Close();
    failed_ = Failure::None;
    state_ = State::Idle;
    inputSize_ = plainBegin_ = plainEnd_ = tailBegin_ = 0;
    serverStart_ = ServerStart{};
    if (!SetPeer(peer)) {
        return Fail(Failure::TlsHandshakeFailed, "the host name cannot be sent to the server");
    }
    if (!input_.Reserve(kInputStart)) {
        return Fail(Failure::TlsHandshakeFailed, "out of memory");
    }
    if (Fault fault = sspi_.Start()) {
        return fault;
    }
    facts_ = facts;
    state_ = State::Handshake;
    Fault fault = Exchange(timeoutMs);
    facts_ = nullptr;
    if (fault) {
        // Nothing more goes over a connection that was refused or whose handshake failed.
        context_.Reset();
        if (state_ != State::Failed) state_ = State::Idle;
    }
    return fault;
}

Fault SchannelBackend::Exchange(std::uint32_t timeoutMs)
{
    if (Fault fault = Negotiate(true, timeoutMs)) {
        return fault;
    }
    if (sspi_.Serialized([&] {
            return sspi_->QueryContextAttributesW(context_.get(), SECPKG_ATTR_STREAM_SIZES,
                                                  &sizes_);
        }) != SEC_E_OK ||
        sizes_.cbMaximumMessage == 0) {
        return Fail(Failure::TlsHandshakeFailed, "the connection's record sizes are unknown");
    }
    if (Fault fault = CheckProtocol()) {
        return fault;
    }
    if (Fault fault = CheckCertificate()) {
        return fault;
    }
    state_ = State::Open;
    return Failure::None;
}

Fault SchannelBackend::SendToken(const SecBuffer& token, std::uint32_t timeoutMs)
{
    if (token.pvBuffer == nullptr || token.cbBuffer == 0) return Failure::None;
    return lower_.Send(static_cast<const char*>(token.pvBuffer), token.cbBuffer, timeoutMs);
}

Fault SchannelBackend::ReadMore(std::uint32_t timeoutMs, bool handshake)
{
    if (inputSize_ == input_.capacity()) {
        const std::size_t grown = input_.capacity() * 2;
        if (grown > kMaxInput || !input_.Reserve(grown)) {
            return Fail(handshake ? Failure::TlsHandshakeFailed : Failure::TlsRecordFailed,
                        "a record does not fit in %u bytes", static_cast<unsigned>(kMaxInput));
        }
    }
    std::size_t got = 0;
    Fault fault =
        lower_.Receive(input_.data() + inputSize_, input_.capacity() - inputSize_, timeoutMs, &got);
    if (!fault) {
        if (handshake) serverStart_.Keep(input_.data() + inputSize_, got);
        inputSize_ += got;
    }
    return fault;
}

Fault SchannelBackend::Negotiate(bool first, std::uint32_t timeoutMs)
{
    // ALPN (RFC 7301): one list, "http/1.1", offered with the first ClientHello. Laid out
    // byte by byte: SEC_APPLICATION_PROTOCOLS ends in a list of lists, each ending in bytes.
    static const char kProtocols[] = "\x08http/1.1";
    constexpr std::size_t kProtocolsSize = sizeof kProtocols - 1;
    constexpr std::size_t kListHead = offsetof(SEC_APPLICATION_PROTOCOL_LIST, ProtocolList);
    constexpr std::size_t kListsHead = offsetof(SEC_APPLICATION_PROTOCOLS, ProtocolLists);
    alignas(SEC_APPLICATION_PROTOCOLS) unsigned char alpn[kListsHead + kListHead + kProtocolsSize];
    {
        const unsigned long listsSize = kListHead + kProtocolsSize;
        const SEC_APPLICATION_PROTOCOL_NEGOTIATION_EXT extension =
            SecApplicationProtocolNegotiationExt_ALPN;
        const unsigned short listSize = kProtocolsSize;
        std::memcpy(alpn, &listsSize, sizeof listsSize);
        std::memcpy(alpn + kListsHead + offsetof(SEC_APPLICATION_PROTOCOL_LIST, ProtoNegoExt),
                    &extension, sizeof extension);
        std::memcpy(alpn + kListsHead + offsetof(SEC_APPLICATION_PROTOCOL_LIST, ProtocolListSize),
                    &listSize, sizeof listSize);
        std::memcpy(alpn + kListsHead + kListHead, kProtocols, kProtocolsSize);
    }
    // SNI (RFC 6066 3) names hosts only: an IP literal is sent no name.
    wchar_t* target = peer_.kind != HostKind::Name ? nullptr : wideHost_;
    // A first handshake starts with the ClientHello; one asked for after it starts with what
    // is held, even nothing: a TLS 1.3 session ticket needs no more, and no wait.
    bool needInput = false;
    bool started = !first;
    for (;;) {
        if (needInput) {
            Fault got = ReadMore(timeoutMs, true);
            if (got.kind == Failure::ConnectionClosed) {
                if (serverStart_.OffersOldProtocol()) {
                    return Fail(Failure::TlsProtocolTooOld,
                                "the server offers only TLS 1.1 or older");
                }
                return Fail(Failure::TlsHandshakeFailed, "the server closed the connection");
            }
            if (got) {
                state_ = State::Failed;
                return got;
            }
            if (first && serverStart_.NotTls()) {
                return Fail(Failure::TlsHandshakeFailed, "the server's answer is not TLS");
            }
        }
        SecBuffer in[2] = {
            {static_cast<unsigned long>(inputSize_), SECBUFFER_TOKEN, input_.data()},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBuffer alpnBuffer{sizeof alpn, SECBUFFER_APPLICATION_PROTOCOLS, &alpn};
        SecBufferDesc alpnDesc{SECBUFFER_VERSION, 1, &alpnBuffer};
        ContextBuffer token;
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &token.buffer};
        ULONG attributes = 0;
        const SECURITY_STATUS result = sspi_.Serialized([&] {
            return started ? sspi_->InitializeSecurityContextW(
                                 sspi_.Credentials(), context_.get(), target, kContextFlags, 0, 0,
                                 &inDesc, 0, nullptr, &outDesc, &attributes, nullptr)
                           : sspi_->InitializeSecurityContextW(
                                 sspi_.Credentials(), nullptr, target, kContextFlags, 0, 0,
                                 &alpnDesc, 0, context_.get(), &outDesc, &attributes, nullptr);
        });
        if (!started && result != SEC_E_OK && result != SEC_I_CONTINUE_NEEDED) {
            // Nothing was made: no context to delete.
            SecInvalidateHandle(context_.get());
        }
        const bool hadInput = started;
        started = true;
        if (result == SEC_E_INCOMPLETE_MESSAGE) {
            needInput = true;  // the whole buffer stays
            continue;
        }
        // Sent even when the call failed: it may be the alert that tells the server why.
        Fault sent = SendToken(token.buffer, timeoutMs);
        if (hadInput) {
            // What the call did not consume (SECBUFFER_EXTRA) is the start of the next records.
            const std::size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
            if (extra > 0 && extra <= inputSize_) {
                std::memmove(input_.data(), input_.data() + (inputSize_ - extra), extra);
            }
            inputSize_ = extra <= inputSize_ ? extra : 0;
        }
        if (result == SEC_E_OK || result == SEC_I_CONTINUE_NEEDED) {
            if (sent) {
                state_ = State::Failed;
                return sent;
            }
            if (result == SEC_E_OK) return Failure::None;
            needInput = inputSize_ == 0;
            continue;
        }
        if (result == SEC_I_INCOMPLETE_CREDENTIALS) {
            return Fail(first ? Failure::TlsHandshakeFailed : Failure::TlsRecordFailed,
                        "the server asks for a client certificate");
        }
        if (!first) {
            return FailStatus(Failure::TlsRecordFailed, result);
        }
        char words[96];
        FormatStatus(result, words, sizeof words);
        // Windows ends a handshake with a server of older versions only in one of these two;
        // wine answers SEC_E_INTERNAL_ERROR to every failure, and only the server's answer
        // (its ServerHello) tells.
        if (serverStart_.OffersOldProtocol() || result == SEC_E_UNSUPPORTED_FUNCTION ||
            result == SEC_E_ALGORITHM_MISMATCH) {
            return Fail(Failure::TlsProtocolTooOld, "the server offers only TLS 1.1 or older: %s",
                        words);
        }
        if (serverStart_.RefusedVersions()) {
            return Fail(Failure::TlsHandshakeFailed,
                        "the server has none of the TLS versions offered (1.2%s): %s",
                        sspi_.OffersTls13() ? " and 1.3" : "", words);
        }
        return Fail(Failure::TlsHandshakeFailed, "%s", words);
    }
}

Fault SchannelBackend::CheckProtocol()
{
    SecPkgContext_ConnectionInfo info{};
    const char* version = "TLS";
    if (sspi_.Serialized([&] {
            return sspi_->QueryContextAttributesW(context_.get(), SECPKG_ATTR_CONNECTION_INFO,
                                                  &info);
        }) == SEC_E_OK) {
        tls13_ = (info.dwProtocol & SP_PROT_TLS1_3) != 0;
        if (tls13_) {
            version = "TLS 1.3";
        } else if ((info.dwProtocol & SP_PROT_TLS1_2) != 0) {
            version = "TLS 1.2";
        } else {
            // A system that offered an older version than asked for (wine does with
            // SCH_CREDENTIALS): nothing goes over such a connection.
            return Fail(Failure::TlsProtocolTooOld,
                        "the server offers only TLS 1.1 or older (protocol 0x%lX)",
                        static_cast<unsigned long>(info.dwProtocol));
        }
    }
    if (facts_ == nullptr) return Failure::None;
    std::snprintf(facts_->version, sizeof facts_->version, "%s", version);
    SecPkgContext_CipherInfo cipher{};
    cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
    char suite[SZ_ALG_MAX_SIZE * 3] = "";
    if (sspi_.Serialized([&] {
            return sspi_->QueryContextAttributesW(context_.get(), SECPKG_ATTR_CIPHER_INFO, &cipher);
        }) == SEC_E_OK &&
        cipher.szCipherSuite[0] != L'\0') {
        ToUtf8(cipher.szCipherSuite, suite, sizeof suite);
        // wine leaves the suite's number 0.
        if (cipher.dwCipherSuite != 0) {
            std::snprintf(facts_->cipher, sizeof facts_->cipher, "%s (0x%04lX)", suite,
                          static_cast<unsigned long>(cipher.dwCipherSuite));
        } else {
            std::snprintf(facts_->cipher, sizeof facts_->cipher, "%s", suite);
        }
    } else {
        std::snprintf(facts_->cipher, sizeof facts_->cipher, "cipher 0x%04lX (%lu bits)",
                      static_cast<unsigned long>(info.aiCipher),
                      static_cast<unsigned long>(info.dwCipherStrength));
    }
    SecPkgContext_ApplicationProtocol protocol{};
    if (sspi_.Serialized([&] {
            return sspi_->QueryContextAttributesW(context_.get(), SECPKG_ATTR_APPLICATION_PROTOCOL,
                                                  &protocol);
        }) == SEC_E_OK &&
        protocol.ProtoNegoStatus == SecApplicationProtocolNegotiationStatus_Success) {
        std::snprintf(facts_->alpn, sizeof facts_->alpn, "%.*s",
                      static_cast<int>(protocol.ProtocolIdSize),
                      reinterpret_cast<const char*>(protocol.ProtocolId));
    }
    // Whether Schannel took up a session of its cache (whether it offered one, it does not say);
    // nothing when it cannot tell. The certificate is checked all the same: Schannel keeps the
    // server's with the session.
    SecPkgContext_SessionInfo session{};
    if (options_.resumeSessions && sspi_.Serialized([&] {
            return sspi_->QueryContextAttributesW(context_.get(), SECPKG_ATTR_SESSION_INFO,
                                                  &session);
        }) == SEC_E_OK) {
        facts_->resumption = (session.dwFlags & SSL_SESSION_RECONNECT) != 0 ? Resumption::Resumed
                                                                            : Resumption::Declined;
    }
    return Failure::None;
}

// --- what a certificate is, for the front's rules ----------------------------------------------

template <class T>
bool DecodeExtension(const CERT_INFO* info, const char* oid, LPCSTR type, Decoded<T>* out)
{
    const CERT_EXTENSION* extension = ::CertFindExtension(oid, info->cExtension, info->rgExtension);
    DWORD size = 0;
    return extension != nullptr &&
           ::CryptDecodeObjectEx(X509_ASN_ENCODING, type, extension->Value.pbData,
                                 extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                                 &out->value, &size);
}

// The permitted and excluded subtrees of a certificate's name constraints.
std::uint32_t NameConstraintsOf(const CERT_INFO* info)
{
    Decoded<CERT_NAME_CONSTRAINTS_INFO> constraints;
    if (!DecodeExtension(info, szOID_NAME_CONSTRAINTS, X509_NAME_CONSTRAINTS, &constraints)) {
        return 0;
    }
    return constraints.value->cPermittedSubtree + constraints.value->cExcludedSubtree;
}

// Signatures over MD2, MD4, MD5 or SHA-1, by their algorithms' identifiers.
bool IsWeakSignature(const char* oid)
{
    static const char* const kWeak[] = {
        "1.2.840.113549.1.1.2",  // md2WithRSAEncryption
        "1.2.840.113549.1.1.3",  // md4WithRSAEncryption
        "1.2.840.113549.1.1.4",  // md5WithRSAEncryption
        "1.2.840.113549.1.1.5",  // sha1WithRSAEncryption
        "1.2.840.10045.4.1",     // ecdsa-with-SHA1
        "1.2.840.10040.4.3",     // dsa-with-sha1
        "1.3.14.3.2.3",          // OIW md5WithRSA
        "1.3.14.3.2.13",         // OIW dsaWithSHA
        "1.3.14.3.2.27",         // OIW dsaWithSHA1
        "1.3.14.3.2.29",         // OIW sha1WithRSAEncryption
    };
    for (const char* weak : kWeak) {
        if (oid != nullptr && std::strcmp(oid, weak) == 0) return true;
    }
    return false;
}

void ReadCertificate(PCCERT_CONTEXT cert, CertificateFacts* out)
{
    const CERT_INFO* info = cert->pCertInfo;
    const CERT_PUBLIC_KEY_INFO& key = info->SubjectPublicKeyInfo;
    const char* algorithm = key.Algorithm.pszObjId != nullptr ? key.Algorithm.pszObjId : "";
    if (std::strcmp(algorithm, szOID_RSA_RSA) == 0 ||
        std::strcmp(algorithm, "1.2.840.113549.1.1.10") == 0) {  // RSASSA-PSS
        out->key = CertificateFacts::Key::Rsa;
    } else if (std::strcmp(algorithm, szOID_X957_DSA) == 0) {
        out->key = CertificateFacts::Key::Dsa;
    } else if (std::strcmp(algorithm, szOID_ECC_PUBLIC_KEY) == 0) {
        out->key = CertificateFacts::Key::Ec;
    }
    if (out->key == CertificateFacts::Key::Ec) {
        // SEC 1 2.3.3: an uncompressed point is 04 and both coordinates, a compressed one 02 or
        // 03 and one; a coordinate has the curve's size.
        const DWORD size = key.PublicKey.cbData;
        const BYTE form = size > 0 ? key.PublicKey.pbData[0] : 0;
        out->keyBits = size < 2 ? 0 : form == 4 ? (size - 1) / 2 * 8 : (size - 1) * 8;
    } else {
        out->keyBits =
            ::CertGetPublicKeyLength(X509_ASN_ENCODING, const_cast<CERT_PUBLIC_KEY_INFO*>(&key));
    }
    out->weakSignature = IsWeakSignature(info->SignatureAlgorithm.pszObjId);
    // An empty Name is an empty SEQUENCE: 30 00.
    out->emptyIssuer = info->Issuer.cbData <= 2;
    out->nameConstraints = NameConstraintsOf(info);
}

// The subject's attributes of a certificate.
std::uint32_t SubjectAttributes(const CERT_INFO* info)
{
    Decoded<CERT_NAME_INFO> name;
    DWORD size = 0;
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, info->Subject.pbData,
                               info->Subject.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &name.value,
                               &size)) {
        return 0;
    }
    std::uint32_t count = 0;
    for (DWORD i = 0; i < name.value->cRDN; ++i) count += name.value->rgRDN[i].cRDNAttr;
    return count;
}

// The names a constraint is checked against, and of them the peer's kind, into `chain`.
void ReadNames(PCCERT_CONTEXT leaf, const TlsPeer& peer, ChainFacts* chain)
{
    const CERT_INFO* info = leaf->pCertInfo;
    chain->names = SubjectAttributes(info);
    Decoded<CERT_ALT_NAME_INFO> names;
    if (!DecodeExtension(info, szOID_SUBJECT_ALT_NAME2, X509_ALTERNATE_NAME, &names)) {
        return;
    }
    chain->names += names.value->cAltEntry;
    for (DWORD i = 0; i < names.value->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names.value->rgAltEntry[i];
        if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && peer.kind == HostKind::Name) {
            ++chain->namesOfKind;
            // A DNS name is ASCII (an IDN in its A-labels): anything else names no host.
            char name[kMaxHost + 2];
            std::size_t length = 0;
            bool ascii = true;
            for (const wchar_t* at = entry.pwszDNSName; at != nullptr && *at != L'\0'; ++at) {
                if (*at > 0x7F || length + 1 == sizeof name) {
                    ascii = false;
                    break;
                }
                name[length++] = static_cast<char>(*at);
            }
            chain->peerNamed =
                chain->peerNamed || (ascii && DnsNameMatches(std::string_view(name, length), peer));
        } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                   peer.kind != HostKind::Name) {
            ++chain->namesOfKind;
            chain->peerNamed = chain->peerNamed ||
                               AddressMatches(entry.IPAddress.pbData, entry.IPAddress.cbData, peer);
        }
    }
}

// Whether the current user's ROOT store (which holds the machine's too) has `cert`.
bool Trusted(HCERTSTORE roots, PCCERT_CONTEXT cert)
{
    PCCERT_CONTEXT found = ::CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0,
                                                        CERT_FIND_EXISTING, cert, nullptr);
    if (found == nullptr) return false;
    ::CertFreeCertificateContext(found);
    return true;
}

// Errors of a chain's elements that say nothing against an anchor short of a root, the first
// certificate of the chain that the ROOT store holds: no trusted root stands above it, and for
// the anchor itself nothing is there to check its own signature or revocation with.
constexpr DWORD kBelowAnchorIgnores = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                                      CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                      CERT_TRUST_IS_OFFLINE_REVOCATION;
constexpr DWORD kAnchorIgnores = kBelowAnchorIgnores | CERT_TRUST_IS_NOT_SIGNATURE_VALID;

// A chain that reaches no trusted root may still reach a trusted certificate, which is then its
// anchor, as OpenSSL's partial chains take it. Its index, with the errors of the chain up to it
// in `*errors`; the chain's length when there is none.
DWORD TrustedAnchor(const CERT_SIMPLE_CHAIN& chain, DWORD* errors)
{
    HCERTSTORE roots = ::CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, 0, 0,
        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG,
        L"Root");
    if (roots == nullptr) return chain.cElement;
    DWORD anchor = chain.cElement;
    for (DWORD i = 0; i < chain.cElement && anchor == chain.cElement; ++i) {
        if (Trusted(roots, chain.rgpElement[i]->pCertContext)) anchor = i;
    }
    ::CertCloseStore(roots, 0);
    if (anchor == chain.cElement) return anchor;
    *errors = chain.rgpElement[anchor]->TrustStatus.dwErrorStatus & ~kAnchorIgnores;
    for (DWORD i = 0; i < anchor; ++i) {
        *errors |= chain.rgpElement[i]->TrustStatus.dwErrorStatus & ~kBelowAnchorIgnores;
    }
    return anchor;
}

Fault SchannelBackend::CheckCertificate()
{
    CertContext cert;
    SECURITY_STATUS status = sspi_.Serialized([&] {
        return sspi_->QueryContextAttributesW(context_.get(), SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                              &cert.cert);
    });
    if (status != SEC_E_OK || cert.cert == nullptr) {
        return Fail(Failure::CertificateRejected, "the server sent no certificate");
    }
    if (facts_ != nullptr) {
        wchar_t subject[256] = L"";
        wchar_t issuer[256] = L"";
        constexpr DWORD kNameForm = CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG;
        ::CertNameToStrW(X509_ASN_ENCODING, &cert.cert->pCertInfo->Subject, kNameForm, subject,
                         256);
        ::CertNameToStrW(X509_ASN_ENCODING, &cert.cert->pCertInfo->Issuer, kNameForm, issuer, 256);
        ToUtf8(subject, facts_->subject, sizeof facts_->subject);
        ToUtf8(issuer, facts_->issuer, sizeof facts_->issuer);
        Unquote(facts_->subject);
        Unquote(facts_->issuer);
    }

    // A chain that would take long to check against its name constraints is refused before it
    // is built: the constraints of the certificates the server sent, against the server's names.
    ChainFacts facts;
    ReadNames(cert.cert, peer_, &facts);
    {
        std::uint64_t constraints = 0;
        PCCERT_CONTEXT sent = nullptr;
        while ((sent = ::CertEnumCertificatesInStore(cert.cert->hCertStore, sent)) != nullptr) {
            constraints += NameConstraintsOf(sent->pCertInfo);
        }
        if (Fault fault = CheckNameConstraintWork(constraints, facts.names)) {
            return Fail(fault.kind, "%s", fault.reason.c_str());
        }
    }

    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    ChainContext chain;
    // The intermediates the server sent are in the certificate's own store.
    if (!sspi_.Chained([&] {
            return ::CertGetCertificateChain(nullptr, cert.cert, nullptr, cert.cert->hCertStore,
                                             &chainPara, 0, nullptr, &chain.chain);
        })) {
        return Fail(Failure::CertificateRejected,
                    "the certificate's chain cannot be built "
                    "(error %lu)",
                    static_cast<unsigned long>(::GetLastError()));
    }

    if (chain.chain->cChain == 0 || chain.chain->rgpChain[0]->cElement == 0) {
        return Fail(Failure::CertificateRejected, "the certificate's chain is empty");
    }
    const CERT_SIMPLE_CHAIN* simple = chain.chain->rgpChain[0];
    Fault result;
    DWORD trust = chain.chain->TrustStatus.dwErrorStatus;
    DWORD anchor = simple->cElement - 1;
    bool partial = false;
    if ((trust & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0) {
        DWORD errors = trust;
        const DWORD trusted = TrustedAnchor(*simple, &errors);
        if (trusted < simple->cElement) {
            anchor = trusted;
            trust = errors;
            partial = true;
        }
    }
    if (trust != 0) {
        const bool selfSigned =
            simple->cElement == 1 &&
            (simple->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
        if ((trust & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
            result = Fail(Failure::CertificateExpired, "certificate has expired");
        } else if ((trust & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0 && selfSigned) {
            result = Fail(Failure::CertificateSelfSigned,
                          "the certificate is self-signed and not trusted");
        } else if ((trust & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0) {
            result =
                Fail(Failure::CertificateUnknownIssuer, "the certificate's issuer is not trusted");
        } else {
            result = Fail(Failure::CertificateRejected,
                          "the certificate was refused (trust status 0x%08lX)",
                          static_cast<unsigned long>(trust));
        }
    } else {
        // The SSL policy checks the chain as a server's. The name is the front's rules' (wine's
        // policy takes partial wildcards and never an IP address), and a chain that ends on a
        // trusted certificate short of a root was judged above.
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.fdwChecks = kIgnoreNameCheck | (partial ? kIgnoreUnknownIssuer : 0);
        ssl.pwszServerName = wideHost_;
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS verdict{};
        verdict.cbSize = sizeof verdict;
        if (!sspi_.Chained([&] {
                return ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.chain,
                                                          &policy, &verdict);
            })) {
            result = Fail(Failure::CertificateRejected,
                          "the certificate's policy check failed "
                          "(error %lu)",
                          static_cast<unsigned long>(::GetLastError()));
        } else if (verdict.dwError == static_cast<DWORD>(CERT_E_EXPIRED)) {
            result = Fail(Failure::CertificateExpired, "certificate has expired");
        } else if (verdict.dwError == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) ||
                   verdict.dwError == static_cast<DWORD>(CERT_E_CHAINING)) {
            result =
                Fail(Failure::CertificateUnknownIssuer, "the certificate's issuer is not trusted");
        } else if (verdict.dwError != 0) {
            result = Fail(Failure::CertificateRejected,
                          "the certificate was refused (policy error 0x%08lX)",
                          static_cast<unsigned long>(verdict.dwError));
        }
    }
    if (result) {
        return result;
    }
    // The rules every backend's chain keeps, over the chain up to its anchor.
    for (DWORD i = 0; i <= anchor; ++i) {
        if (CertificateFacts* certificate = facts.Add()) {
            ReadCertificate(simple->rgpElement[i]->pCertContext, certificate);
        }
    }
    if (Fault fault = CheckChain(facts)) {
        return Fail(fault.kind, "%s", fault.reason.c_str());
    }
    return Failure::None;
}

Fault SchannelBackend::Send(const char* data, std::size_t size, std::uint32_t timeoutMs)
{
    if (state_ != State::Open && state_ != State::PeerClosed) return Unusable(Failure::SendFailed);
    const std::size_t header = sizes_.cbHeader;
    const std::size_t trailer = sizes_.cbTrailer;
    const std::size_t most = sizes_.cbMaximumMessage;
    while (size > 0) {
        const std::size_t records = (size + most - 1) / most;
        const std::size_t batch = records < kRecordsPerSend ? records : kRecordsPerSend;
        if (!output_.Reserve(batch * (header + most + trailer))) {
            return Fail(Failure::TlsRecordFailed, "out of memory");
        }
        std::size_t used = 0;
        for (std::size_t i = 0; i < batch && size > 0; ++i) {
            const std::size_t piece = size < most ? size : most;
            char* at = output_.data() + used;
            std::memcpy(at + header, data, piece);
            SecBuffer buffers[4] = {
                {static_cast<unsigned long>(header), SECBUFFER_STREAM_HEADER, at},
                {static_cast<unsigned long>(piece), SECBUFFER_DATA, at + header},
                {static_cast<unsigned long>(trailer), SECBUFFER_STREAM_TRAILER,
                 at + header + piece},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = sspi_.Serialized(
                [&] { return sspi_->EncryptMessage(context_.get(), 0, &desc, 0); });
            if (status != SEC_E_OK) {
                return FailStatus(Failure::TlsRecordFailed, status);
            }
            used += buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
            data += piece;
            size -= piece;
        }
        if (Fault sent = lower_.Send(output_.data(), used, timeoutMs)) {
            return sent;
        }
    }
    return Failure::None;
}

void SchannelBackend::DropPlaintext()
{
    const std::size_t tail = inputSize_ - tailBegin_;
    if (tail > 0 && tailBegin_ > 0) {
        std::memmove(input_.data(), input_.data() + tailBegin_, tail);
    }
    inputSize_ = tail;
    plainBegin_ = plainEnd_ = tailBegin_ = 0;
}

Fault SchannelBackend::Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                               std::size_t* received)
{
    *received = 0;
    for (;;) {
        if (plainEnd_ > plainBegin_) {
            const std::size_t held = plainEnd_ - plainBegin_;
            const std::size_t count = held < capacity ? held : capacity;
            std::memcpy(buffer, input_.data() + plainBegin_, count);
            plainBegin_ += count;
            if (plainBegin_ == plainEnd_) DropPlaintext();
            *received = count;
            return Failure::None;
        }
        if (state_ == State::PeerClosed) return Failure::ConnectionClosed;
        if (state_ != State::Open) return Unusable(Failure::ReceiveFailed);

        if (inputSize_ > 0) {
            // The record type is in the clear (RFC 5246 6.2.1): an alert is 21.
            const bool alert = static_cast<unsigned char>(input_.data()[0]) == 21;
            SecBuffer buffers[4] = {
                {static_cast<unsigned long>(inputSize_), SECBUFFER_DATA, input_.data()},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = sspi_.Serialized(
                [&] { return sspi_->DecryptMessage(context_.get(), &desc, 0, nullptr); });
            if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE ||
                status == SEC_I_CONTEXT_EXPIRED) {
                const SecBuffer* plain = nullptr;
                std::size_t extra = 0;
                for (const SecBuffer& b : buffers) {
                    if (b.BufferType == SECBUFFER_DATA) plain = &b;
                    if (b.BufferType == SECBUFFER_EXTRA) extra = b.cbBuffer;
                }
                if (extra > inputSize_) extra = 0;
                tailBegin_ = inputSize_ - extra;
                if (plain != nullptr && plain->cbBuffer > 0) {
                    // Decrypted in place: the plaintext lies within the record.
                    const char* at = static_cast<const char*>(plain->pvBuffer);
                    if (at < input_.data() || at + plain->cbBuffer > input_.data() + tailBegin_) {
                        return Fail(Failure::TlsRecordFailed,
                                    "a record was decrypted out of place");
                    }
                    plainBegin_ = static_cast<std::size_t>(at - input_.data());
                    plainEnd_ = plainBegin_ + plain->cbBuffer;
                } else {
                    plainBegin_ = plainEnd_ = 0;
                }
                if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && alert)) {
                    // The server's close_notify (wine reads it as an empty SEC_E_OK).
                    state_ = State::PeerClosed;
                    continue;
                }
                if (status == SEC_I_RENEGOTIATE && !tls13_) {
                    // A TLS 1.2 server asks for a new handshake, with a certificate that would
                    // not be checked again: refused, as browsers refuse it.
                    return Fail(Failure::TlsRenegotiationRefused,
                                "the server asked for a renegotiation");
                }
                if (status == SEC_I_RENEGOTIATE) {
                    // TLS 1.3's messages after the handshake (a session ticket, a key update):
                    // the records after this one go to the handshake.
                    if (plainEnd_ > plainBegin_) {
                        return Fail(Failure::TlsRecordFailed, "data came with a renegotiation");
                    }
                    DropPlaintext();
                    if (Fault negotiated = Negotiate(false, timeoutMs)) return negotiated;
                    state_ = State::Open;
                    continue;
                }
                if (plainEnd_ == plainBegin_) DropPlaintext();  // an empty record
                continue;
            }
            if (status != SEC_E_INCOMPLETE_MESSAGE) {
                return FailStatus(Failure::TlsRecordFailed, status);
            }
        }
        Fault got = ReadMore(timeoutMs, false);
        if (got.kind == Failure::ConnectionClosed) {
            return Fail(Failure::TlsTruncated, "the connection ended without close_notify");
        }
        if (got) {
            return got;
        }
    }
}

void SchannelBackend::Close()
{
    if (context_.valid() && (state_ == State::Open || state_ == State::PeerClosed) &&
        lower_.IsOpen()) {
        // close_notify (RFC 8446 6.1), also in answer to the server's (RFC 5246 7.2.1): the
        // shutdown token, then one call for its record.
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
        if (sspi_.Serialized([&] {
                return sspi_->ApplyControlToken(context_.get(), &controlDesc);
            }) == SEC_E_OK) {
            ContextBuffer token;
            SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &token.buffer};
            ULONG attributes = 0;
            const SECURITY_STATUS status = sspi_.Serialized([&] {
                return sspi_->InitializeSecurityContextW(
                    sspi_.Credentials(), context_.get(),
                    peer_.kind != HostKind::Name ? nullptr : wideHost_, kContextFlags, 0, 0,
                    nullptr, 0, nullptr, &outDesc, &attributes, nullptr);
            });
            if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) {
                SendToken(token.buffer, kCloseNotifyMs);
            }
        }
    }
    context_.Reset();
    if (state_ != State::Failed) state_ = State::Idle;
    inputSize_ = plainBegin_ = plainEnd_ = tailBegin_ = 0;
}

}  // namespace

bool TlsBuilt()
{
    return true;
}

std::unique_ptr<TlsBackend> CreateTlsBackend(Transport& lower, const TlsOptions& options)
{
    return std::unique_ptr<TlsBackend>(new (std::nothrow) SchannelBackend(lower, options));
}

void ReleaseTlsBackend()
{
    ThePackage().Release();
}

}  // namespace bgfetch::platform
