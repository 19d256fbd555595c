// The one place that reads the compiler's build date and time; see version.hpp.
#include "common/version.hpp"

namespace quvix::version {

std::string as_string() {
  static const std::string text = from_build_texts(__DATE__, __TIME__);
  return text;
}

}  // namespace quvix::version
