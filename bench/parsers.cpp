// Head parsers side by side on the same heads: ours on each scan path, whole and in two reads,
// picohttpparser (Debian's libh2o-evloop exports phr_parse_request) and llhttp (Debian's
// node-llhttp ships its generated C).
//
//   parsers count   instructions per parse, counted natively by single-stepping the parse in a
//                   traced child between two marks (deterministic; valgrind is not needed, and
//                   a parser built with instructions valgrind refuses is counted all the same)
//   parsers time    wall clock in alternating pairs against picohttpparser: median ns per parse
//                   and the ratio per round, with its lowest and highest

#include "bench/heads.hpp"
#include "http/parser.hpp"
#include "http/scan.hpp"

extern "C" {
#include <llhttp.h>
}

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// picohttpparser's interface, as libh2o-evloop exports it (Debian ships no header for it).
// NOLINTBEGIN(readability-identifier-naming): the library's own names.
extern "C" {
struct phr_header {
    const char *name;
    std::size_t name_len;
    const char *value;
    std::size_t value_len;
};
int phr_parse_request(const char *buf, std::size_t len, const char **method,
                      std::size_t *method_len, const char **path, std::size_t *path_len,
                      int *minor_version, struct phr_header *headers, std::size_t *num_headers,
                      std::size_t last_len);
}
// NOLINTEND(readability-identifier-naming)

namespace {

struct Parser {
    const char *name;
    http::ScanPath path; // ours only
    // Parses the head; returns its length, or 0 where the parse did not finish it.
    std::size_t (*parse)(std::string_view head);
};

http::RequestHead ourHead;

std::size_t oursWhole(std::string_view head) {
    return http::parseHead(head, ourHead).bytesUsed;
}

// The head in two reads, split in the middle: the second call goes on from the first's progress.
std::size_t oursInTwoReads(std::string_view head) {
    http::HeadProgress progress;
    (void)http::parseHead(head.substr(0, head.size() / 2), progress, ourHead);
    return http::parseHead(head, progress, ourHead).bytesUsed;
}

std::size_t pico(std::string_view head) {
    const char *method = nullptr;
    const char *path = nullptr;
    std::size_t methodLength = 0;
    std::size_t pathLength = 0;
    int minor = 0;
    phr_header fields[32];
    std::size_t fieldCount = 32;
    const int used = phr_parse_request(head.data(), head.size(), &method, &methodLength, &path,
                                       &pathLength, &minor, fields, &fieldCount, 0);
    return used > 0 ? static_cast<std::size_t>(used) : 0;
}

// The same in two reads: picohttpparser starts again from the first byte, told where the last
// call stopped.
std::size_t picoInTwoReads(std::string_view head) {
    const char *method = nullptr;
    const char *path = nullptr;
    std::size_t methodLength = 0;
    std::size_t pathLength = 0;
    int minor = 0;
    phr_header fields[32];
    std::size_t fieldCount = 32;
    const std::size_t half = head.size() / 2;
    (void)phr_parse_request(head.data(), half, &method, &methodLength, &path, &pathLength, &minor,
                            fields, &fieldCount, 0);
    fieldCount = 32;
    const int used = phr_parse_request(head.data(), head.size(), &method, &methodLength, &path,
                                       &pathLength, &minor, fields, &fieldCount, half);
    return used > 0 ? static_cast<std::size_t>(used) : 0;
}

// llhttp with callbacks that keep the target and each field's name and value, as the others
// hand them out, and that stop at the end of the head.
struct Spans {
    std::string_view target;
    std::string_view names[32];
    std::string_view values[32];
    std::size_t fields = 0;
};
Spans spans;

int onUrl(llhttp_t * /*parser*/, const char *at, std::size_t length) {
    spans.target = {at, length};
    return 0;
}
int onName(llhttp_t * /*parser*/, const char *at, std::size_t length) {
    spans.names[spans.fields % 32] = {at, length};
    return 0;
}
int onValue(llhttp_t * /*parser*/, const char *at, std::size_t length) {
    spans.values[spans.fields++ % 32] = {at, length};
    return 0;
}
int onHeadEnd(llhttp_t * /*parser*/) {
    return HPE_PAUSED;
}

llhttp_settings_t llhttpSettings() {
    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    settings.on_url = onUrl;
    settings.on_header_field = onName;
    settings.on_header_value = onValue;
    settings.on_headers_complete = onHeadEnd;
    return settings;
}
const llhttp_settings_t settings = llhttpSettings();

std::size_t llhttpRun(std::string_view head, std::size_t split) {
    llhttp_t parser;
    llhttp_init(&parser, HTTP_REQUEST, &settings);
    spans.fields = 0;
    llhttp_errno_t status = llhttp_execute(&parser, head.data(), split);
    if (status == HPE_OK && split < head.size()) {
        status = llhttp_execute(&parser, head.data() + split, head.size() - split);
    }
    if (status != HPE_PAUSED) {
        return 0;
    }
    return static_cast<std::size_t>(llhttp_get_error_pos(&parser) - head.data());
}

std::size_t llhttpWhole(std::string_view head) {
    return llhttpRun(head, head.size());
}

std::size_t llhttpInTwoReads(std::string_view head) {
    return llhttpRun(head, head.size() / 2);
}

constexpr http::ScanPath anyPath = http::ScanPath::plain;

std::vector<Parser> parsers() {
    std::vector<Parser> all;
    for (const http::ScanPath path :
         {http::ScanPath::avx2, http::ScanPath::sse2, http::ScanPath::plain}) {
        if (path <= http::widestScanPath()) {
            all.push_back({"ours", path, oursWhole});
            all.push_back({"ours, two reads", path, oursInTwoReads});
        }
    }
    all.push_back({"picohttpparser", anyPath, pico});
    all.push_back({"picohttpparser, two reads", anyPath, picoInTwoReads});
    all.push_back({"llhttp", anyPath, llhttpWhole});
    all.push_back({"llhttp, two reads", anyPath, llhttpInTwoReads});
    return all;
}

struct Head {
    const char *name;
    std::string_view bytes;
};
constexpr Head heads[] = {{"typical", bench::typicalRequest}, {"browser", bench::browserRequest}};

std::string label(const Parser &parser) {
    std::string text = parser.name;
    if (text.starts_with("ours")) {
        text += " (";
        text += http::scanPathName(parser.path);
        text += ")";
    }
    return text;
}

bool isOurs(const Parser &parser) {
    return std::string_view(parser.name).starts_with("ours");
}

// Marks the start and the end of a counted stretch: the tracer single-steps from one to the
// other.
[[gnu::noinline]] void mark() {
    (void)std::raise(SIGSTOP);
}

// The traced child: every parse once to warm it, then between marks; first an empty stretch,
// whose count is the marks' own cost.
[[noreturn]] void tracee(const std::vector<Parser> &all) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        std::perror("ptrace");
        _exit(1);
    }
    mark();
    mark();
    for (const Parser &parser : all) {
        for (const Head &head : heads) {
            http::useScanPath(parser.path);
            for (int warm = 0; warm < 3; ++warm) {
                (void)parser.parse(head.bytes);
            }
            mark();
            (void)parser.parse(head.bytes);
            mark();
        }
    }
    _exit(0);
}

// The instructions between each pair of marks.
std::vector<long> countStretches(pid_t child) {
    std::vector<long> counts;
    int status = 0;
    bool inside = false;
    long steps = 0;
    while (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        const bool atMark = WSTOPSIG(status) == SIGSTOP;
        if (atMark && inside) {
            counts.push_back(steps);
        }
        if (atMark) {
            inside = !inside;
            steps = 0;
        } else {
            ++steps;
        }
        if (ptrace(inside ? PTRACE_SINGLESTEP : PTRACE_CONT, child, nullptr, nullptr) != 0) {
            break;
        }
    }
    return counts;
}

int count() {
    const std::vector<Parser> all = parsers();
    const pid_t child = fork();
    if (child == 0) {
        tracee(all);
    }
    const std::vector<long> counts = countStretches(child);
    if (counts.size() != 1 + all.size() * std::size(heads)) {
        std::fprintf(stderr, "parsers: %zu stretches counted\n", counts.size());
        return 1;
    }
    const long marks = counts[0];
    std::printf("| parser | typical (%zu B) | browser (%zu B) |\n|---|--:|--:|\n",
                bench::typicalRequest.size(), bench::browserRequest.size());
    std::size_t at = 1;
    for (const Parser &parser : all) {
        std::printf("| %s |", label(parser).c_str());
        for (std::size_t h = 0; h < std::size(heads); ++h) {
            std::printf(" %ld |", counts[at++] - marks);
        }
        std::printf("\n");
    }
    std::printf("\nInstructions per parse, single-stepped natively (the marks' own %ld "
                "subtracted).\n",
                marks);
    return 0;
}

// Nanoseconds per parse over `reps` parses.
double nsPerParse(const Parser &parser, std::string_view head, int reps) {
    http::useScanPath(parser.path);
    std::size_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) {
        sink += parser.parse(head);
        asm volatile("" : "+r"(sink));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(took).count() / reps;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each of ours and picohttpparser in turn, round after round, so that both meet the same noise.
int time(int rounds) {
    constexpr int reps = 200'000;
    const std::vector<Parser> all = parsers();
    const Parser *reference = nullptr;
    for (const Parser &parser : all) {
        if (std::string_view(parser.name) == "picohttpparser") {
            reference = &parser;
        }
    }
    std::printf("| parser | head | ns per parse | against picohttpparser | rounds: lowest | "
                "highest |\n|---|---|--:|--:|--:|--:|\n");
    for (const Head &head : heads) {
        for (const Parser &parser : all) {
            if (!isOurs(parser) || std::string_view(parser.name) != "ours") {
                continue;
            }
            std::vector<double> ours;
            std::vector<double> theirs;
            std::vector<double> ratios;
            for (int round = 0; round < rounds; ++round) {
                ours.push_back(nsPerParse(parser, head.bytes, reps));
                theirs.push_back(nsPerParse(*reference, head.bytes, reps));
                ratios.push_back(ours.back() / theirs.back());
            }
            std::printf("| %s | %s | %.1f (theirs %.1f) | %.2f | %.2f | %.2f |\n",
                        label(parser).c_str(), head.name, median(ours), median(theirs),
                        median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                        *std::max_element(ratios.begin(), ratios.end()));
        }
    }
    std::printf("\nMedians of %d alternating rounds of %d parses each; a ratio below 1 is "
                "faster than picohttpparser.\n",
                rounds, reps);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    for (const Parser &parser : parsers()) {
        for (const Head &head : heads) {
            http::useScanPath(parser.path);
            if (parser.parse(head.bytes) != head.bytes.size()) {
                std::fprintf(stderr, "parsers: %s did not parse the %s head\n",
                             label(parser).c_str(), head.name);
                return 1;
            }
        }
    }
    if (mode == "count") {
        return count();
    }
    if (mode == "time") {
        return time(argc > 2 ? std::atoi(argv[2]) : 9);
    }
    std::fprintf(stderr, "usage: %s count | time [ROUNDS]\n", argv[0]);
    return 2;
}
