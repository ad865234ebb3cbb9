#pragma once

// The invariant checks behind the fuzz targets, shared with the test that replays the seed
// corpus, so that every input the fuzzer ever stored stays a regression test in every build.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

// Every target reads its input the same way: the first byte gives the number of control bytes
// (modulo 32) that follow it, the rest is the payload. Control bytes steer how the payload is
// split or delivered; the payload is what the code under test sees.
struct FuzzInput {
    std::span<const std::uint8_t> control;
    std::string_view payload;
};
FuzzInput splitInput(std::span<const std::uint8_t> input);

// `text` with every byte outside printable ASCII, and the backslash, written as \xNN or \r, \n,
// \t: for messages about inputs.
std::string escapeBytes(std::string_view text);

// Each returns a description of the first invariant `input` breaks, or "" when all hold.

// parseHead and ChunkedDecoder: status, bytes used, views inside the input, split resumption.
std::string checkParser(std::span<const std::uint8_t> input);
// percentDecode, cleanPath, isCleanPath, appendEscapedPath and RouteTable::serve on the payload
// taken as a request target.
std::string checkPath(std::span<const std::uint8_t> input);
// A Connection fed the payload in one piece and in the pieces the control bytes choose: every
// reply well formed, in order, none after a closing one, and the same bytes either way.
std::string checkConnection(std::span<const std::uint8_t> input);

} // namespace fuzz
