// One registered core: the address its connector reaches. Two records name
// the same core when host (byte for byte) and port are equal.
#pragma once

#include <string>

struct RegisteredCoreRecord {
  std::string host;
  int port;

  RegisteredCoreRecord(const std::string& host, const int& port) : host(host), port(port) {}

  bool operator==(const RegisteredCoreRecord&) const = default;
};
