// The TLS backend of OpenSSL 3. OpenSSL works on a BIO pair and never touches the socket: what it
// writes is drained from the network side of the pair and sent through the lower transport, what
// the lower transport receives is written into it. So a Wake, each wait's time-out and every
// socket error are the lower transport's, during the handshake too.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "base/ascii.h"
#include "platform/thread.h"
#include "platform/tls.h"
#include "platform/tls_backend.h"

namespace bgfetch::platform {
namespace {

// RFC 7301: the protocol list, each name after its length.
constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// The pair's buffers: the side OpenSSL writes to holds a whole flight or a few records; the side
// the network writes to takes a few records per lower receive, so a large body costs one receive
// per few records, not one per record.
constexpr std::size_t kToNetwork = 32 * 1024;
constexpr std::size_t kFromNetwork = 64 * 1024;
// The time a close_notify may take: none; it goes when the socket takes it at once.
constexpr std::uint32_t kCloseNotifyMs = 0;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// What a kept session is kept for: the peer's name or address, as SNI and the certificate's check
// had it, and its port. A session is offered to the very peer it was made with, never to another
// name of the same address.
struct SessionKey {
    BoundedString<kMaxHost> name;
    HostKind kind = HostKind::Name;
    std::uint16_t port = 0;

    void Set(const TlsPeer& peer)
    {
        name.Assign(peer.name);
        kind = peer.kind;
        port = peer.port;
    }
    // A host's name in any letter case is the same name (RFC 4343).
    bool Is(const SessionKey& other) const
    {
        return kind == other.kind && port == other.port &&
               ascii::EqualsIgnoreCase(name.view(), other.name.view());
    }
};

// The sessions kept for resumption: one per peer, at most kMaxTlsSessions, the one kept longest
// replaced first. Many workers keep and take sessions at once, so every entry is under the lock;
// the entries are in place, so keeping one allocates nothing.
class SessionCache {
public:
    SessionCache() = default;
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;

    // Keeps `session` for `key`, in place of the one kept for it before.
    void Keep(const SessionKey& key, SessionPtr session);
    // A session of the caller's to offer to `key`, or null, and in `*stamp` which keeping it
    // came from. A TLS 1.3 one leaves the cache (RFC 8446 C.4: a ticket serves one connection);
    // of a TLS 1.2 one (RFC 5077, or a session ID) the caller gets a copy, so that no two
    // connections share one object, and the session stays for the next connection. One that has
    // timed out, or whose certificate has expired, goes instead.
    SessionPtr Take(const SessionKey& key, std::uint64_t* stamp);
    // The session kept for `key` goes, if it is still the one of `stamp`: it was offered and not
    // taken up, or the handshake that offered it failed.
    void Drop(const SessionKey& key, std::uint64_t stamp);
    // The library's end: every session goes, and none is kept after.
    void End();

private:
    struct Entry {
        SessionKey key;
        SessionPtr session;
        std::uint64_t stamp = 0;  // when it was kept: the smallest goes first
    };
    Entry* Find(const SessionKey& key);

    Lock lock_;
    Entry entries_[kMaxTlsSessions];
    std::uint64_t clock_ = 0;
    bool ended_ = false;
};

SessionCache::Entry* SessionCache::Find(const SessionKey& key)
{
    for (Entry& entry : entries_) {
        if (entry.session && entry.key.Is(key)) return &entry;
    }
    return nullptr;
}

void SessionCache::Keep(const SessionKey& key, SessionPtr session)
{
    SessionPtr replaced;  // freed after the lock is let go
    LockGuard guard(lock_);
    if (ended_ || !session) {
        replaced = std::move(session);
        return;
    }
    Entry* slot = Find(key);
    for (std::size_t i = 0; slot == nullptr && i < kMaxTlsSessions; ++i) {
        if (!entries_[i].session) slot = &entries_[i];
    }
    if (slot == nullptr) {
        slot = &entries_[0];
        for (Entry& entry : entries_) {
            if (entry.stamp < slot->stamp) slot = &entry;
        }
    }
    replaced = std::move(slot->session);
    slot->key = key;
    slot->session = std::move(session);
    slot->stamp = ++clock_;
}

// Whether a kept session may still be offered: within its lifetime (the server's hint for a
// TLS 1.3 ticket, RFC 8446 4.6.1), and its server's certificate, checked when it was made, not
// expired since.
bool StillFit(const SSL_SESSION* session)
{
    const long made = static_cast<long>(SSL_SESSION_get_time(session));
    const long lifetime = static_cast<long>(SSL_SESSION_get_timeout(session));
    const long now = static_cast<long>(std::time(nullptr));
    if (now < made || now - made >= lifetime) return false;
    X509* leaf = SSL_SESSION_get0_peer(const_cast<SSL_SESSION*>(session));
    return leaf != nullptr && X509_cmp_current_time(X509_get0_notAfter(leaf)) > 0;
}

SessionPtr SessionCache::Take(const SessionKey& key, std::uint64_t* stamp)
{
    SessionPtr unfit;  // freed after the lock is let go
    LockGuard guard(lock_);
    *stamp = 0;
    Entry* entry = ended_ ? nullptr : Find(key);
    if (entry == nullptr) return nullptr;
    if (!StillFit(entry->session.get())) {
        unfit = std::move(entry->session);
        return nullptr;
    }
    *stamp = entry->stamp;
    if (SSL_SESSION_get_protocol_version(entry->session.get()) >= TLS1_3_VERSION) {
        return std::move(entry->session);
    }
    return SessionPtr(SSL_SESSION_dup(entry->session.get()));
}

void SessionCache::Drop(const SessionKey& key, std::uint64_t stamp)
{
    SessionPtr dropped;
    LockGuard guard(lock_);
    Entry* entry = Find(key);
    if (entry != nullptr && entry->stamp == stamp) dropped = std::move(entry->session);
}

void SessionCache::End()
{
    LockGuard guard(lock_);
    for (Entry& entry : entries_) entry.session.reset();
    ended_ = true;
}

// The one client context of the library, made at the first TLS connection and freed when the
// library is unloaded (or the process ends). Loading the trust store's paths costs more than the
// rest of a connection's set-up, and the library makes a connection per request, so every
// connection shares it; OpenSSL lets many SSL objects use one context at once. Each SSL holds a
// reference of its own, so a connection still open at the end keeps the context it uses. A
// context that could not be made (no memory) is tried again by the next connection.
class SharedContext {
public:
    SharedContext()
    {
        // OpenSSL registers its own clean-up at exit here, before this object's destructor is
        // registered (a function's static, once made): the destructor runs first.
        OPENSSL_init_ssl(0, nullptr);
    }
    SharedContext(const SharedContext&) = delete;
    SharedContext& operator=(const SharedContext&) = delete;
    ~SharedContext()
    {
        sessions_.End();
        LockGuard guard(lock_);
        context_.reset();
        ended_ = true;
    }

    SessionCache& Sessions() { return sessions_; }

    // A new connection's SSL object, null when out of memory (or at the end).
    SslPtr NewSsl()
    {
        LockGuard guard(lock_);
        if (ended_) {
            return nullptr;
        }
        if (!context_) {
            context_ = MakeContext();
            if (!context_) {
                return nullptr;
            }
        }
        return SslPtr(SSL_new(context_.get()));
    }

private:
    static CtxPtr MakeContext()
    {
        CtxPtr context(SSL_CTX_new(TLS_client_method()));
        if (!context) {
            return nullptr;
        }
        if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_alpn_protos(context.get(), kAlpn, sizeof kAlpn) != 0) {
            return nullptr;
        }
        // The trust store: OpenSSL's default file (SSL_CERT_FILE, or the system's bundle), read
        // whole here, once, and its default directory (SSL_CERT_DIR, or the system's) when that
        // variable names one or the file brought no certificate. Not
        // SSL_CTX_set_default_verify_paths: the default store it adds besides lists the whole
        // directory at every handshake.
        X509_STORE* store = SSL_CTX_get_cert_store(context.get());
        SSL_CTX_set_default_verify_file(context.get());
        const bool fileHasCertificates = sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) > 0;
        const char* directory = std::getenv(X509_get_default_cert_dir_env());
        if (!fileHasCertificates || (directory != nullptr && directory[0] != '\0')) {
            SSL_CTX_set_default_verify_dir(context.get());
        }
        ERR_clear_error();
        // OpenSSL 3.0 works out a certificate's extensions at its first use and tests whether it
        // has done so without a lock: for the trusted certificates, which every connection's
        // check shares, that first use is here, before any connection can see them.
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
                X509_check_purpose(certificate, -1, 0);
            }
        }
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, NoteCertificate);
        // A trusted certificate is an anchor, self-signed or not, as the trust store meant it.
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context.get()), X509_V_FLAG_PARTIAL_CHAIN);
        SSL_CTX_set_cert_verify_callback(context.get(), VerifyChain, nullptr);
        // A server's HelloRequest is answered with no_renegotiation, and the connection fails:
        // a certificate presented after the first is never taken.
        SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
        // Each new client session is handed to NewSession, TLS 1.3's tickets too, which come
        // after the handshake (RFC 8446 4.6.1); OpenSSL's own store, keyed by session ID, keeps
        // none. Nothing is offered unless a connection sets a session of its own.
        SSL_CTX_set_session_cache_mode(context.get(),
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(context.get(), NewSession);
        return context;
    }

    // Called for each certificate of the chain as it is checked; changes no verdict.
    static int NoteCertificate(int verdict, X509_STORE_CTX* store);
    // The chain's whole check: the bound on its name constraints first, then OpenSSL's own
    // verification, then the rules every backend's chain keeps (CheckChain).
    static int VerifyChain(X509_STORE_CTX* store, void* unused);
    // A session the server made for a connection: 1 when the connection keeps it (and the
    // reference with it), 0 when OpenSSL frees it.
    static int NewSession(SSL* ssl, SSL_SESSION* session);

    Lock lock_;
    CtxPtr context_;
    bool ended_ = false;
    SessionCache sessions_;
};

SharedContext& Context()
{
    static SharedContext context;
    return context;
}

Failure FailureOfVerify(long result)
{
    switch (result) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return Failure::CertificateExpired;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return Failure::CertificateNameMismatch;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return Failure::CertificateSelfSigned;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return Failure::CertificateUnknownIssuer;
        case X509_V_ERR_EE_KEY_TOO_SMALL:
        case X509_V_ERR_CA_KEY_TOO_SMALL:
            return Failure::CertificateWeakKey;
        case X509_V_ERR_CA_MD_TOO_WEAK:
            return Failure::CertificateWeakSignature;
        case X509_V_ERR_ISSUER_NAME_EMPTY:
            return Failure::CertificateEmptyIssuer;
        default:
            return Failure::CertificateRejected;
    }
}

// A handshake error of OpenSSL's that says the server offers no protocol we accept.
bool IsOldProtocol(unsigned long error)
{
    if (ERR_GET_LIB(error) != ERR_LIB_SSL) {
        return false;
    }
    switch (ERR_GET_REASON(error)) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_WRONG_SSL_VERSION:
            return true;
        default:
            return false;
    }
}

// A name in RFC 2253's form ("CN=localhost,O=Test"), cut to fit `out`.
void FormatName(const X509_NAME* name, char* out, std::size_t size)
{
    out[0] = '\0';
    BioPtr memory(BIO_new(BIO_s_mem()));
    if (!memory || name == nullptr) {
        return;
    }
    X509_NAME_print_ex(memory.get(), name, 0, XN_FLAG_RFC2253);
    const int got = BIO_read(memory.get(), out, static_cast<int>(size - 1));
    out[got > 0 ? got : 0] = '\0';
}

// The permitted and excluded subtrees of a certificate's name constraints.
std::uint32_t NameConstraintsOf(X509* certificate)
{
    auto* constraints = static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(certificate, NID_name_constraints, nullptr, nullptr));
    if (constraints == nullptr) return 0;
    // A stack that is not there counts -1.
    const int permitted = sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees);
    const int excluded = sk_GENERAL_SUBTREE_num(constraints->excludedSubtrees);
    NAME_CONSTRAINTS_free(constraints);
    return static_cast<std::uint32_t>(permitted > 0 ? permitted : 0) +
           static_cast<std::uint32_t>(excluded > 0 ? excluded : 0);
}

class OpenSslBackend final : public TlsBackend {
public:
    OpenSslBackend(Transport& lower, const TlsOptions& options) : lower_(lower), options_(options)
    {
    }
    ~OpenSslBackend() override { Close(); }

    Fault Handshake(const TlsPeer& peer, std::uint32_t timeoutMs, HandshakeFacts* facts) override;
    Fault Send(const char* data, std::size_t size, std::uint32_t timeoutMs) override;
    Fault Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                  std::size_t* received) override;
    void Close() override;

    // The server's certificate, as the chain's check sees it: its names, for the trace, which
    // tells them whether the check succeeds or not (a refused certificate is not kept).
    void NoteLeaf(const X509* leaf);
    // The front's rules over the chain that `store` has verified, whose leaf's names `facts`
    // holds already; false, with the refusal kept, when they refuse it.
    bool KeepsRules(X509_STORE_CTX* store, ChainFacts* facts);
    const TlsPeer* peer() const { return peer_; }
    // A server's HelloRequest came: once the handshake is done, renegotiation is refused.
    void NoteHelloRequest() { helloRequested_ = helloRequested_ || usable_; }
    // The chain is refused before OpenSSL checks it.
    void Refuse(Fault fault) { refusal_ = std::move(fault); }
    // The chain passed every check: OpenSSL's and the front's rules.
    void NoteVerified() { verified_ = true; }
    // A session the server made for this connection: a copy of it is kept, if it may be.
    void KeepSession(const SSL_SESSION* session);

private:
    // A new SSL object over a new pair, for `peer`; false when out of memory.
    bool Start(const TlsPeer& peer);
    Fault Negotiate(std::uint32_t timeoutMs);
    // Sends everything OpenSSL has written, a buffer at a time (a flight fits in one).
    Fault Flush(std::uint32_t timeoutMs);
    // One receive of the lower transport into the pair. ConnectionClosed: the peer's FIN, which
    // OpenSSL is then told of (it reads an end after what is in hand).
    Fault Fill(std::uint32_t timeoutMs);
    Fault Fail(Failure kind, const char* words);
    Fault FailHandshake();
    Fault FailRecord(int result);
    void NoteHandshake();
    Fault FailRenegotiation();
    // The session kept for the peer, set to be offered, when sessions are resumed and one is.
    void OfferSession();
    // A resumed session stands for a verified chain only if it was ours to offer to this peer,
    // its verification's result passed, and the certificate it holds names the peer.
    Fault CheckResumed();
    // After the handshake: a session offered and not taken up goes; one made by a handshake that
    // passed every check is kept.
    void SettleSessions(bool succeeded);

    Transport& lower_;
    const TlsOptions options_;
    BioPtr network_;  // the pair's side for the wire; OpenSSL owns the other through `ssl_`
    SslPtr ssl_;
    bool usable_ = false;              // the handshake is done and no fatal error came since
    bool peerClosed_ = false;          // the lower transport read the peer's FIN
    Failure failed_ = Failure::None;   // the failure that ended the session, if one did
    HandshakeFacts* facts_ = nullptr;  // during a traced handshake
    const TlsPeer* peer_ = nullptr;    // during a handshake
    Fault refusal_;                    // the front's rules' refusal of the chain
    bool helloRequested_ = false;
    SessionKey key_;                  // the peer, for the sessions kept after the handshake
    bool verified_ = false;           // the chain passed every check, or a resumed one did
    bool resumed_ = false;            // the handshake took up the offered session
    SessionPtr offered_;              // the session offered, while the handshake lasts
    std::uint64_t offeredStamp_ = 0;  // which keeping of the peer's session it came from
    SessionPtr pending_;              // a session made during the handshake, kept if it holds
    char wire_[kFromNetwork];
};

// A message of the record layer went by: a HelloRequest from the server is noted.
void NoteMessage(int written, int, int type, const void* message, std::size_t size, SSL* ssl, void*)
{
    if (!written && type == SSL3_RT_HANDSHAKE && size >= 1 &&
        static_cast<const unsigned char*>(message)[0] == SSL3_MT_HELLO_REQUEST) {
        if (auto* backend = static_cast<OpenSslBackend*>(SSL_get_app_data(ssl))) {
            backend->NoteHelloRequest();
        }
    }
}

bool IsWeakDigest(int digest)
{
    return digest == NID_md5 || digest == NID_md5_sha1 || digest == NID_md4 || digest == NID_md2 ||
           digest == NID_sha1;
}

void ReadCertificate(X509* certificate, CertificateFacts* out)
{
    if (EVP_PKEY* key = X509_get0_pubkey(certificate)) {
        switch (EVP_PKEY_get_base_id(key)) {
            case EVP_PKEY_RSA:
            case EVP_PKEY_RSA_PSS:
                out->key = CertificateFacts::Key::Rsa;
                break;
            case EVP_PKEY_DSA:
                out->key = CertificateFacts::Key::Dsa;
                break;
            case EVP_PKEY_EC:
                out->key = CertificateFacts::Key::Ec;
                break;
            default:
                break;
        }
        out->keyBits = static_cast<std::uint32_t>(EVP_PKEY_get_bits(key));
    }
    int digest = NID_undef;
    int algorithm = NID_undef;
    if (OBJ_find_sigid_algs(X509_get_signature_nid(certificate), &digest, &algorithm) == 1) {
        out->weakSignature = IsWeakDigest(digest);
    }
    out->emptyIssuer = X509_NAME_entry_count(X509_get_issuer_name(certificate)) == 0;
    out->nameConstraints = NameConstraintsOf(certificate);
}

// The names a constraint is checked against, and of them the peer's kind, into `chain`.
void ReadNames(X509* leaf, const TlsPeer& peer, ChainFacts* chain)
{
    chain->names = static_cast<std::uint32_t>(X509_NAME_entry_count(X509_get_subject_name(leaf)));
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        ++chain->names;
        if (name->type == GEN_DNS && peer.kind == HostKind::Name) {
            const ASN1_STRING* text = name->d.dNSName;
            ++chain->namesOfKind;
            chain->peerNamed =
                chain->peerNamed ||
                DnsNameMatches(
                    std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                     static_cast<std::size_t>(ASN1_STRING_length(text))),
                    peer);
        } else if (name->type == GEN_IPADD && peer.kind != HostKind::Name) {
            const ASN1_STRING* address = name->d.iPAddress;
            ++chain->namesOfKind;
            chain->peerNamed =
                chain->peerNamed ||
                AddressMatches(ASN1_STRING_get0_data(address),
                               static_cast<std::size_t>(ASN1_STRING_length(address)), peer);
        }
    }
    GENERAL_NAMES_free(names);
}

bool OpenSslBackend::KeepsRules(X509_STORE_CTX* store, ChainFacts* facts)
{
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        if (CertificateFacts* certificate = facts->Add()) {
            ReadCertificate(sk_X509_value(chain, i), certificate);
        }
    }
    refusal_ = CheckChain(*facts);
    return !refusal_;
}

int SharedContext::VerifyChain(X509_STORE_CTX* store, void*)
{
    const auto* ssl = static_cast<const SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* backend = ssl != nullptr ? static_cast<OpenSslBackend*>(SSL_get_app_data(ssl)) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (backend == nullptr || backend->peer() == nullptr || leaf == nullptr) {
        return X509_verify_cert(store);
    }
    // A chain that would take long to check against its name constraints is refused first.
    std::uint64_t constraints = NameConstraintsOf(leaf);
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
    for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
        constraints += NameConstraintsOf(sk_X509_value(sent, i));
    }
    ChainFacts facts;
    ReadNames(leaf, *backend->peer(), &facts);
    if (Fault fault = CheckNameConstraintWork(constraints, facts.names)) {
        backend->Refuse(std::move(fault));
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // Keys and signature algorithms are the rules' to judge, for every backend alike.
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(store), 0);
    if (X509_verify_cert(store) != 1) {
        return 0;
    }
    if (!backend->KeepsRules(store, &facts)) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    backend->NoteVerified();
    return 1;
}

int SharedContext::NewSession(SSL* ssl, SSL_SESSION* session)
{
    auto* backend = static_cast<OpenSslBackend*>(SSL_get_app_data(ssl));
    if (backend != nullptr) backend->KeepSession(session);
    return 0;  // the reference handed over goes back: the cache keeps a copy of its own
}

void OpenSslBackend::KeepSession(const SSL_SESSION* session)
{
    // Only a session the server means to resume, from a handshake that passed every check.
    if (!options_.resumeSessions || SSL_SESSION_is_resumable(session) != 1 ||
        SSL_get_verify_result(ssl_.get()) != X509_V_OK || (usable_ && !verified_)) {
        return;
    }
    // A copy, so that no session is both the cache's and a connection's: a shared one would be
    // freed by whichever reference goes last, counted where the cache's lock does not order it.
    SessionPtr copy(SSL_SESSION_dup(session));
    if (!copy) {
        return;
    }
    if (usable_) {
        // TLS 1.3: a ticket after the handshake.
        Context().Sessions().Keep(key_, std::move(copy));
    } else {
        // TLS 1.2: made during the handshake, kept once it is done.
        pending_ = std::move(copy);
    }
}

void OpenSslBackend::OfferSession()
{
    if (!options_.resumeSessions) {
        return;
    }
    offered_ = Context().Sessions().Take(key_, &offeredStamp_);
    if (offered_ && SSL_set_session(ssl_.get(), offered_.get()) != 1) {
        offered_.reset();
    }
}

Fault OpenSslBackend::CheckResumed()
{
    resumed_ = SSL_session_reused(ssl_.get()) == 1;
    if (!resumed_) {
        return Failure::None;
    }
    // RFC 5077 3.1, RFC 8446 2.2: the server sends no certificate when it takes a session up;
    // the session holds the one that the handshake it came from verified.
    ChainFacts names;
    if (X509* leaf = SSL_get0_peer_certificate(ssl_.get())) {
        ReadNames(leaf, *peer_, &names);
    }
    if (!offered_ || SSL_get_verify_result(ssl_.get()) != X509_V_OK || !names.peerNamed) {
        return Fail(Failure::CertificateRejected, "a resumed session not verified for this peer");
    }
    verified_ = true;
    return Failure::None;
}

void OpenSslBackend::SettleSessions(bool succeeded)
{
    if (offered_ && (!succeeded || !resumed_)) {
        Context().Sessions().Drop(key_, offeredStamp_);
    }
    if (succeeded && verified_ && pending_) {
        Context().Sessions().Keep(key_, std::move(pending_));
    }
    pending_.reset();
    offered_.reset();
}

int SharedContext::NoteCertificate(int verdict, X509_STORE_CTX* store)
{
    const auto* ssl = static_cast<const SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl != nullptr) {
        if (auto* backend = static_cast<OpenSslBackend*>(SSL_get_app_data(ssl))) {
            backend->NoteLeaf(X509_STORE_CTX_get0_cert(store));
        }
    }
    return verdict;
}

void OpenSslBackend::NoteLeaf(const X509* leaf)
{
    if (facts_ == nullptr || facts_->subject[0] != '\0' || leaf == nullptr) {
        return;
    }
    FormatName(X509_get_subject_name(leaf), facts_->subject, sizeof facts_->subject);
    FormatName(X509_get_issuer_name(leaf), facts_->issuer, sizeof facts_->issuer);
}

bool OpenSslBackend::Start(const TlsPeer& peer)
{
    ssl_ = Context().NewSsl();
    if (!ssl_) {
        return false;
    }
    BIO* inner = nullptr;
    BIO* outer = nullptr;
    if (BIO_new_bio_pair(&inner, kToNetwork, &outer, kFromNetwork) != 1) {
        return false;
    }
    network_.reset(outer);
    SSL_set_bio(ssl_.get(), inner, inner);
    SSL_set_app_data(ssl_.get(), this);
    SSL_set_msg_callback(ssl_.get(), NoteMessage);
    SSL_set_connect_state(ssl_.get());
    // RFC 6066 3: no IP literal as a server name. The certificate's names are checked by the
    // front's rules (KeepsRules), for a name and for an address alike.
    if (peer.kind == HostKind::Name && SSL_set_tlsext_host_name(ssl_.get(), peer.name) != 1) {
        return false;
    }
    OfferSession();
    return true;
}

Fault OpenSslBackend::Handshake(const TlsPeer& peer, std::uint32_t timeoutMs, HandshakeFacts* facts)
{
    Close();
    failed_ = Failure::None;
    peerClosed_ = false;
    helloRequested_ = false;
    refusal_ = Fault();
    facts_ = facts;
    peer_ = &peer;
    key_.Set(peer);
    verified_ = false;
    resumed_ = false;
    ERR_clear_error();
    Fault fault;
    if (!Start(peer)) {
        ERR_clear_error();
        fault = Fail(Failure::TlsHandshakeFailed, "out of memory");
    } else {
        fault = Negotiate(timeoutMs);
    }
    if (!fault) {
        fault = CheckResumed();
    }
    if (!fault) {
        NoteHandshake();
    }
    SettleSessions(!fault);
    facts_ = nullptr;
    peer_ = nullptr;
    return fault;
}

Fault OpenSslBackend::Negotiate(std::uint32_t timeoutMs)
{
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_.get());
        const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
        if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ &&
            error != SSL_ERROR_WANT_WRITE) {
            // The alert OpenSSL wrote goes if the socket takes it at once; the refusal stands
            // whatever becomes of it.
            Fault failure = FailHandshake();
            Flush(kCloseNotifyMs);
            return failure;
        }
        // TLS 1.3: the client's Finished ends the handshake and needs no answer; it goes with
        // the request, in one send, which a small second send held back by Nagle's algorithm
        // until the server's delayed acknowledgement would not.
        const bool holdLast = error == SSL_ERROR_NONE && SSL_version(ssl_.get()) >= TLS1_3_VERSION;
        if (!holdLast) {
            if (Fault sent = Flush(timeoutMs)) {
                return sent;
            }
        }
        if (error == SSL_ERROR_NONE) {
            usable_ = true;
            return Failure::None;
        }
        if (error == SSL_ERROR_WANT_READ) {
            const bool ended = peerClosed_;
            Fault got = Fill(timeoutMs);
            if (got.kind == Failure::ConnectionClosed && ended) {
                return FailHandshake();  // more wanted after the end it was told of
            }
            if (got && got.kind != Failure::ConnectionClosed) {
                return got;
            }
        }
    }
}

Fault OpenSslBackend::Flush(std::uint32_t timeoutMs)
{
    for (;;) {
        std::size_t size = 0;
        while (size < sizeof wire_) {
            const int got =
                BIO_read(network_.get(), wire_ + size, static_cast<int>(sizeof wire_ - size));
            if (got <= 0) {
                break;
            }
            size += static_cast<std::size_t>(got);
        }
        if (size == 0) {
            return Failure::None;
        }
        if (Fault sent = lower_.Send(wire_, size, timeoutMs)) {
            return sent;
        }
    }
}

Fault OpenSslBackend::Fill(std::uint32_t timeoutMs)
{
    if (peerClosed_) {
        return Failure::ConnectionClosed;
    }
    std::size_t room = BIO_ctrl_get_write_guarantee(network_.get());
    if (room > sizeof wire_) {
        room = sizeof wire_;
    }
    if (room == 0) {
        // OpenSSL wants more while the pair is full: it cannot come.
        return Fail(Failure::TlsRecordFailed, "record too large");
    }
    std::size_t got = 0;
    Fault fault = lower_.Receive(wire_, room, timeoutMs, &got);
    if (fault.kind == Failure::ConnectionClosed) {
        // OpenSSL reads the end after what is in hand, and says whether it came too early.
        peerClosed_ = true;
        BIO_shutdown_wr(network_.get());
        return fault;
    }
    if (fault) {
        return fault;
    }
    // The guarantee holds: it all goes in.
    BIO_write(network_.get(), wire_, static_cast<int>(got));
    return Failure::None;
}

Fault OpenSslBackend::Fail(Failure kind, const char* words)
{
    usable_ = false;
    failed_ = kind;
    Fault fault(kind);
    fault.reason.Assign(std::string_view(words).substr(0, fault.reason.kCapacity));
    return fault;
}

Fault OpenSslBackend::FailHandshake()
{
    const long verify = SSL_get_verify_result(ssl_.get());
    const unsigned long error = ERR_peek_error();
    const char* words = ERR_reason_error_string(error);
    Fault fault;
    if (verify == X509_V_ERR_APPLICATION_VERIFICATION && refusal_) {
        failed_ = refusal_.kind;
        usable_ = false;
        fault = refusal_;
    } else if (verify != X509_V_OK) {
        fault = Fail(FailureOfVerify(verify), X509_verify_cert_error_string(verify));
    } else if (error != 0) {
        fault =
            Fail(IsOldProtocol(error) ? Failure::TlsProtocolTooOld : Failure::TlsHandshakeFailed,
                 words != nullptr ? words : "handshake failed");
    } else {
        // No error of OpenSSL's: the connection ended under it.
        fault = Fail(Failure::TlsHandshakeFailed,
                     peerClosed_ ? "the server closed the connection" : "handshake failed");
    }
    ERR_clear_error();
    return fault;
}

Fault OpenSslBackend::FailRecord(int result)
{
    const int error = SSL_get_error(ssl_.get(), result);
    const unsigned long code = ERR_peek_error();
    const char* words = ERR_reason_error_string(code);
    // An end of the connection without close_notify: OpenSSL reads it as an unexpected end
    // of file, which is a truncation whatever its words.
    const char* fallback = "bad record";
    if (peerClosed_) {
        fallback = "the connection ended without close_notify";
    } else if (error == SSL_ERROR_SYSCALL) {
        fallback = "the record layer failed";
    }
    Fault fault = Fail(peerClosed_ ? Failure::TlsTruncated : Failure::TlsRecordFailed,
                       words != nullptr ? words : fallback);
    ERR_clear_error();
    return fault;
}

Fault OpenSslBackend::Send(const char* data, std::size_t size, std::uint32_t timeoutMs)
{
    if (!usable_) {
        return failed_ != Failure::None ? failed_ : Failure::SendFailed;
    }
    while (size > 0) {
        const int piece = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        ERR_clear_error();
        const int result = SSL_write(ssl_.get(), data, piece);
        if (helloRequested_) {
            return FailRenegotiation();
        }
        if (result > 0) {
            data += result;
            size -= static_cast<std::size_t>(result);
            continue;
        }
        const int error = SSL_get_error(ssl_.get(), result);
        if (error == SSL_ERROR_WANT_WRITE) {
            // The pair is full: out with it, and the same write again.
            if (Fault sent = Flush(timeoutMs)) {
                return sent;
            }
            continue;
        }
        if (error == SSL_ERROR_WANT_READ) {
            Fault got = Fill(timeoutMs);
            if (got.kind == Failure::ConnectionClosed) {
                return FailRecord(result);
            }
            if (got) {
                return got;
            }
            continue;
        }
        return FailRecord(result);
    }
    return Flush(timeoutMs);
}

Fault OpenSslBackend::Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                              std::size_t* received)
{
    *received = 0;
    if (!usable_) {
        return failed_ != Failure::None ? failed_ : Failure::ReceiveFailed;
    }
    const int wanted = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
    for (;;) {
        // What is in hand first: a record decrypted in part, or whole records in the pair.
        ERR_clear_error();
        const int result = SSL_read(ssl_.get(), buffer, wanted);
        if (helloRequested_) {
            return FailRenegotiation();
        }
        if (result > 0) {
            *received = static_cast<std::size_t>(result);
            return Failure::None;
        }
        const int error = SSL_get_error(ssl_.get(), result);
        if (error == SSL_ERROR_ZERO_RETURN) {
            return Failure::ConnectionClosed;  // the server's close_notify
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            return FailRecord(result);
        }
        // Whatever OpenSSL answered meanwhile (a key update's own) goes before the wait.
        if (Fault sent = Flush(timeoutMs)) {
            return sent;
        }
        if (error == SSL_ERROR_WANT_READ) {
            const bool ended = peerClosed_;
            Fault got = Fill(timeoutMs);
            if (got.kind == Failure::ConnectionClosed && ended) {
                return FailRecord(result);  // more wanted after the end it was told of
            }
            if (got && got.kind != Failure::ConnectionClosed) {
                return got;
            }
        }
    }
}

Fault OpenSslBackend::FailRenegotiation()
{
    ERR_clear_error();
    return Fail(Failure::TlsRenegotiationRefused, "the server sent a HelloRequest");
}

void OpenSslBackend::Close()
{
    if (usable_ && !peerClosed_ && lower_.IsOpen()) {
        // Our close_notify, if the socket takes it at once; nothing waits for the server's.
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        Flush(kCloseNotifyMs);
        ERR_clear_error();
    }
    usable_ = false;
    ssl_.reset();
    network_.reset();
}

void OpenSslBackend::NoteHandshake()
{
    if (facts_ == nullptr) {
        return;
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpnSize = 0;
    SSL_get0_alpn_selected(ssl_.get(), &alpn, &alpnSize);
    if (alpn != nullptr && alpnSize < sizeof facts_->alpn) {
        std::memcpy(facts_->alpn, alpn, alpnSize);
        facts_->alpn[alpnSize] = '\0';
    }
    // "TLSv1.3" is written "TLS 1.3".
    const char* version = SSL_get_version(ssl_.get());
    if (std::strncmp(version, "TLSv", 4) == 0) {
        std::snprintf(facts_->version, sizeof facts_->version, "TLS %s", version + 4);
    } else {
        std::snprintf(facts_->version, sizeof facts_->version, "%s", version);
    }
    std::snprintf(facts_->cipher, sizeof facts_->cipher, "%s", SSL_get_cipher_name(ssl_.get()));
    if (offered_) {
        facts_->resumption = resumed_ ? Resumption::Resumed : Resumption::Declined;
    }
    // A resumed session's certificate came with the handshake that made it.
    NoteLeaf(SSL_get0_peer_certificate(ssl_.get()));
}

}  // namespace

bool TlsBuilt()
{
    return true;
}

std::unique_ptr<TlsBackend> CreateTlsBackend(Transport& lower, const TlsOptions& options)
{
    return std::unique_ptr<TlsBackend>(new (std::nothrow) OpenSslBackend(lower, options));
}

void ReleaseTlsBackend()
{
    // The shared context and the sessions kept go with the library's static objects.
}

}  // namespace bgfetch::platform
