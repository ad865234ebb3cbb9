// Micro-benchmarks of the request path, and a count of heap allocations per GET /clock.

#include "bench/heads.hpp"
#include "http/connection.hpp"
#include "http/date.hpp"
#include "http/format.hpp"
#include "http/parser.hpp"
#include "http/path.hpp"
#include "http/sniff.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// The program's handler, as main.cpp has it.
void clock(http::ReplyWriter &w, const http::Request & /*r*/) {
    const timespec now = w.now();
    const std::int64_t micros = std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1'000;
    std::array<char, http::maxFixed6Length> text;
    (void)w.write(http::formatFixed6(static_cast<double>(micros) / 10'000'000.0, text));
}

std::atomic<std::size_t> allocations{0};

using bench::browserRequest;
using bench::typicalRequest;

// Parsing one head that arrived whole.
void parseRequest(benchmark::State &state, std::string_view request) {
    http::RequestHead head;
    for (auto _ : state) {
        const http::ParseResult result = http::parseHead(request, head);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK_CAPTURE(parseRequest, typicalRequest, typicalRequest);

BENCHMARK_CAPTURE(parseRequest, browserRequest, browserRequest);

// The same heads arriving in two reads, split in the middle: the second call goes on from the
// progress of the first, and the fields are extracted once the blank line is there.
void parseRequestInTwoReads(benchmark::State &state, std::string_view request) {
    http::RequestHead head;
    const std::string_view first = request.substr(0, request.size() / 2);
    for (auto _ : state) {
        http::HeadProgress progress;
        benchmark::DoNotOptimize(http::parseHead(first, progress, head));
        benchmark::DoNotOptimize(http::parseHead(request, progress, head));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK_CAPTURE(parseRequestInTwoReads, typicalRequest, typicalRequest);
BENCHMARK_CAPTURE(parseRequestInTwoReads, browserRequest, browserRequest);

// One request in, the whole reply out, through the same state machine the workers drive.
void clockReply(benchmark::State &state) {
    http::RouteTable routes;
    routes.handle("/clock", clock);
    http::ServeContext ctx(routes);
    http::Connection connection;
    const auto once = [&] {
        const std::span<char> space = connection.readSpace(ctx);
        std::memcpy(space.data(), typicalRequest.data(), typicalRequest.size());
        connection.received(ctx, typicalRequest.size());
        benchmark::DoNotOptimize(ctx.out.data());
        ctx.out.clear();
    };
    for (int i = 0; i < 1000; ++i) {
        once(); // warm: buffers and field slots reach their steady size
    }
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        once();
    }
    state.counters["allocs/request"] = benchmark::Counter(
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(clockReply);

// The handler alone: read the clock, compute and format the time, hand the text to the writer.
void clockHandler(benchmark::State &state) {
    http::ReplyWriter writer;
    http::Buffer out;
    const http::Request request;
    for (auto _ : state) {
        writer.begin(out, "Tue, 22 Dec 2026 05:19:31 GMT", {});
        clock(writer, request);
        benchmark::DoNotOptimize(writer.status());
    }
}
BENCHMARK(clockHandler);

// What the handler's formatting replaced: printf's "%07f".
void formatTimeWithPrintf(benchmark::State &state) {
    std::int64_t micros = 1'798'380'171'234'560;
    char text[64];
    for (auto _ : state) {
        const double currentTime = static_cast<double>(micros++) / 10'000'000.0;
        benchmark::DoNotOptimize(std::snprintf(text, sizeof text, "%07f", currentTime));
    }
}
BENCHMARK(formatTimeWithPrintf);

void formatTimeFixed6(benchmark::State &state) {
    std::int64_t micros = 1'798'380'171'234'560;
    std::array<char, http::maxFixed6Length> text;
    for (auto _ : state) {
        const double currentTime = static_cast<double>(micros++) / 10'000'000.0;
        benchmark::DoNotOptimize(http::formatFixed6(currentTime, text));
    }
}
BENCHMARK(formatTimeFixed6);

// What formatFixed6 does for the values it does not format itself.
void formatTimeWithToChars(benchmark::State &state) {
    std::int64_t micros = 1'798'380'171'234'560;
    std::array<char, http::maxFixed6Length> text;
    for (auto _ : state) {
        const double currentTime = static_cast<double>(micros++) / 10'000'000.0;
        benchmark::DoNotOptimize(std::to_chars(text.data(), text.data() + text.size(), currentTime,
                                               std::chars_format::fixed, 6));
    }
}
BENCHMARK(formatTimeWithToChars);

// The sniffer over the clock's reply body and over a longer text body.
void sniffClockText(benchmark::State &state) {
    std::string_view text = "179838017.123456";
    for (auto _ : state) {
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(http::detectContentType(text));
    }
}
BENCHMARK(sniffClockText);

void sniffLongText(benchmark::State &state) {
    const std::string body(http::sniffLength, 'a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(http::detectContentType(body));
    }
}
BENCHMARK(sniffLongText);

void dateCacheHit(benchmark::State &state) {
    http::DateCache cache;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.text(1'798'380'171));
    }
}
BENCHMARK(dateCacheHit);

void dateFormat(benchmark::State &state) {
    std::int64_t seconds = 1'798'380'171;
    for (auto _ : state) {
        benchmark::DoNotOptimize(http::formatHttpDate(seconds++));
    }
}
BENCHMARK(dateFormat);

void cleanPathCanonical(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(http::isCleanPath("/clock"));
    }
}
BENCHMARK(cleanPathCanonical);

void cleanPathRedirect(benchmark::State &state) {
    std::string out;
    for (auto _ : state) {
        http::cleanPath("/a/../b//c/./clock", out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(cleanPathRedirect);

} // namespace

// Counting allocator: every heap allocation in this program passes through here.
void *operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}

BENCHMARK_MAIN();
