// Replays every seed and every stored finding of the fuzz targets through the same invariant
// checks the targets run, so a fixed finding stays fixed in builds without the fuzzer. Also
// checks that the strict reply reader those checks rely on does reject broken replies.

#include "fuzz/checks.hpp"
#include "fuzz/replies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Stored input files are run through three check functions, and hand-built replies and inputs pin
// down the helpers fuzz::readReply and fuzz::splitInput. Each Target pairs a check with a name,
// and CorpusTest uses that name to find the directory, read the files and hand their bytes to the
// check. The checks and readReply share one convention: they return a text saying what is wrong,
// and an empty text means all is well. The reply table is built from the strings defined above it,
// so their order in the file matters.
struct Target {
    const char *name;
    // Gets the raw bytes of one input and returns an empty string when every invariant held; other
    // text is a failure and shows up in the test output.
    std::string (*check)(std::span<const std::uint8_t>);
};

// Names the target in test listings instead of dumping its bytes; GoogleTest looks for this name.
void PrintTo(const Target &target, std::ostream *os) { // NOLINT(readability-identifier-naming)
    *os << target.name;
}

class CorpusTest : public testing::TestWithParam<Target> {};

// The two stream iterators select the vector's range constructor, so the bytes are copied one by
// one. Binary mode keeps them unchanged, and an empty file gives an empty vector, which the check
// then sees as an empty input.
std::vector<std::uint8_t> readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_P(CorpusTest, EveryInputKeepsTheInvariants) {
    // The target's name is also its directory name under fuzz/corpus, so renaming one means
    // renaming the other.
    const std::filesystem::path dir =
        std::filesystem::path(TEST_SOURCE_DIR) / ".." / "fuzz" / "corpus" / GetParam().name;
    // Must come before the loop: directory_iterator throws on a missing directory, while this
    // stops with the path in the message.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no fixed order; sorting makes failures come out in the same order on
    // every run.
    std::sort(files.begin(), files.end());
    // A corpus that went missing would make this test pass on nothing.
    ASSERT_GE(files.size(), 10u) << dir;
    for (const auto &file : files) {
        const std::vector<std::uint8_t> bytes = readFile(file);
        // EXPECT rather than ASSERT, so one failing file does not hide those after it.
        EXPECT_EQ(GetParam().check(bytes), "") << file.filename();
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, CorpusTest,
                         testing::Values(Target{"parser", fuzz::checkParser},
                                         Target{"path", fuzz::checkPath},
                                         Target{"connection", fuzz::checkConnection}),
                         [](const testing::TestParamInfo<Target> &param) {
                             // The name becomes the test's suffix, as in
                             // Fuzz/CorpusTest.EveryInputKeepsTheInvariants/parser. GoogleTest
                             // takes only letters, digits and underscores here, and no name twice.
                             return std::string(param.param.name);
                         });

// Written into the replies by head() and also passed to readReply as the date to expect, so a
// reply carrying "Date: x" is refused.
constexpr std::string_view date = "Tue, 14 Nov 2023 22:13:20 GMT";

struct ReplyCase {
    const char *name;
    std::string reply;
    // In the table {true, 1} stands for a HEAD request and {false, 0} for an HTTP/1.0 one; {} is a
    // plain 1.1 request whose reply may have a body.
    fuzz::RequestSide request;
    bool accepted;
    std::size_t size = 0; // when accepted: the bytes the reply takes
    // Whether the connection ends after this reply; like size, it is compared for accepted replies
    // only.
    bool closes = false;
};

// Every line in `fields` must bring its own CRLF, because only the blank line that ends the head
// is added after them. Empty fields leave a head with just the Date.
std::string head(std::string_view statusLine, std::string_view fields) {
    return std::string(statusLine) + "\r\nDate: " + std::string(date) + "\r\n" +
           std::string(fields) + "\r\n";
}

// A head without its body: the cases append "hi" or a broken form of it. This and the next two
// strings are initialized at run time in order of definition, so they must stay above replyCases.
const std::string ok = head("HTTP/1.1 200 OK", "Content-Type: text/plain\r\nContent-Length: 2\r\n");
const std::string chunked =
    head("HTTP/1.1 200 OK", "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n");
// Holds head and body together. The body "400 Bad Request\n" is 16 bytes, which is why the HEAD
// case expects error.size() - 16.
const std::string error = head("HTTP/1.1 400 Bad Request",
                               "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
                               "Connection: close\r\n") +
                          "400 Bad Request\n";

// Sizes count from the first byte of the head to the end of the body, leaving out whatever
// follows. The chunked body "2\r\nhi\r\n0\r\n\r\n" takes 3 + 4 + 5 = 12 bytes. The wrong-body case
// swaps a single character, so its length still matches and only the text can give it away.
const ReplyCase replyCases[] = {
    {"length", ok + "hi", {}, true, ok.size() + 2, false},
    {"length, then more", ok + "hiHTTP", {}, true, ok.size() + 2, false},
    {"length cut short", ok + "h", {}, false},
    {"HEAD takes no body", ok, {true, 1}, true, ok.size(), false},
    {"chunked", chunked + "2\r\nhi\r\n0\r\n\r\n", {}, true, chunked.size() + 12, false},
    {"chunked to HTTP/1.0", chunked + "2\r\nhi\r\n0\r\n\r\n", {false, 0}, false},
    {"chunk without CRLF", chunked + "2\r\nhiX\r\n0\r\n\r\n", {}, false},
    {"chunked, no last chunk", chunked + "2\r\nhi\r\n", {}, false},
    {"zero-padded chunk size", chunked + "02\r\nhi\r\n0\r\n\r\n", {}, false},
    {"error reply", error, {}, true, error.size(), true},
    {"error reply to HEAD is the head alone", error, {true, 1}, true, error.size() - 16, true},
    {"error reply, wrong body", error.substr(0, error.size() - 2) + "X\n", {}, false},
    {"close-delimited on 1.0",
     head("HTTP/1.1 200 OK", "Content-Type: a\r\n") + "abc",
     {false, 0},
     true,
     head("HTTP/1.1 200 OK", "Content-Type: a\r\n").size() + 3,
     true},
    {"no framing on 1.1", head("HTTP/1.1 200 OK", "Content-Type: a\r\n") + "abc", {}, false},
    {"1.0 without keep-alive closes",
     head("HTTP/1.1 200 OK", "Content-Length: 0\r\n"),
     {false, 0},
     true,
     head("HTTP/1.1 200 OK", "Content-Length: 0\r\n").size(),
     true},
    {"1.0 keep-alive stays",
     head("HTTP/1.1 200 OK", "Content-Length: 0\r\nConnection: keep-alive\r\n"),
     {false, 0},
     true,
     head("HTTP/1.1 200 OK", "Content-Length: 0\r\nConnection: keep-alive\r\n").size(),
     false},
    {"Connection: close closes",
     head("HTTP/1.1 200 OK", "Content-Length: 0\r\nConnection: close\r\n"),
     {},
     true,
     head("HTTP/1.1 200 OK", "Content-Length: 0\r\nConnection: close\r\n").size(),
     true},
    {"204 with a length", head("HTTP/1.1 204 No Content", "Content-Length: 0\r\n"), {}, false},
    {"204",
     head("HTTP/1.1 204 No Content", ""),
     {},
     true,
     head("HTTP/1.1 204 No Content", "").size(),
     false},
    {"wrong reason", head("HTTP/1.1 200 Fine", "Content-Length: 0\r\n"), {}, false},
    {"HTTP/1.0 status line", head("HTTP/1.0 200 OK", "Content-Length: 0\r\n"), {}, false},
    {"no Date", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {}, false},
    {"another Date", "HTTP/1.1 200 OK\r\nDate: x\r\nContent-Length: 0\r\n\r\n", {}, false},
    {"two Dates", head("HTTP/1.1 200 OK", "Content-Length: 0\r\nDate: x\r\n"), {}, false},
    {"two lengths",
     head("HTTP/1.1 200 OK", "Content-Length: 0\r\nContent-Length: 0\r\n"),
     {},
     false},
    {"length and chunked",
     head("HTTP/1.1 200 OK", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"),
     {},
     false},
    {"bare LF in a field",
     head("HTTP/1.1 200 OK", "A: b\nC: d\r\nContent-Length: 0\r\n"),
     {},
     false},
    {"space before colon", head("HTTP/1.1 200 OK", "A : b\r\nContent-Length: 0\r\n"), {}, false},
    {"body without type", head("HTTP/1.1 200 OK", "Content-Length: 2\r\n") + "hi", {}, false},
    {"head cut short", "HTTP/1.1 200 OK\r\nDate: ", {}, false},
};

TEST(ReplyReader, AcceptsOnlyWellFramedReplies) {
    for (const ReplyCase &c : replyCases) {
        fuzz::Reply reply;
        const std::string problem = fuzz::readReply(c.reply, c.request, date, reply);
        EXPECT_EQ(problem.empty(), c.accepted) << c.name << ": " << problem;
        // When table and reader disagree the line above has already failed, and comparing the size
        // of a refused reply would only add noise.
        if (c.accepted && problem.empty()) {
            EXPECT_EQ(reply.size, c.size) << c.name;
            EXPECT_EQ(reply.closes, c.closes) << c.name;
        }
    }
}

TEST(SplitInput, ControlBytesThenPayload) {
    // The first byte is a count, here 2: the next two bytes, 7 and 8, are control bytes and the
    // rest, "GET", is the payload.
    const std::uint8_t bytes[] = {2, 7, 8, 'G', 'E', 'T'};
    const fuzz::FuzzInput in = fuzz::splitInput(bytes);
    // ASSERT, because the next lines index into control.
    ASSERT_EQ(in.control.size(), 2u);
    EXPECT_EQ(in.control[0], 7);
    EXPECT_EQ(in.control[1], 8);
    EXPECT_EQ(in.payload, "GET");
    // A count past the end takes what there is.
    const std::uint8_t shortInput[] = {31, 1};
    // The count asks for 31 bytes but one is left: control gets that one and nothing remains for
    // the payload. Input without even a count byte, as in the last check, gives an empty payload
    // too.
    EXPECT_EQ(fuzz::splitInput(shortInput).control.size(), 1u);
    EXPECT_EQ(fuzz::splitInput(shortInput).payload, "");
    EXPECT_EQ(fuzz::splitInput({}).payload, "");
}

} // namespace
