/*
 * Makes certificates in memory with OpenSSL and serves test routes over TLS with cpp-httplib.
 * TestCA signs its own certificate, then issue() signs a fresh key's certificate with the CA key
 * and returns both as PEM text. The HttpsServer constructor parses that PEM again, builds one
 * SSLServer per address on a shared port and starts a thread for each; the destructor stops and
 * joins them. gzip() and loopbackClient() stand apart, as helpers for handlers and clients.
 */
#include "https_server.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <chrono>
#include <stdexcept>

namespace velmo::testing {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test CA: " + what); }

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) fail("key generation");
  return key;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // The context carries both certificates because "hash" is computed from the subject's public key
  // and "keyid" is taken from the issuer's key identifier. So newCert() must have set the key
  // first, and the CA must hold its own identifier before it issues.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, issued by `issuer` (null: itself); not yet signed.
X509* newCert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the DER integer needs no leading zero byte: a first byte of 0xff
  // becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour in the past tolerates a peer clock that runs somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-issued certificate copies its own subject, so the CN must be in place by now.
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  if (!X509_sign(cert, key, EVP_sha256())) fail("signing");
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(len));
  BIO_free(bio);
  return s;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, so reading it back needs no passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(len));
  BIO_free(bio);
  return s;
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestCA::TestCA(const std::string& commonName) {
  key_ = newKey();
  cert_ = newCert(key_, commonName, nullptr);
  addExt(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(cert_, cert_, NID_subject_key_identifier, "hash");
  // The signature covers the extensions, so it has to come after the last addExt().
  sign(cert_, key_);
  pem_ = certPem(cert_);
  file_ = dir_.file("ca.pem");
  writeAll(file_, pem_);
}

TestCA::~TestCA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

const TestCA& TestCA::shared() {
  static TestCA ca;
  return ca;
}

TestCA::Issued TestCA::issue(const std::vector<std::string>& names) const {
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, names.empty() ? "test" : names.front(), cert_);
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (isIP(n) ? "IP:" : "DNS:") + n;
  }
  addExt(cert, cert_, NID_basic_constraints, "CA:FALSE");
  addExt(cert, cert_, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExt(cert, cert_, NID_ext_key_usage, "serverAuth");
  addExt(cert, cert_, NID_subject_key_identifier, "hash");
  addExt(cert, cert_, NID_authority_key_identifier, "keyid");
  if (!san.empty()) addExt(cert, cert_, NID_subject_alt_name, san);
  sign(cert, key_);
  Issued out{certPem(cert), keyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

HttpsServer::HttpsServer(const Routes& routes, HttpsOptions opts) {
  const TestCA& ca = opts.ca ? *opts.ca : TestCA::shared();
  TestCA::Issued issued = ca.issue(opts.names);
  // The BIO reads the string in place without copying it, so `issued` must outlive both BIOs.
  BIO* certBio = BIO_new_mem_buf(issued.certPem.data(), static_cast<int>(issued.certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(issued.keyPem.data(), static_cast<int>(issued.keyPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO_free(keyBio);

  auto make = [&] {
    auto s = std::make_unique<httplib::SSLServer>(cert, key);  // takes its own references
    int threads = opts.threads;
    s->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    // An idle kept-alive connection holds a handler thread until this runs
    // out, and stopping the server waits for it.
    s->set_keep_alive_timeout(1);
    routes(*s);
    return s;
  };
  // [::1] wants the port 127.0.0.1 got; if that one is taken there, try again.
  for (int attempt = 0; attempt < 20 && listeners_.empty(); ++attempt) {
    Listener v4{make(), {}};
    port_ = v4.server->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) continue;
    if (opts.ipv6) {
      Listener v6{make(), {}};
      // Leaving here gives up this round's pair, and the next round asks for another port. Nothing
      // enters listeners_ until every wanted address is bound, and that also ends the loop.
      if (!v6.server->bind_to_port("::1", port_)) continue;
      listeners_.push_back(std::move(v6));
    }
    listeners_.push_back(std::move(v4));
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (listeners_.empty()) throw std::runtime_error("https test server: no free port");
  for (auto& l : listeners_) start(l);
}

void HttpsServer::start(Listener& l) {
  httplib::SSLServer* s = l.server.get();
  // The thread holds the server's own address, not the Listener's, so moving a Listener does not
  // disturb it. The server must stay alive until stop() has joined the thread.
  l.thread = std::thread([s] { s->listen_after_bind(); });
  // stop() only works once the server runs.
  while (!s->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsServer::stop(Listener& l) {
  l.server->stop();
  // Destroying a std::thread that is still joinable would terminate the process.
  if (l.thread.joinable()) l.thread.join();
}

HttpsServer::~HttpsServer() {
  for (auto& l : listeners_) stop(l);
}

std::string HttpsServer::url(const std::string& path, const std::string& host) const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "https://" + h + ":" + std::to_string(port_) + path;
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window (32 KB); adding 16 makes zlib write a gzip header and trailer instead
  // of its own.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: init");
  }
  // Room for the worst case up front lets a single Z_FINISH call complete the stream, so any
  // result but Z_STREAM_END counts as failure below.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate");
  out.resize(zs.total_out);
  return out;
}

std::shared_ptr<net::HttpClient> loopbackClient(asio::any_io_executor ex, net::Options o) {
  // Replaces any resolver the caller put in `o`. The lambda ignores the name it is asked for.
  o.resolver = net::cachingResolver([](std::string) -> asio::awaitable<Result<std::vector<std::string>>> {
    co_return std::vector<std::string>{"127.0.0.1"};
  });
  return std::make_shared<net::HttpClient>(std::move(ex), std::move(o));
}

}  // namespace velmo::testing
