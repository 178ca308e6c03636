// The TLS handler on Schannel, the system's own TLS. Schannel only turns
// tokens into tokens: this file moves them over the connected socket through
// the stack, waits for the peer within the limit, and checks the chain and
// the name itself (manual validation) so that the reasons read as on Linux.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS  // SCH_CREDENTIALS
#include <winsock2.h>
#include <windows.h>
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>
#include <wininet.h>  // the checks an SSL policy may skip

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "IdIPAddress.h"
#include "IdSSLIOHandlerSocket.h"
#include "IdTlsTexts.h"

namespace {

using Clock = std::chrono::steady_clock;

// A record of TLS is at most 16 KiB of payload plus its framing; a
// handshake message may span several records, so the token buffer grows up
// to this and a peer that sends more without completing one message fails.
constexpr std::size_t kMaxTokenBytes = 256 * 1024;

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(std::max(length, 1)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
  narrow.resize(std::strlen(narrow.c_str()));
  return narrow;
}

std::int64_t EpochSeconds(const FILETIME& time) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  constexpr std::int64_t kEpochTicks = 116444736000000000LL;  // 1601 to 1970, in 100 ns
  return (static_cast<std::int64_t>(ticks) - kEpochTicks) / 10000000LL;
}

// RFC 2253: most specific part first, "," between parts, "+" inside one,
// special characters escaped, as OpenSSL shows a name. Written out here
// because the system's own form quotes instead of escaping, and some
// systems (Wine) quote whatever the flags say.
std::string NameText(CERT_NAME_BLOB* name) {
  CERT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, name->pbData, name->cbData, CRYPT_DECODE_ALLOC_FLAG,
                           nullptr, &info, &size)) {
    return {};
  }
  std::string text;
  for (DWORD r = info->cRDN; r > 0; --r) {
    const CERT_RDN& rdn = info->rgRDN[r - 1];
    if (!text.empty()) text += ',';
    for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
      const CERT_RDN_ATTR& attribute = rdn.rgRDNAttr[a];
      if (a > 0) text += '+';
      PCCRYPT_OID_INFO known = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, attribute.pszObjId, CRYPT_RDN_ATTR_OID_GROUP_ID);
      text += known != nullptr ? Narrow(known->pwszName) : std::string(attribute.pszObjId);
      text += '=';
      const DWORD length = CertRDNValueToStrW(attribute.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&attribute.Value),
                                              nullptr, 0);
      std::wstring wide(length, L'\0');
      CertRDNValueToStrW(attribute.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&attribute.Value), wide.data(),
                         length);
      const std::string value = Narrow(wide.c_str());
      for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
        if (edge || std::string_view(",+\"\\<>;").find(c) != std::string_view::npos) text += '\\';
        text += c;
      }
    }
  }
  LocalFree(info);
  return text;
}

std::string HexCode(long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

// Schannel's failures, in the words OpenSSL gives for the same events where
// there is one.
std::string HandshakeReason(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_ALGORITHM_MISMATCH: return std::string(tlstexts::RSTLSNoSharedAlgorithm);
    case SEC_E_UNSUPPORTED_FUNCTION: return std::string(tlstexts::RSTLSUnsupportedProtocol);
    case SEC_E_ILLEGAL_MESSAGE:
    case SEC_E_INVALID_TOKEN:
    case SEC_E_MESSAGE_ALTERED:
    case SEC_E_DECRYPT_FAILURE: return std::string(tlstexts::RSTLSHandshakeFailure);
    default: break;
  }
  return FormatText(tlstexts::RSTLSHandshakeFailureCode, {HexCode(status)});
}

// A record's type (change_cipher_spec, alert, handshake, application data,
// heartbeat) and the major version 3 of every TLS version.
bool StartsLikeTlsRecord(const std::vector<std::uint8_t>& bytes) {
  if (bytes[0] < 20 || bytes[0] > 24) return false;
  return bytes.size() < 2 || bytes[1] == 3;
}

// Raised out of the token exchange: the peer went away, or a send or a
// receive failed; the handshake reports it as the peer's close.
struct PeerGone {};

// The certificates of a PEM file, in a memory store.
HCERTSTORE ReadPemStore(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) EIdTLSError::RaiseWithMessage(FormatText(tlstexts::RSTLSCAFileUnreadable, {path, "cannot open"}));
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) EIdTLSError::RaiseWithMessage(std::string(tlstexts::RSTLSSetupFailed));
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const std::size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = text.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                             &size, nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                         nullptr)) {
      ++added;
    }
  }
  if (added == 0) {
    CertCloseStore(store, 0);
    EIdTLSError::RaiseWithMessage(FormatText(tlstexts::RSTLSCAFileUnreadable, {path, "no certificate in it"}));
  }
  return store;
}

bool StoreHolds(HCERTSTORE store, PCCERT_CONTEXT certificate) {
  if (store == nullptr) return false;
  PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, certificate,
                                                    nullptr);
  if (found == nullptr) return false;
  CertFreeCertificateContext(found);
  return true;
}

// Whether the certificate names `address` in an IP entry of its
// subjectAltName; the system's check matches names only.
bool CertificateNamesAddress(PCCERT_CONTEXT certificate, const TIdIPAddress& address) {
  PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                                                certificate->pCertInfo->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool found = false;
  const std::span<const std::uint8_t> wanted = address.Bytes();
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == wanted.size() &&
            std::memcmp(entry.IPAddress.pbData, wanted.data(), wanted.size()) == 0;
  }
  LocalFree(names);
  return found;
}

// Why the peer's certificate does not verify for `name`, in OpenSSL's words;
// empty when it does, and then `chainExpiry` is the earliest notAfter of the
// chain up to its anchor. `trusted` holds the certificates of --ca, anchors
// beside the system's roots; `sent` the certificates the peer sent.
std::string VerifyPeer(PCCERT_CONTEXT certificate, HCERTSTORE sent, HCERTSTORE trusted, const std::string& name,
                       std::optional<std::int64_t>& chainExpiry) {
  HCERTSTORE pool = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (pool == nullptr) return std::string(tlstexts::RSTLSSetupFailed);
  if (sent != nullptr) CertAddStoreToCollection(pool, sent, 0, 0);
  if (trusted != nullptr) CertAddStoreToCollection(pool, trusted, 0, 0);

  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  const BOOL built = CertGetCertificateChain(nullptr, certificate, nullptr, pool, &chainPara, 0, nullptr, &chain);
  CertCloseStore(pool, 0);
  if (!built || chain == nullptr || chain->cChain == 0) {
    if (chain != nullptr) CertFreeCertificateChain(chain);
    return std::string(tlstexts::RSTLSUnknownIssuer);
  }
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  // A chain that reaches a certificate of --ca ends at a trusted anchor,
  // whatever the system's roots say of it.
  bool anchoredByFile = false;
  for (DWORD i = 0; i < simple->cElement && !anchoredByFile; ++i) {
    anchoredByFile = StoreHolds(trusted, simple->rgpElement[i]->pCertContext);
  }
  const std::optional<TIdIPAddress> address = TIdIPAddress::TryParseStrict(name);

  std::wstring wideName = Wide(name);
  HTTPSPolicyCallbackData https{};
  https.cbStruct = sizeof https;
  https.dwAuthType = AUTHTYPE_SERVER;
  https.fdwChecks = (anchoredByFile ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0) |
                    (address ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID : 0);
  https.pwszServerName = name.empty() || address ? nullptr : wideName.data();
  CERT_CHAIN_POLICY_PARA policyPara{};
  policyPara.cbSize = sizeof policyPara;
  policyPara.pvExtraPolicyPara = &https;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const bool selfSigned =
      simple->cElement == 1 && (simple->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
  const std::string untrusted(selfSigned ? tlstexts::RSTLSSelfSigned : tlstexts::RSTLSUnknownIssuer);
  std::string reason;
  // A chain that ends short of any root is checked here too: the SSL
  // policy of some systems (Wine's) lets it pass.
  if (!anchoredByFile && (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN) != 0) {
    reason = untrusted;
  } else if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &status)) {
    reason = std::string(tlstexts::RSTLSVerifyFailed);
  } else {
    switch (static_cast<HRESULT>(status.dwError)) {
      case S_OK: break;
      case CERT_E_EXPIRED: reason = std::string(tlstexts::RSTLSCertificateExpired); break;
      case CERT_E_CN_NO_MATCH: reason = std::string(tlstexts::RSTLSHostnameMismatch); break;
      case CERT_E_UNTRUSTEDROOT:
      case CERT_E_CHAINING: reason = untrusted; break;
      case CERT_E_WRONG_USAGE: reason = std::string(tlstexts::RSTLSWrongUsage); break;
      default: reason = FormatText(tlstexts::RSTLSVerifyFailedCode, {HexCode(static_cast<long>(status.dwError))});
    }
  }
  if (reason.empty() && address && !CertificateNamesAddress(certificate, *address)) {
    reason = std::string(tlstexts::RSTLSHostnameMismatch);
  }
  if (reason.empty()) {
    for (DWORD i = 0; i < simple->cElement; ++i) {
      const std::int64_t expiry = EpochSeconds(simple->rgpElement[i]->pCertContext->pCertInfo->NotAfter);
      if (!chainExpiry || expiry < *chainExpiry) chainExpiry = expiry;
    }
  }
  CertFreeCertificateChain(chain);
  return reason;
}

std::string ProtocolText(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_3_CLIENT) return "TLSv1.3";
  if (protocol & SP_PROT_TLS1_2_CLIENT) return "TLSv1.2";
  if (protocol & SP_PROT_TLS1_1_CLIENT) return "TLSv1.1";
  if (protocol & SP_PROT_TLS1_0_CLIENT) return "TLSv1";
  return "unknown";
}

}  // namespace

// The credentials outlive the sessions, as the OpenSSL context does on
// Linux, and so does the store of --ca, read once per file.
struct TIdSSLIOHandlerSocket::Connection {
  CredHandle credentials{};
  bool haveCredentials = false;
  HCERTSTORE trusted = nullptr;
  std::string trustedFile;

  // The handshake in progress, between the steps that BeginTLS and
  // ContinueTLS take.
  struct Handshake {
    std::string name;         // checked against the certificate
    std::wstring serverName;  // sent as SNI; empty for an address
    std::vector<std::uint8_t> received;  // from the peer, not yet taken by the context
    std::vector<std::uint8_t> toSend;    // from the context, not yet taken by the socket
    bool begun = false;  // by BeginTLS; a failure or the end clears it
    bool needsBytes = false;
    bool complete = false;
  } handshake;

  CtxtHandle context{};
  bool haveContext = false;
  bool established = false;
  SecPkgContext_StreamSizes sizes{};
  // Bytes from the peer not yet decrypted, and decrypted bytes not yet read.
  std::vector<std::uint8_t> incoming;
  std::vector<std::uint8_t> plain;
  std::size_t plainRead = 0;
  bool peerClosed = false;

  void EndSession() {
    if (haveContext) DeleteSecurityContext(&context);
    haveContext = false;
    established = false;
    handshake = Handshake{};
    incoming.clear();
    plain.clear();
    plainRead = 0;
    peerClosed = false;
  }
  ~Connection() {
    EndSession();
    if (haveCredentials) FreeCredentialsHandle(&credentials);
    if (trusted != nullptr) CertCloseStore(trusted, 0);
  }

  // Decrypts what `incoming` holds into `plain`: true when bytes came out
  // or the peer closed, false when a whole record has not come yet.
  bool DecryptPending() {
    while (!incoming.empty()) {
      SecBuffer buffers[4]{};
      buffers[0] = {static_cast<unsigned long>(incoming.size()), SECBUFFER_DATA, incoming.data()};
      buffers[1].BufferType = SECBUFFER_EMPTY;
      buffers[2].BufferType = SECBUFFER_EMPTY;
      buffers[3].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = DecryptMessage(&context, &description, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
      if (status == SEC_I_CONTEXT_EXPIRED) {
        incoming.clear();
        peerClosed = true;
        return true;
      }
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
        EIdTLSError::RaiseWithMessage(FormatText(tlstexts::RSTLSReadFailedCode, {HexCode(status)}));
      }
      std::vector<std::uint8_t> extra;
      for (const SecBuffer& buffer : buffers) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer.pvBuffer);
        if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
          plain.insert(plain.end(), bytes, bytes + buffer.cbBuffer);
        } else if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer > 0) {
          extra.assign(bytes, bytes + buffer.cbBuffer);
        }
      }
      incoming = std::move(extra);
      // A message of the handshake after it (a TLS 1.3 session ticket) goes
      // back to the context, which answers nothing a probe must send.
      if (status == SEC_I_RENEGOTIATE) ContinueAfterHandshake();
      if (plainRead < plain.size()) return true;
    }
    return false;
  }

  void ContinueAfterHandshake() {
    SecBuffer input[2]{};
    input[0] = {static_cast<unsigned long>(incoming.size()), SECBUFFER_TOKEN, incoming.empty() ? nullptr : incoming.data()};
    input[1].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc inputDescription{SECBUFFER_VERSION, 2, input};
    SecBuffer output{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outputDescription{SECBUFFER_VERSION, 1, &output};
    ULONG attributes = 0;
    const ULONG wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                         ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
    InitializeSecurityContextW(&credentials, &context, nullptr, wanted, 0, 0, &inputDescription, 0, nullptr,
                               &outputDescription, &attributes, nullptr);
    if (output.pvBuffer != nullptr) FreeContextBuffer(output.pvBuffer);
    if (input[1].BufferType == SECBUFFER_EXTRA && input[1].cbBuffer > 0) {
      incoming.erase(incoming.begin(), incoming.end() - input[1].cbBuffer);
    } else {
      incoming.clear();
    }
  }
};

bool TLSAvailable() { return true; }

TIdSSLIOHandlerSocket::TIdSSLIOHandlerSocket(TComponent* owner) : TIdIOHandlerStack(owner) {}

TIdSSLIOHandlerSocket::~TIdSSLIOHandlerSocket() = default;

bool TIdSSLIOHandlerSocket::TLSActive() const { return connection_ != nullptr && connection_->established; }

void TIdSSLIOHandlerSocket::EndTLS() {
  if (connection_) connection_->EndSession();
}

void TIdSSLIOHandlerSocket::Close() {
  // No close_notify: a probe leaves at once.
  EndTLS();
  TIdIOHandlerStack::Close();
}

void TIdSSLIOHandlerSocket::StartTLS(std::int32_t timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max<std::int32_t>(timeoutMs, 1));
  BeginTLS();
  const TIdStackSocketHandle socket = SocketHandle()->OsSocket();
  for (TIdTLSStep step = ContinueTLS(); step != TIdTLSStep::Done; step = ContinueTLS()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) TimeOutTLS();
    bool ready = false;
    if (step == TIdTLSStep::WantRead) {
      ready = SharedStack->WaitReadable(socket, static_cast<std::int32_t>(left));
    } else {
      // The stack waits only for reading; a token that the send buffer
      // could not take all of waits here for room.
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(static_cast<SOCKET>(socket), &writable);
      timeval wait{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
      ready = select(0, nullptr, &writable, nullptr, &wait) > 0;
    }
    if (!ready) TimeOutTLS();
  }
}

void TIdSSLIOHandlerSocket::BeginTLS() {
  session_ = TIdTLSSessionInfo{};
  EndTLS();
  if (SocketHandle() == nullptr || !IsOpen()) EIdNotConnected::RaiseWithMessage(std::string(tlstexts::RSTLSNotConnected));

  if (!connection_) connection_ = std::make_unique<Connection>();
  Connection& tls = *connection_;
  if (!tls.haveCredentials) {
    // The chain and the name are checked below, so that a failure can be
    // told in the same words as on Linux, or only recorded.
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    // SCH_CREDENTIALS lets the system offer TLS 1.3; a system that does
    // not know it (before Windows 10 1809) takes the older SCHANNEL_CRED.
    SCH_CREDENTIALS current{};
    current.dwVersion = SCH_CREDENTIALS_VERSION;
    current.dwFlags = flags;
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.dwFlags = flags;
    TimeStamp expiry{};
    SECURITY_STATUS status = SEC_E_UNKNOWN_CREDENTIALS;
    for (void* credentials : {static_cast<void*>(&current), static_cast<void*>(&older)}) {
      status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                         credentials, nullptr, nullptr, &tls.credentials, &expiry);
      if (status == SEC_E_OK) break;
    }
    if (status != SEC_E_OK) {
      EIdTLSError::RaiseWithMessage(FormatText(tlstexts::RSTLSSetupFailedCode, {HexCode(status)}));
    }
    tls.haveCredentials = true;
  }
  if (tls.trustedFile != CAFile) {
    if (tls.trusted != nullptr) CertCloseStore(tls.trusted, 0);
    tls.trusted = nullptr;
    tls.trustedFile.clear();
    if (!CAFile.empty()) tls.trusted = ReadPemStore(CAFile);
    tls.trustedFile = CAFile;
  }

  Connection::Handshake& handshake = tls.handshake;
  handshake = Connection::Handshake{};
  handshake.begun = true;
  handshake.name = PeerName.empty() ? Host() : PeerName;
  if (!TIdIPAddress::TryParseStrict(handshake.name)) handshake.serverName = Wide(handshake.name);
  // As on Linux, the socket stays non-blocking from here on: a read only
  // follows readiness.
  SharedStack->SetBlockingMode(SocketHandle()->OsSocket(), false);
  handshakeStart_ = Clock::now();
}

TIdTLSStep TIdSSLIOHandlerSocket::ContinueTLS() {
  if (!connection_ || !connection_->handshake.begun) {
    EIdNotConnected::RaiseWithMessage(std::string(tlstexts::RSTLSNotConnected));
  }
  Connection& tls = *connection_;
  Connection::Handshake& handshake = tls.handshake;
  const TIdStackSocketHandle socket = SocketHandle()->OsSocket();
  const ULONG wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                       ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
  try {
    for (;;) {
      // What the context gave to send goes out first, as far as the send
      // buffer takes it.
      while (!handshake.toSend.empty()) {
        int count = 0;
        try {
          count = SharedStack->Send(socket, handshake.toSend.data(), static_cast<int>(handshake.toSend.size()));
        } catch (const EIdSocketErrorBase& error) {
          if (error.ErrorCode() == Id_WSAEWOULDBLOCK) return TIdTLSStep::WantWrite;
          throw PeerGone{};
        }
        if (count <= 0) throw PeerGone{};
        handshake.toSend.erase(handshake.toSend.begin(), handshake.toSend.begin() + count);
      }
      if (handshake.complete) break;
      if (handshake.needsBytes) {
        if (!SharedStack->WaitReadable(socket, 0)) return TIdTLSStep::WantRead;
        std::uint8_t chunk[16 * 1024];
        int count = 0;
        try {
          count = SharedStack->Receive(socket, chunk, static_cast<int>(sizeof chunk));
        } catch (const EIdSocketErrorBase& error) {
          if (error.ErrorCode() == Id_WSAEWOULDBLOCK) return TIdTLSStep::WantRead;
          throw PeerGone{};
        }
        if (count <= 0) throw PeerGone{};
        if (handshake.received.size() + static_cast<std::size_t>(count) > kMaxTokenBytes) {
          EndTLS();
          EIdTLSError::RaiseWithMessage(std::string(tlstexts::RSTLSHandshakeFailure));
        }
        handshake.received.insert(handshake.received.end(), chunk, chunk + count);
        handshake.needsBytes = false;
      }
      // Bytes that cannot start a TLS record fail at once: Schannel would
      // read a length from them and wait for that many bytes (Wine's does).
      if (!handshake.received.empty() && !StartsLikeTlsRecord(handshake.received)) {
        EndTLS();
        EIdTLSError::RaiseWithMessage(std::string(tlstexts::RSTLSNotTls));
      }
      const bool first = !tls.haveContext;
      SecBuffer input[2]{};
      input[0] = {static_cast<unsigned long>(handshake.received.size()), SECBUFFER_TOKEN,
                  handshake.received.empty() ? nullptr : handshake.received.data()};
      input[1].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc inputDescription{SECBUFFER_VERSION, 2, input};
      SecBuffer output[2]{};
      output[0].BufferType = SECBUFFER_TOKEN;
      output[1].BufferType = SECBUFFER_ALERT;
      SecBufferDesc outputDescription{SECBUFFER_VERSION, 2, output};
      ULONG attributes = 0;
      const SECURITY_STATUS status = InitializeSecurityContextW(
          &tls.credentials, first ? nullptr : &tls.context,
          handshake.serverName.empty() ? nullptr : handshake.serverName.data(), wanted, 0, 0,
          first ? nullptr : &inputDescription, 0, first ? &tls.context : nullptr, &outputDescription, &attributes,
          nullptr);
      if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE)) {
        tls.haveContext = true;
      }
      struct Freed {
        SecBuffer* buffers;
        ~Freed() {
          for (int i = 0; i < 2; ++i) {
            if (buffers[i].pvBuffer != nullptr) FreeContextBuffer(buffers[i].pvBuffer);
          }
        }
      } freed{output};
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        handshake.needsBytes = true;
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED && status != SEC_I_INCOMPLETE_CREDENTIALS) {
        EndTLS();
        EIdTLSError::RaiseWithMessage(HandshakeReason(status));
      }
      if (output[0].cbBuffer > 0 && output[0].pvBuffer != nullptr) {
        const auto* bytes = static_cast<const std::uint8_t*>(output[0].pvBuffer);
        handshake.toSend.insert(handshake.toSend.end(), bytes, bytes + output[0].cbBuffer);
      }
      if (input[1].BufferType == SECBUFFER_EXTRA && input[1].cbBuffer > 0) {
        handshake.received.erase(handshake.received.begin(), handshake.received.end() - input[1].cbBuffer);
      } else {
        handshake.received.clear();
      }
      if (status == SEC_E_OK) {
        handshake.complete = true;
        continue;
      }
      // The peer asked for a client certificate: go on without one.
      if (status == SEC_I_INCOMPLETE_CREDENTIALS) continue;
      handshake.needsBytes = handshake.received.empty();
    }
  } catch (const PeerGone&) {
    EndTLS();
    EIdTLSError::RaiseWithMessage(std::string(tlstexts::RSTLSPeerClosed));
  }
  tls.incoming = std::move(handshake.received);  // the first application records, maybe
  const std::string name = std::move(handshake.name);
  handshake = Connection::Handshake{};

  PCCERT_CONTEXT certificate = nullptr;
  if (QueryContextAttributesW(&tls.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK) {
    certificate = nullptr;
  }
  const std::string verifyError =
      certificate == nullptr ? std::string(tlstexts::RSTLSNoCertificate)
                             : VerifyPeer(certificate, certificate->hCertStore, tls.trusted, name,
                                          session_.verifiedChainExpiry);
  // A chain that failed verification was still sent: its expiry is what a
  // watcher of an expired certificate wants to see.
  if (certificate != nullptr) {
    session_.subject = NameText(&certificate->pCertInfo->Subject);
    session_.issuer = NameText(&certificate->pCertInfo->Issuer);
    session_.notAfter = EpochSeconds(certificate->pCertInfo->NotAfter);
    for (PCCERT_CONTEXT sent = CertEnumCertificatesInStore(certificate->hCertStore, nullptr); sent != nullptr;
         sent = CertEnumCertificatesInStore(certificate->hCertStore, sent)) {
      const std::int64_t expiry = EpochSeconds(sent->pCertInfo->NotAfter);
      if (!session_.earliestChainExpiry || expiry < *session_.earliestChainExpiry) session_.earliestChainExpiry = expiry;
    }
    CertFreeCertificateContext(certificate);
  }
  if (!session_.earliestChainExpiry && session_.notAfter) session_.earliestChainExpiry = session_.notAfter;
  session_.verifyError = verifyError;
  if (!verifyError.empty() && Verify == TIdTLSVerify::Required) {
    EndTLS();
    EIdTLSError::RaiseWithMessage(verifyError);
  }
  session_.handshakeDuration = Clock::now() - handshakeStart_;

  if (QueryContextAttributesW(&tls.context, SECPKG_ATTR_STREAM_SIZES, &tls.sizes) != SEC_E_OK) {
    EndTLS();
    EIdTLSError::RaiseWithMessage(std::string(tlstexts::RSTLSSetupFailed));
  }
  SecPkgContext_ConnectionInfo connection{};
  if (QueryContextAttributesW(&tls.context, SECPKG_ATTR_CONNECTION_INFO, &connection) == SEC_E_OK) {
    session_.protocol = ProtocolText(connection.dwProtocol);
  }
  SecPkgContext_CipherInfo cipher{};
  if (QueryContextAttributesW(&tls.context, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK) {
    session_.cipher = Narrow(cipher.szCipherSuite);
  }
  if (session_.cipher.empty() && connection.aiCipher != 0) {
    session_.cipher = FormatText(tlstexts::RSTLSCipherAlgorithm, {HexCode(static_cast<long>(connection.aiCipher))});
  }
  tls.established = true;
  return TIdTLSStep::Done;
}

void TIdSSLIOHandlerSocket::TimeOutTLS() {
  EndTLS();
  EIdTLSTimeout::RaiseWithMessage(std::string(tlstexts::RSTLSTimedOut));
}

int TIdSSLIOHandlerSocket::ReceiveChunk(std::vector<std::uint8_t>& buffer) {
  if (!TLSActive()) return TIdIOHandlerStack::ReceiveChunk(buffer);
  Connection& tls = *connection_;
  if (tls.plainRead == tls.plain.size() && !tls.peerClosed && !tls.DecryptPending()) {
    std::vector<std::uint8_t> chunk(16 * 1024);
    const int count = TIdIOHandlerStack::ReceiveChunk(chunk);
    if (count <= 0) return count;
    tls.incoming.insert(tls.incoming.end(), chunk.begin(), chunk.begin() + count);
    if (!tls.DecryptPending()) return -1;
  }
  if (tls.plainRead == tls.plain.size()) return 0;  // the peer's close_notify
  const std::size_t count = std::min(buffer.size(), tls.plain.size() - tls.plainRead);
  std::copy_n(tls.plain.begin() + static_cast<std::ptrdiff_t>(tls.plainRead), count, buffer.begin());
  tls.plainRead += count;
  if (tls.plainRead == tls.plain.size()) {
    tls.plain.clear();
    tls.plainRead = 0;
  }
  return static_cast<int>(count);
}

bool TIdSSLIOHandlerSocket::WaitReadable(std::int32_t ms) {
  if (TLSActive()) {
    Connection& tls = *connection_;
    if (tls.plainRead < tls.plain.size() || tls.peerClosed || tls.DecryptPending()) return true;
  }
  return TIdIOHandlerStack::WaitReadable(ms);
}
