// Linked into the tests of the head parser: BACKEND_TEST_SCAN=plain|sse2|avx2 makes every parse
// of the run take that scan path, so that the same tables and corpus run on each path.

#include "http/scan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace {

class ForcedScanPath : public testing::Environment {
  public:
    void SetUp() override {
        const char *wanted = std::getenv("BACKEND_TEST_SCAN");
        if (wanted == nullptr) {
            return;
        }
        for (const http::ScanPath path :
             {http::ScanPath::plain, http::ScanPath::sse2, http::ScanPath::avx2}) {
            if (std::string_view(wanted) == http::scanPathName(path)) {
                http::useScanPath(path);
                // A CPU without the path runs the widest it has: the run says which.
                std::printf("scan path: %s\n", http::scanPathName(http::scanPath()));
                return;
            }
        }
        FAIL() << "BACKEND_TEST_SCAN names no scan path: " << wanted;
    }
};

[[maybe_unused]] testing::Environment *const forced =
    testing::AddGlobalTestEnvironment(new ForcedScanPath);

} // namespace
