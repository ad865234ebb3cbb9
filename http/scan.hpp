#pragma once

#include <cstdint>

namespace http {

// How the head parser scans its long runs (targets, names, field values): byte by byte with
// word tests, 16 bytes a step (SSE2, always there on x86-64), or 32 (AVX2). The widest the CPU
// has is chosen once, before the first parse; the rules each byte is judged by are the same on
// every path.
enum class ScanPath : std::uint8_t { plain, sse2, avx2 };

// The path parses take now.
ScanPath scanPath();

// The widest path this CPU can take.
ScanPath widestScanPath();

// For tests, fuzz targets and benchmarks, which run every path: parses take `path` from now on,
// or the widest the CPU has where it has not `path`. Not for use while other threads parse.
void useScanPath(ScanPath path);

const char *scanPathName(ScanPath path);

} // namespace http
