// Certificates made in the test (OpenSSL's API, nothing fetched) and peers on
// 127.0.0.1 for the TLS and first-byte phases: a TLS server with a chosen
// certificate, and a plain peer that sends chosen bytes. Each serves on a
// thread of its own until destroyed. POSIX only.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vantick::testing {

// A key and its certificate, as PEM text.
struct PemPair {
  std::string certificate;
  std::string key;
};

// What a certificate says: names in its subjectAltName ("DNS:localhost",
// "IP:127.0.0.1"), and its validity relative to now, in days.
struct CertificateRequest {
  std::string commonName;
  std::vector<std::string> altNames;
  long notBeforeDays = -1;
  long notAfterDays = 30;
  bool isAuthority = false;
};

// Signs with `issuer` (its key and certificate), or self-signs when the
// issuer is empty.
PemPair MakeCertificate(const CertificateRequest& request, const PemPair& issuer = {});

// The certificate's notAfter in seconds since the epoch (UTC), read with
// OpenSSL's own time conversion, not the code under test.
std::int64_t NotAfterOf(const std::string& certificatePem);

// A folder of its own, removed with everything in it when destroyed.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  // Writes `text` to a file of that name in the folder; its path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// A TLS server: handshakes with its chain (leaf first), sends `greeting`
// after the handshake, then holds the connection until the client closes.
class TlsPeer {
 public:
  TlsPeer(const PemPair& leaf, std::vector<std::string> chain = {}, std::string greeting = {});
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  void Serve();
  void* context_ = nullptr;  // SSL_CTX
  std::string greeting_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

// A plain TCP peer that sends `bytes` (maybe none) to each connection and
// holds it until the client closes; counts what the sends took.
class BytesPeer {
 public:
  explicit BytesPeer(std::string bytes);
  ~BytesPeer();
  BytesPeer(const BytesPeer&) = delete;
  BytesPeer& operator=(const BytesPeer&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  void Serve();
  std::string bytes_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

}  // namespace vantick::testing
