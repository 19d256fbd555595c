// The journal record the IPN benchmarks send: a typical one as cores send it,
// about 300 bytes of JSON.
#pragma once

#include <string>

namespace qx_bench {

inline const std::string RECORD =
    R"(["2026-02-20T10:06:11.005Z",1771582000,"core-a","13","door","north-wing",)"
    R"("controller-07","reader-2","Access granted: badge 004217 (J. Smith) at North )"
    R"(Wing entrance, door released for 5 s",{"zone":"N1","level":2,"badge":"004217",)"
    R"("operator":"auto"},"e8c1f0a2-5b7d-4c3e-9a41-7f2d6b90c3aa","info"])";

}  // namespace qx_bench
