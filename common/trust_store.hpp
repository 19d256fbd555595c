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
//
// What the shared store holds: the certificates of the bundle file as they
// were at the first load that found any, kept for the life of the process (a
// later change to the bundle file is not seen), and the hashed folder, which
// OpenSSL looks in at every verification (a certificate added there later is
// found). A load that found no certificate and has no folder to look in
// trusts nothing at all (the bundle named is missing or unreadable, perhaps
// not yet written): it is reported, serves only the context that made it, and
// is not kept, so the next context loads again.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "common/console.hpp"

namespace quvix::tls {

namespace detail {

// The setting OpenSSL reads for a default path: the environment variable
// when it is set, else the built-in path.
inline std::string default_path(const char* variable, const char* built_in) {
  const char* set = std::getenv(variable);
  return set != nullptr ? set : built_in;
}

inline bool holds_a_certificate(X509_STORE* store) {
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) return true;
  return false;
}

// Whether one of the folders of the list (separated as OpenSSL separates
// them) exists.
inline bool has_a_folder(const std::string& folders) {
  std::string_view rest(folders);
  while (true) {
    const auto end = rest.find(':');
    const std::string folder(rest.substr(0, end));
    std::error_code ec;
    if (!folder.empty() && std::filesystem::is_directory(folder, ec)) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace detail

// Makes `ctx` verify peers against the process's one copy of the system trust
// store, loading it at the first call and again at every call until a load
// trusts something. Returns false when this call's load trusted nothing, so
// that the context refuses every peer until it is given the store again.
// Throws std::runtime_error when the store cannot be made; a later call tries
// again.
inline bool use_system_trust_store(SSL_CTX* ctx) {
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
    const std::string file = detail::default_path(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    const std::string folders = detail::default_path(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    if (!detail::holds_a_certificate(loaded) && !detail::has_a_folder(folders)) {
      // The context owns this load; every peer it meets is refused.
      SSL_CTX_set_cert_store(ctx, loaded);
      console::error("The system trust store is empty: no certificate was read from \"" + file +
                         "\" and there is no certificate folder \"" + folders +
                         "\"; peers cannot be verified until a later load finds one",
                     "ERROR quvix::tls::use_system_trust_store()");
      return false;
    }
    store = loaded;
  }
  SSL_CTX_set1_cert_store(ctx, store);
  return true;
}

}  // namespace quvix::tls
