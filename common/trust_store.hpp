// The system's trust store, loaded once per process and shared by every TLS
// context: the IPN connection objects' and the Telegram client's.
//
// Loading the store (OpenSSL's default verify paths: the system bundle and
// folder, or what SSL_CERT_FILE and SSL_CERT_DIR name) costs tens of
// milliseconds of CPU and about a megabyte per copy, and a process with a
// hundred connectors would otherwise hold a hundred identical copies. OpenSSL
// reference-counts the store, so each context takes a reference to the one
// copy; every context keeps its own settings (protocol versions, options,
// verification mode), and what a handshake verifies is the same as with a
// copy of its own.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace quvix::tls {

// Makes `ctx` verify peers against the process's one copy of the system trust
// store, loading it at the first call. Throws std::runtime_error when the
// store cannot be made; a later call tries again.
inline void use_system_trust_store(SSL_CTX* ctx) {
  static std::mutex mtx;
  // Never released: contexts hold references of their own, and one copy
  // lives as long as the process.
  static X509_STORE* store = nullptr;
  std::scoped_lock lock(mtx);
  if (store == nullptr) {
    ERR_clear_error();
    X509_STORE* loaded = X509_STORE_new();
    if (loaded == nullptr || X509_STORE_set_default_paths(loaded) != 1) {
      X509_STORE_free(loaded);
      char text[256] = "out of memory";
      if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
      throw std::runtime_error(std::string("cannot load the system trust store: ") + text);
    }
    store = loaded;
  }
  SSL_CTX_set1_cert_store(ctx, store);
}

}  // namespace quvix::tls
