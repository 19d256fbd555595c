// Content types of the IPN server's HTTP side. The client does not serve
// anything; the constants are kept so that the shared headers stay complete.
#pragma once

#include <string>

namespace quvix::ipn {

class Server {
 public:
  static inline const std::string MIME_TYPE_JSON = "application/json";
  static inline const std::string MIME_TYPE_HTML = "text/html";
  static inline const std::string MIME_TYPE_JAVASCRIPT = "text/javascript";
  static inline const std::string MIME_TYPE_CSS = "text/css";
  static inline const std::string MIME_TYPE_SVG = "image/svg+xml";
  static inline const std::string MIME_TYPE_PNG = "image/png";
  static inline const std::string MIME_TYPE_CSV = "text/csv";
  static inline const std::string MIME_TYPE_PLAIN = "text/plain";
};

}  // namespace quvix::ipn
