// OpenSSL, loaded at the first TLS call instead of at the program's start.
// The plain probe never speaks TLS, and mapping and relocating libssl and
// libcrypto at every start cost it about 1.7 MiB of resident memory (half
// its peak) and the time to load them. Each function that the handler calls
// is defined here under its own name and forwards to the library's, which
// the first call loads; the compiler checks each definition against
// OpenSSL's own declaration.
#include <dlfcn.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <string>

#include "IdSSLIOHandlerSocket.h"
#include "IdTlsTexts.h"
#include "Rtl/RtlFormat.h"

namespace {

// libssl, whose dependencies bring libcrypto; loaded once, kept for the
// process's life. A system without it fails the first TLS call, never the
// start.
void* Library() {
  static void* library = nullptr;
  static std::string failure;
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    library = ::dlopen(VANTICK_LIBSSL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      failure = why != nullptr ? why : VANTICK_LIBSSL_SONAME;
    }
  });
  if (library == nullptr) {
    EIdTLSError::RaiseWithMessage(FormatText(tlstexts::RSTLSLibraryMissing, {failure}));
  }
  return library;
}

void* Symbol(const char* name) {
  void* symbol = ::dlsym(Library(), name);
  if (symbol == nullptr) {
    EIdTLSError::RaiseWithMessage(
        FormatText(tlstexts::RSTLSLibraryMissing, {std::string(VANTICK_LIBSSL_SONAME) + ": " + name}));
  }
  return symbol;
}

}  // namespace

// The function's own type, from OpenSSL's declaration: a definition here that
// differs from it does not compile.
#define VANTICK_OPENSSL_FORWARD(Result, name, parameters, arguments)                    \
  extern "C" Result name parameters {                                                 \
    static const auto real = reinterpret_cast<decltype(&::name)>(Symbol(#name));      \
    return real arguments;                                                            \
  }

VANTICK_OPENSSL_FORWARD(int, ASN1_TIME_to_tm, (const ASN1_TIME* time, struct tm* out), (time, out))
VANTICK_OPENSSL_FORWARD(long, BIO_ctrl, (BIO* bio, int command, long larg, void* parg), (bio, command, larg, parg))
VANTICK_OPENSSL_FORWARD(int, BIO_free, (BIO* bio), (bio))
VANTICK_OPENSSL_FORWARD(BIO*, BIO_new, (const BIO_METHOD* method), (method))
VANTICK_OPENSSL_FORWARD(const BIO_METHOD*, BIO_s_mem, (void), ())
VANTICK_OPENSSL_FORWARD(void, ERR_clear_error, (void), ())
VANTICK_OPENSSL_FORWARD(unsigned long, ERR_get_error, (void), ())
VANTICK_OPENSSL_FORWARD(const char*, ERR_reason_error_string, (unsigned long error), (error))
VANTICK_OPENSSL_FORWARD(int, OPENSSL_sk_num, (const OPENSSL_STACK* stack), (stack))
VANTICK_OPENSSL_FORWARD(void*, OPENSSL_sk_value, (const OPENSSL_STACK* stack, int index), (stack, index))
VANTICK_OPENSSL_FORWARD(const char*, SSL_CIPHER_get_name, (const SSL_CIPHER* cipher), (cipher))
VANTICK_OPENSSL_FORWARD(void, SSL_CTX_free, (SSL_CTX* context), (context))
VANTICK_OPENSSL_FORWARD(int, SSL_CTX_load_verify_locations, (SSL_CTX* context, const char* file, const char* path),
                        (context, file, path))
VANTICK_OPENSSL_FORWARD(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method))
VANTICK_OPENSSL_FORWARD(int, SSL_CTX_set_default_verify_paths, (SSL_CTX* context), (context))
VANTICK_OPENSSL_FORWARD(void, SSL_CTX_set_verify, (SSL_CTX* context, int mode, SSL_verify_cb callback),
                        (context, mode, callback))
VANTICK_OPENSSL_FORWARD(int, SSL_CTX_up_ref, (SSL_CTX* context), (context))
VANTICK_OPENSSL_FORWARD(int, SSL_connect, (SSL* ssl), (ssl))
VANTICK_OPENSSL_FORWARD(long, SSL_ctrl, (SSL* ssl, int command, long larg, void* parg), (ssl, command, larg, parg))
VANTICK_OPENSSL_FORWARD(void, SSL_free, (SSL* ssl), (ssl))
VANTICK_OPENSSL_FORWARD(STACK_OF(X509)*, SSL_get0_verified_chain, (const SSL* ssl), (ssl))
VANTICK_OPENSSL_FORWARD(X509_VERIFY_PARAM*, SSL_get0_param, (SSL* ssl), (ssl))
VANTICK_OPENSSL_FORWARD(X509*, SSL_get1_peer_certificate, (const SSL* ssl), (ssl))
VANTICK_OPENSSL_FORWARD(const SSL_CIPHER*, SSL_get_current_cipher, (const SSL* ssl), (ssl))
VANTICK_OPENSSL_FORWARD(int, SSL_get_error, (const SSL* ssl, int result), (ssl, result))
VANTICK_OPENSSL_FORWARD(STACK_OF(X509)*, SSL_get_peer_cert_chain, (const SSL* ssl), (ssl))
VANTICK_OPENSSL_FORWARD(long, SSL_get_verify_result, (const SSL* ssl), (ssl))
VANTICK_OPENSSL_FORWARD(const char*, SSL_get_version, (const SSL* ssl), (ssl))
VANTICK_OPENSSL_FORWARD(SSL*, SSL_new, (SSL_CTX* context), (context))
VANTICK_OPENSSL_FORWARD(int, SSL_pending, (const SSL* ssl), (ssl))
VANTICK_OPENSSL_FORWARD(int, SSL_read, (SSL* ssl, void* buffer, int size), (ssl, buffer, size))
VANTICK_OPENSSL_FORWARD(int, SSL_set1_host, (SSL* ssl, const char* name), (ssl, name))
VANTICK_OPENSSL_FORWARD(int, SSL_set_fd, (SSL* ssl, int fd), (ssl, fd))
VANTICK_OPENSSL_FORWARD(const SSL_METHOD*, TLS_client_method, (void), ())
VANTICK_OPENSSL_FORWARD(int, X509_NAME_print_ex, (BIO* out, const X509_NAME* name, int indent, unsigned long flags),
                        (out, name, indent, flags))
VANTICK_OPENSSL_FORWARD(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM* parameters, const char* address),
                        (parameters, address))
VANTICK_OPENSSL_FORWARD(void, X509_free, (X509* certificate), (certificate))
VANTICK_OPENSSL_FORWARD(const ASN1_TIME*, X509_get0_notAfter, (const X509* certificate), (certificate))
VANTICK_OPENSSL_FORWARD(X509_NAME*, X509_get_issuer_name, (const X509* certificate), (certificate))
VANTICK_OPENSSL_FORWARD(X509_NAME*, X509_get_subject_name, (const X509* certificate), (certificate))
VANTICK_OPENSSL_FORWARD(int, X509_up_ref, (X509* certificate), (certificate))
VANTICK_OPENSSL_FORWARD(const char*, X509_verify_cert_error_string, (long code), (code))
