#pragma once

#include <cstdio>
#include <cstdlib>

namespace pelmora::test {

// A broken property ends the fuzzer's run with the input that broke it.
inline void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

}  // namespace pelmora::test
