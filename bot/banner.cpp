#include "bot/banner.hpp"

#include <iostream>
#include <string>

#include "common/version.hpp"

std::string build_version() { return quvix::version::as_string(); }

void print_header() {
  // Written before any connector thread exists, so without the console lock.
  // The padding is fixed: it fits the 13 characters of a YY.MM.DD.HHMM text.
  const std::string stars(50, '*');
  std::cout << stars << std::endl;
  std::cout << "* QX-ZORVO version " << build_version() << std::string(17, ' ') << '*'
            << std::endl;
  std::cout << stars << std::endl;
}
