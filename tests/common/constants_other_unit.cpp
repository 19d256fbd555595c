// A second translation unit whose static initialisation reads the header
// constants, to show they are built before any initialiser that uses them.
#include <string>

#include "common/commons.hpp"
#include "common/console.hpp"

namespace qx_test {

extern const std::string* other_unit_path_address;
const std::string* other_unit_path_address = &quvix::commons::PATH;

extern const std::string other_unit_seen;
const std::string other_unit_seen =
    quvix::commons::PATH + "|" + quvix::commons::SERVICES_DIR + "|" + quvix::console::BG_RED + "|" +
    quvix::console::FG_BRIGHT_WHITE;

}  // namespace qx_test
