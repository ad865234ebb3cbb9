#include "fuzz/checks.hpp"

#include <cstdio>
#include <cstdlib>

// libFuzzer calls the entry point by this name.
extern "C" int LLVMFuzzerTestOneInput( // NOLINT(readability-identifier-naming)
    const std::uint8_t *data, std::size_t size) {
    const std::string problem = fuzz::checkPath({data, size});
    if (!problem.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
