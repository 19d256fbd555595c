// Identifier of the application on each side of an IPN connection; sent as
// signed decimal text as the first item of the handshake.
#pragma once

#include <cstdint>

namespace quvix {

enum class application : std::int32_t {
  ZORVO = 6,  // this relay bot
};

}  // namespace quvix
