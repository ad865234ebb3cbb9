#include "http/parser.hpp"

#include "http/ascii.hpp"
#include "http/scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace http {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The end of the run of `kind` bytes from `i`; four bytes a test while there are four
// (bench/micro parseRequest).
[[gnu::always_inline]] inline std::size_t runOf(std::string_view bytes, std::size_t i,
                                                std::uint8_t kind) {
    const auto *at = reinterpret_cast<const unsigned char *>(bytes.data());
    while (i + 4 <= bytes.size() && (byteClasses[at[i]] & byteClasses[at[i + 1]] &
                                     byteClasses[at[i + 2]] & byteClasses[at[i + 3]] & kind) != 0) {
        i += 4;
    }
    while (i < bytes.size() && is(bytes[i], kind)) {
        ++i;
    }
    return i;
}

// Targets and field values are the longer runs: eight bytes at a time where no byte of the word
// can end the run (bench/parsers, on the plain path).
std::size_t targetRunPlain(std::string_view bytes, std::size_t i) {
    for (; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t word = wordAt(bytes, i);
        if (anyBelow(word, 0x21) || (word & highBits) != 0 || anyEqual(word, 0x7f) ||
            anyEqual(word, '#')) {
            break;
        }
    }
    return runOf(bytes, i, targetByte);
}

// The first byte of `word` in memory that is a control byte or DEL, as a bit mask that may also
// flag later bytes: each test is exact up to the first byte it finds.
std::uint64_t controlBytes(std::uint64_t word) {
    const std::uint64_t del = word ^ (onesBytes * 0x7f);
    return (((word - onesBytes * 0x20) & ~word) | ((del - onesBytes) & ~del)) & highBits;
}

// Controls are rare and HTAB is allowed: a word holding one is looked at from its first control
// byte on.
std::size_t valueRunPlain(std::string_view bytes, std::size_t i) {
    while (i + 8 <= bytes.size()) {
        const std::uint64_t stops = controlBytes(wordAt(bytes, i));
        if (stops == 0) {
            i += 8;
            continue;
        }
        if constexpr (std::endian::native == std::endian::little) {
            i += static_cast<std::size_t>(std::countr_zero(stops)) / 8;
        }
        i = runOf(bytes.substr(0, std::min(i + 8, bytes.size())), i, valueByte);
        if (i < bytes.size() && !is(bytes[i], valueByte)) {
            return i;
        }
    }
    return runOf(bytes, i, valueByte);
}

std::size_t tokenRunPlain(std::string_view bytes, std::size_t i) {
    return runOf(bytes, i, tokenByte);
}

// The end of a run of one class from `i`: what each of the head's long runs is scanned with.
using Run = std::size_t (*)(std::string_view bytes, std::size_t i);

// A field line from `i`: where its name's run ends and, when a colon ends it there, where the
// value's run after the colon ends; valueEnd is 0 otherwise.
struct LineRuns {
    std::size_t nameEnd = 0;
    std::size_t valueEnd = 0;
};
using Line = LineRuns (*)(std::string_view bytes, std::size_t i);

// The name's run, then the value's.
template <Run token, Run value> LineRuns lineByRuns(std::string_view bytes, std::size_t i) {
    const std::size_t nameEnd = token(bytes, i);
    if (nameEnd == bytes.size() || bytes[nameEnd] != ':') {
        return {nameEnd, 0};
    }
    return {nameEnd, value(bytes, nameEnd + 1)};
}

// Takes the field lines from `i` on while each is there whole: see wholeLines below.
using Lines = ParseStatus (*)(std::string_view bytes, std::size_t &i, HeadProgress &p,
                              std::vector<Field> *fields);
ParseStatus wholeLinesPlain(std::string_view bytes, std::size_t &i, HeadProgress &p,
                            std::vector<Field> *fields);
ParseStatus wholeLinesSse2(std::string_view bytes, std::size_t &i, HeadProgress &p,
                           std::vector<Field> *fields);
ParseStatus wholeLinesAvx2(std::string_view bytes, std::size_t &i, HeadProgress &p,
                           std::vector<Field> *fields);

struct Runs {
    Run token;   // methods and field names
    Run target;  // the request target
    Run value;   // field values
    Lines lines; // field lines there whole
};

constexpr Runs plainRuns{tokenRunPlain, targetRunPlain, valueRunPlain, wholeLinesPlain};

#if defined(__x86_64__)

// tchar by its two nibbles, for a byte shuffle: a byte c < 0x80 is a tchar when
// tokenLow[c & 15] has bit c >> 4 set; tokenHigh holds that bit for c >> 4 (none from 8 on, so
// every byte with the high bit set is out).
constexpr std::array<std::uint8_t, 16> tokenLow = [] {
    std::array<std::uint8_t, 16> table{};
    for (int c = 0; c < 0x80; ++c) {
        if ((byteClasses[static_cast<std::size_t>(c)] & tokenByte) != 0) {
            table[static_cast<std::size_t>(c & 15)] |= static_cast<std::uint8_t>(1 << (c >> 4));
        }
    }
    return table;
}();
constexpr std::array<std::uint8_t, 16> tokenHigh = {1, 2, 4, 8, 16, 32, 64, 128};

// The bytes below 0x80 that no field value holds, by the same nibbles: controls but HTAB, and
// DEL. Every byte from 0x80 on is a value byte, as tokenHigh has no bit for it.
constexpr std::array<std::uint8_t, 16> valueStopLow = [] {
    std::array<std::uint8_t, 16> table{};
    for (int c = 0; c < 0x80; ++c) {
        if ((byteClasses[static_cast<std::size_t>(c)] & valueByte) == 0) {
            table[static_cast<std::size_t>(c & 15)] |= static_cast<std::uint8_t>(1 << (c >> 4));
        }
    }
    return table;
}();

// Sixteen bytes a step (bench/parsers): a target byte is above SP and below DEL, and not '#'.
// The compares are signed, so every byte from 0x80 on is below SP.
std::uint32_t targetStops(__m128i v) {
    const __m128i inRange = _mm_cmpgt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i excluded =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)), _mm_cmpeq_epi8(v, _mm_set1_epi8('#')));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(excluded, inRange))) ^
           0xffffU;
}

// A value byte is HTAB, or neither a control byte nor DEL.
std::uint32_t valueStops(__m128i v) {
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    const __m128i stop =
        _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), control),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(stop));
}

__m128i load16(std::string_view bytes, std::size_t i) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes.data() + i));
}

// The run's last bytes, fewer than a step, are judged by one step that ends where the bytes
// end and so overlaps what was judged already; its bits before `i` are shifted out. Only bytes
// shorter than a step take the plain tail (bench/parsers).
template <std::uint32_t (*stops)(__m128i), Run plain>
std::size_t runSse2(std::string_view bytes, std::size_t i) {
    for (; i + 16 <= bytes.size(); i += 16) {
        if (const std::uint32_t found = stops(load16(bytes, i)); found != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(found));
        }
    }
    if (i == bytes.size() || bytes.size() < 16) {
        return plain(bytes, i);
    }
    const std::size_t from = bytes.size() - 16;
    const std::uint32_t found = stops(load16(bytes, from)) >> (i - from);
    return found != 0 ? i + static_cast<std::size_t>(std::countr_zero(found)) : bytes.size();
}

// Thirty-two bytes a step where the CPU has AVX2, then sixteen, then the plain tail
// (bench/parsers).
[[gnu::target("avx2")]] std::uint32_t targetStops32(__m256i v) {
    const __m256i inRange = _mm256_cmpgt_epi8(v, _mm256_set1_epi8(0x20));
    const __m256i excluded = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7f)),
                                             _mm256_cmpeq_epi8(v, _mm256_set1_epi8('#')));
    return ~static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_andnot_si256(excluded, inRange)));
}

[[gnu::target("avx2")]] std::uint32_t valueStops32(__m256i v) {
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1f)), v);
    const __m256i stop =
        _mm256_or_si256(_mm256_andnot_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t')), control),
                        _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7f)));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(stop));
}

// A byte split into its two nibbles for the class tables: the low nibble, and the high
// nibble's bit (none from 0x80 on).
struct Nibbles {
    __m256i low;
    __m256i highBits;
};

[[gnu::target("avx2")]] inline Nibbles nibblesOf(__m256i v) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i high = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(tokenHigh.data())));
    return {_mm256_and_si256(v, nibble),
            _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble))};
}

// The bytes below 0x80 whose low nibble's entry in `table` lacks their high nibble's bit, and
// every byte from 0x80 on.
[[gnu::target("avx2")]] inline std::uint32_t outOfClass(const std::array<std::uint8_t, 16> &table,
                                                        Nibbles n) {
    const __m256i bits =
        _mm256_and_si256(_mm256_shuffle_epi8(_mm256_broadcastsi128_si256(_mm_loadu_si128(
                                                 reinterpret_cast<const __m128i *>(table.data()))),
                                             n.low),
                         n.highBits);
    return static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(bits, _mm256_setzero_si256())));
}

// Bytes that are no tchar, by the nibble tables; 16 bytes with the same instructions' VEX forms.
[[gnu::target("avx2")]] std::uint32_t tokenStops32(__m256i v) {
    return outOfClass(tokenLow, nibblesOf(v));
}

[[gnu::target("avx2")]] std::uint32_t tokenStops16(__m128i v) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tokenLow.data()));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tokenHigh.data()));
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i bits =
        _mm_and_si128(_mm_shuffle_epi8(low, _mm_and_si128(v, nibble)),
                      _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bits, _mm_setzero_si128())));
}

[[gnu::target("avx2")]] std::uint32_t targetStops16(__m128i v) {
    return targetStops(v);
}

[[gnu::target("avx2")]] std::uint32_t valueStops16(__m128i v) {
    return valueStops(v);
}

template <std::uint32_t (*stops32)(__m256i), std::uint32_t (*stops16)(__m128i), Run plain>
[[gnu::target("avx2")]] std::size_t runAvx2(std::string_view bytes, std::size_t i) {
    for (; i + 32 <= bytes.size(); i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes.data() + i));
        if (const std::uint32_t found = stops32(v); found != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(found));
        }
    }
    if (i == bytes.size()) {
        return i;
    }
    if (bytes.size() >= 32) {
        // The tail as one overlapping step, as on the SSE2 path.
        const std::size_t from = bytes.size() - 32;
        const __m256i v =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes.data() + from));
        const std::uint32_t found = stops32(v) >> (i - from);
        return found != 0 ? i + static_cast<std::size_t>(std::countr_zero(found)) : bytes.size();
    }
    if (i + 16 <= bytes.size()) {
        if (const std::uint32_t found = stops16(load16(bytes, i)); found != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(found));
        }
        i += 16;
    }
    if (i < bytes.size() && bytes.size() >= 16) {
        const std::size_t from = bytes.size() - 16;
        const std::uint32_t found = stops16(load16(bytes, from)) >> (i - from);
        return found != 0 ? i + static_cast<std::size_t>(std::countr_zero(found)) : bytes.size();
    }
    return plain(bytes, i);
}

constexpr Run tokenRunAvx2 = runAvx2<tokenStops32, tokenStops16, tokenRunPlain>;
constexpr Run valueRunAvx2 = runAvx2<valueStops32, valueStops16, valueRunPlain>;

// Most field lines are shorter than 32 bytes: one load judges the name and the value at once,
// the value's run going on past it where it is longer (bench/parsers). A window that would end
// past the bytes ends where they do instead, and its bits before `i` are shifted out.
[[gnu::target("avx2")]] inline LineRuns lineAvx2(std::string_view bytes, std::size_t i) {
    if (bytes.size() < 32) {
        return lineByRuns<tokenRunAvx2, valueRunAvx2>(bytes, i);
    }
    const std::size_t from = std::min(i, bytes.size() - 32);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes.data() + from));
    const std::size_t skip = i - from;
    // Both classes from one split into nibbles (bench/parsers).
    const Nibbles nibbles = nibblesOf(v);
    const std::uint64_t nameStops = std::uint64_t{outOfClass(tokenLow, nibbles)} >> skip;
    if (nameStops == 0) {
        return lineByRuns<tokenRunAvx2, valueRunAvx2>(bytes, from + 32);
    }
    const std::size_t nameEnd = i + static_cast<std::size_t>(std::countr_zero(nameStops));
    if (bytes[nameEnd] != ':') {
        return {nameEnd, 0};
    }
    const std::uint64_t valueStops =
        std::uint64_t{static_cast<std::uint32_t>(~outOfClass(valueStopLow, nibbles))} >>
        (nameEnd + 1 - from);
    if (valueStops == 0) {
        return {nameEnd, valueRunAvx2(bytes, from + 32)};
    }
    return {nameEnd, nameEnd + 1 + static_cast<std::size_t>(std::countr_zero(valueStops))};
}

// Names are short and SSE2 has no byte shuffle: on that path they keep the plain run.
constexpr Runs sse2Runs{tokenRunPlain, runSse2<targetStops, targetRunPlain>,
                        runSse2<valueStops, valueRunPlain>, wholeLinesSse2};
constexpr Runs avx2Runs{tokenRunAvx2, runAvx2<targetStops32, targetStops16, targetRunPlain>,
                        valueRunAvx2, wholeLinesAvx2};

#endif

Runs runsFor(ScanPath path) {
#if defined(__x86_64__)
    switch (path) {
    case ScanPath::avx2:
        return avx2Runs;
    case ScanPath::sse2:
        return sse2Runs;
    case ScanPath::plain:
        break;
    }
#endif
    (void)path;
    return plainRuns;
}

ScanPath widestPath() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? ScanPath::avx2 : ScanPath::sse2;
#else
    return ScanPath::plain;
#endif
}

// Plain until the widest path is chosen, once, before main.
constinit ScanPath chosenPath = ScanPath::plain;
constinit Runs runs = plainRuns;
const ScanPath widest = [] {
    const ScanPath path = widestPath();
    chosenPath = path;
    runs = runsFor(path);
    return path;
}();

// ---- Authorities and targets (RFC 3986, sections 3.1 and 3.2).

// A '%' at `i` followed by two hex digits.
bool isEscapeAt(std::string_view text, std::size_t i) {
    return text.size() - i >= 3 && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0;
}

// Every '%' before the query starts a whole escape, as the path's lookup decodes them; eight
// bytes a test where neither '%' nor '?' is among them.
bool pathEscapesAreWhole(std::string_view target) {
    // Most targets hold no '%' at all: one memchr says so (bench/parsers).
    const void *percent = std::memchr(target.data(), '%', target.size());
    if (percent == nullptr) {
        return true;
    }
    std::size_t i = 0;
    while (i < target.size()) {
        if (i + 8 <= target.size()) {
            const std::uint64_t word = wordAt(target, i);
            if (!anyEqual(word, '%') && !anyEqual(word, '?')) {
                i += 8;
                continue;
            }
        }
        for (const std::size_t wordEnd = std::min(i + 8, target.size()); i < wordEnd; ++i) {
            if (target[i] == '?') {
                return true;
            }
            if (target[i] == '%' && !isEscapeAt(target, i)) {
                return false;
            }
        }
    }
    return true;
}

// dec-octet: 0 to 255 without leading zeros.
bool isDecOctet(std::string_view text) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0') ||
        !std::all_of(text.begin(), text.end(), isDigit)) {
        return false;
    }
    int value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

bool isIpv4Address(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        if ((dot == std::string_view::npos) != (part == 3) || !isDecOctet(text.substr(0, dot))) {
            return false;
        }
        text.remove_prefix(part == 3 ? text.size() : dot + 1);
    }
    return true;
}

// Eight groups of one to four hex digits, or fewer around one "::" that stands for the zero
// groups left out; the last two groups may be written as an IPv4 address.
bool isIpv6Address(std::string_view text) {
    int groups = 0;
    bool compressed = false;
    if (text.starts_with("::")) {
        compressed = true;
        text.remove_prefix(2);
    }
    while (!text.empty()) {
        std::size_t digits = 0;
        while (digits < text.size() && hexValue(text[digits]) >= 0) {
            ++digits;
        }
        if (digits < text.size() && text[digits] == '.') {
            if (!isIpv4Address(text)) {
                return false;
            }
            groups += 2;
            break;
        }
        if (digits == 0 || digits > 4) {
            return false;
        }
        ++groups;
        text.remove_prefix(digits);
        if (text.empty()) {
            break;
        }
        if (text.front() != ':') {
            return false;
        }
        text.remove_prefix(1);
        if (text.starts_with(":")) {
            if (compressed) {
                return false;
            }
            compressed = true;
            text.remove_prefix(1);
        } else if (text.empty()) {
            return false; // one colon cannot end the address
        }
    }
    return compressed ? groups <= 7 : groups == 8;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIpFuture(std::string_view text) {
    if (text.empty() || toLowerAscii(text[0]) != 'v') {
        return false;
    }
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == text.size()) {
        return false;
    }
    const std::string_view version = text.substr(1, dot - 1);
    const std::string_view rest = text.substr(dot + 1);
    return std::all_of(version.begin(), version.end(), [](char c) { return hexValue(c) >= 0; }) &&
           std::all_of(rest.begin(), rest.end(),
                       [](char c) { return is(c, regNameByte) || c == ':'; });
}

bool isSchemeByte(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return first ? alpha : alpha || isDigit(c) || c == '+' || c == '-' || c == '.';
}

// The forms a request target may take (RFC 9112, section 3.2): "*", origin-form, authority-form
// for CONNECT (taken as it stands), or absolute-form: a scheme, "://" and the rest. An http or
// https URI needs a host and may carry no userinfo (RFC 9110, sections 4.2.1 and 4.2.4); the
// path's percent-escapes must be whole, as its lookup decodes them.
bool isValidTargetForm(std::string_view method, std::string_view target) {
    if (target == "*") {
        return true;
    }
    if (target.front() != '/') {
        if (method == "CONNECT") {
            return true;
        }
        const std::size_t schemeEnd = target.find("://");
        if (schemeEnd == 0 || schemeEnd == std::string_view::npos) {
            return false;
        }
        for (std::size_t i = 0; i < schemeEnd; ++i) {
            if (!isSchemeByte(target[i], i == 0)) {
                return false;
            }
        }
        const std::string_view scheme = target.substr(0, schemeEnd);
        target.remove_prefix(schemeEnd + 3);
        const std::string_view authority = target.substr(0, target.find_first_of("/?"));
        if ((equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https")) &&
            (authority.empty() || authority.front() == ':' || !isValidAuthority(authority))) {
            return false;
        }
        target.remove_prefix(authority.size());
    }
    return pathEscapesAreWhole(target);
}

// An IP literal in brackets and what follows it, out of line: the reg-names that nearly every
// Host holds pay nothing for it (bench/parsers). True with `port` set, as far as it goes, when
// the literal is sound and nothing but a colon and the port follow it.
[[gnu::noinline]] bool ipLiteralPort(std::string_view text, std::string_view &port) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
        return false;
    }
    const std::string_view literal = text.substr(1, close - 1);
    if (!isIpv6Address(literal) && !isIpFuture(literal)) {
        return false;
    }
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
        return false;
    }
    port = rest.substr(std::min<std::size_t>(1, rest.size()));
    return true;
}

// ---- Field values with a meaning for the head.

using Part = HeadProgress::Part;

// The value of a Content-Length: one or more elements that agree (RFC 9112, section 6.3), each
// a decimal number of any count of digits, leading zeros included (RFC 9110, section 8.6). A
// number past 64 bits is refused as invalid rather than read with an overflow (the same section
// asks that a large numeral never be misread): no body that long can be framed.
bool parseContentLength(std::string_view value, std::uint64_t &length) {
    bool any = false;
    const bool ok = forEachElement(value, [&](std::string_view element) {
        std::uint64_t number = 0;
        for (const char c : element) {
            if (!isDigit(c)) {
                return false;
            }
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (number > (UINT64_MAX - digit) / 10) {
                return false;
            }
            number = number * 10 + digit;
        }
        if (any && number != length) {
            return false;
        }
        length = number;
        any = true;
        return true;
    });
    return ok && any;
}

// Whether `name`, a token or bytes of a judged field value, is `lower`, which is as long and
// made of lower-case letters, digits and '-', ignoring case: eight bytes a compare, the last
// overlapping (bench/parsers). ORing 0x20 folds each letter to lower case and leaves digits and
// '-' as they are; the only other bytes it folds onto one of them are control bytes other than
// HTAB, which neither holds.
[[gnu::always_inline]] inline bool nameIs(std::string_view name, std::string_view lower) {
    const std::size_t n = lower.size();
    if (n < 8) {
        std::uint32_t head = 0;
        std::uint32_t tail = 0;
        std::uint32_t wantHead = 0;
        std::uint32_t wantTail = 0;
        std::memcpy(&head, name.data(), 4);
        std::memcpy(&tail, name.data() + n - 4, 4);
        std::memcpy(&wantHead, lower.data(), 4);
        std::memcpy(&wantTail, lower.data() + n - 4, 4);
        constexpr std::uint32_t fold = 0x20202020;
        return ((head | fold) == wantHead) & ((tail | fold) == wantTail);
    }
    for (std::size_t at = 0;; at += 8) {
        const std::size_t from = std::min(at, n - 8);
        if ((wordAt(name, from) | (onesBytes * 0x20)) != wordAt(lower, from)) {
            return false;
        }
        if (from == n - 8) {
            return true;
        }
    }
}

// The same for a list element of any length, against a literal of four bytes or more.
bool isElement(std::string_view element, std::string_view lower) {
    return element.size() == lower.size() && nameIs(element, lower);
}

void noteTransferCoding(std::string_view value, FieldFacts &facts) {
    facts.hasCoding = true;
    forEachElement(value, [&](std::string_view element) {
        facts.codingElements = true;
        if (isElement(element, "chunked")) {
            facts.chunkedCount = static_cast<std::uint8_t>(std::min(facts.chunkedCount + 1, 2));
            facts.chunkedLast = true;
        } else {
            facts.unknownCoding = true;
            facts.chunkedLast = false;
        }
        return true;
    });
}

void noteConnection(std::string_view value, FieldFacts &facts) {
    forEachElement(value, [&](std::string_view element) {
        if (isElement(element, "close")) {
            facts.wantsClose = true;
        } else if (isElement(element, "keep-alive")) {
            facts.wantsKeepAlive = true;
        }
        return true;
    });
}

void noteExpect(std::string_view value, FieldFacts &facts) {
    forEachElement(value, [&](std::string_view element) {
        if (isElement(element, "100-continue")) {
            facts.expectsContinue = true;
        } else {
            facts.badExpectation = true;
        }
        return true;
    });
}

// The fields whose values mean something to the head; the rest are only collected.
enum class Known : std::uint8_t { none, host, expect, connection, contentLength, codings };

// By the name's length first: most names are none of them, and most of the rest differ in
// length from each other (bench/parsers).
[[gnu::always_inline]] inline Known knownField(std::string_view name) {
    switch (name.size()) {
    case 4:
        return nameIs(name, "host") ? Known::host : Known::none;
    case 6:
        return nameIs(name, "expect") ? Known::expect : Known::none;
    case 10:
        return nameIs(name, "connection") ? Known::connection : Known::none;
    case 14:
        return nameIs(name, "content-length") ? Known::contentLength : Known::none;
    case 17:
        return nameIs(name, "transfer-encoding") ? Known::codings : Known::none;
    default:
        return Known::none;
    }
}

// Judges a known field line that has ended, against what the lines above it said; `valueAt` is
// where the trimmed value starts in the head. False: the head is bad. Out of line, so that the
// lines that are none of them pay nothing for it.
[[gnu::noinline]] bool judgeField(Known known, std::string_view value, std::size_t valueAt,
                                  FieldFacts &facts) {
    switch (known) {
    case Known::host:
        // More than one Host, or an invalid one, is a bad request (RFC 9112, section 3.2).
        if (facts.hasHost || !isValidAuthority(value)) {
            return false;
        }
        facts.hasHost = true;
        facts.hostStart = valueAt;
        facts.hostSize = value.size();
        return true;
    case Known::expect:
        noteExpect(value, facts);
        return true;
    case Known::connection:
        noteConnection(value, facts);
        return true;
    case Known::contentLength: {
        std::uint64_t length = 0;
        // Repeats are accepted only when they agree (RFC 9112, section 6.3).
        if (!parseContentLength(value, length) ||
            (facts.hasLength && length != facts.contentLength)) {
            return false;
        }
        facts.hasLength = true;
        facts.contentLength = length;
        return true;
    }
    case Known::codings:
        noteTransferCoding(value, facts);
        return true;
    case Known::none:
        break;
    }
    return true;
}

// "HTTP/" DIGIT "." DIGIT (RFC 9112, section 2.3); a '0' stands for any digit.
constexpr std::string_view versionPattern = "HTTP/0.0";
constexpr std::size_t majorPlace = 5;
constexpr std::size_t minorPlace = 7;

// The pattern as the word its bytes make in memory on a little-endian CPU, and the mask of its
// fixed bytes (all but the digits).
constexpr std::uint64_t versionWord = [] {
    std::uint64_t word = 0;
    for (std::size_t at = 0; at < versionPattern.size(); ++at) {
        if (at != majorPlace && at != minorPlace) {
            word |= std::uint64_t{static_cast<unsigned char>(versionPattern[at])} << (8 * at);
        }
    }
    return word;
}();
constexpr std::uint64_t versionFixed =
    ~((std::uint64_t{0xff} << (8 * majorPlace)) | (std::uint64_t{0xff} << (8 * minorPlace)));

// ---- The scanner: one state machine over the head, each byte judged once where it stands.
//
// Each step takes the bytes from `i` in its part of the head, and stops at the end of the bytes
// (needMore) or past the byte that ends its part, having moved progress.part on. needMore means
// no answer yet; done, that the blank line ended right before `i`; anything else is the fault.

// The request line's parts at the offsets the scanner set inside `bytes`: views without
// substr's checks (bench/parsers).
std::string_view methodOf(std::string_view bytes, const HeadProgress &p) {
    return {bytes.data(), p.targetStart - 1};
}

std::string_view targetOf(std::string_view bytes, const HeadProgress &p) {
    return {bytes.data() + p.targetStart, p.versionStart - 1 - p.targetStart};
}

// The request line ends with the LF at `i`, its syntax sound: its version and target form are
// judged.
ParseStatus endRequestLine(std::string_view bytes, std::size_t &i, HeadProgress &p) {
    if (bytes[p.versionStart + majorPlace] != '1') {
        return ParseStatus::badVersion;
    }
    // The method stays known, so that a HEAD still gets its error reply without content.
    p.methodKnown = true;
    const std::string_view method = methodOf(bytes, p);
    const std::string_view target = targetOf(bytes, p);
    if (!isValidTargetForm(method, target)) {
        return ParseStatus::bad;
    }
    p.fieldsStart = p.lineStart = ++i;
    p.part = Part::lineStart;
    return ParseStatus::needMore;
}

// The field line from `lineStart` ends with the LF at `lf`, its colon right before `valueStart`:
// `name ":" OWS value OWS` (RFC 9112, section 5), whose bytes were judged as they came. False:
// the head is bad.
[[gnu::always_inline]] inline bool judgeLine(std::string_view bytes, std::size_t lineStart,
                                             std::size_t valueStart, std::size_t lf,
                                             FieldFacts &facts, std::vector<Field> *fields) {
    // Offsets the scanner set inside `bytes`: views without substr's checks.
    const std::string_view name(bytes.data() + lineStart, valueStart - 1 - lineStart);
    // The value's bytes were judged: the only ones up to SP are SP and HTAB, so one compare
    // finds the whitespace to trim (bench/parsers).
    const auto *start = reinterpret_cast<const unsigned char *>(bytes.data()) + valueStart;
    const auto *stop = reinterpret_cast<const unsigned char *>(bytes.data()) +
                       (bytes[lf - 1] == '\r' ? lf - 1 : lf);
    while (start < stop && *start <= ' ') {
        ++start;
    }
    while (stop > start && stop[-1] <= ' ') {
        --stop;
    }
    const std::string_view value(reinterpret_cast<const char *>(start),
                                 static_cast<std::size_t>(stop - start));
    if (const Known known = knownField(name);
        known != Known::none &&
        !judgeField(known, value, static_cast<std::size_t>(value.data() - bytes.data()), facts)) {
        return false;
    }
    if (fields != nullptr) {
        fields->push_back({name, value});
    }
    return true;
}

// A field line ends with the LF at `i`.
[[gnu::always_inline]] inline ParseStatus
endFieldLine(std::string_view bytes, std::size_t &i, HeadProgress &p, std::vector<Field> *fields) {
    if (!judgeLine(bytes, p.lineStart, p.valueStart, i, p.facts, fields)) {
        return ParseStatus::bad;
    }
    p.lineStart = ++i;
    p.part = Part::lineStart;
    return ParseStatus::needMore;
}

// Exactly one SP between the three parts of the request line (RFC 9112, section 3).
ParseStatus scanMethod(std::string_view bytes, std::size_t &i, HeadProgress &p) {
    i = runs.token(bytes, i);
    if (i == bytes.size()) {
        return ParseStatus::needMore;
    }
    if (bytes[i] != ' ' || i == 0) {
        return ParseStatus::bad;
    }
    p.targetStart = ++i;
    p.part = Part::target;
    return ParseStatus::needMore;
}

ParseStatus scanTarget(std::string_view bytes, std::size_t &i, HeadProgress &p) {
    i = runs.target(bytes, i);
    if (i == bytes.size()) {
        return ParseStatus::needMore;
    }
    if (bytes[i] != ' ' || i == p.targetStart) {
        return ParseStatus::bad;
    }
    p.versionStart = ++i;
    p.part = Part::version;
    return ParseStatus::needMore;
}

bool fitsVersion(std::size_t at, char c) {
    return versionPattern[at] == '0' ? isDigit(c) : c == versionPattern[at];
}

// The version, then CRLF or a bare LF (RFC 9112, section 2.2).
ParseStatus scanVersion(std::string_view bytes, std::size_t &i, HeadProgress &p) {
    const std::size_t end = std::min(bytes.size(), p.versionStart + versionPattern.size());
    if (std::endian::native == std::endian::little && i == p.versionStart &&
        end - i == versionPattern.size()) {
        // All of it at once: the fixed bytes as one masked word, the two digits by range
        // (bench/parsers).
        if ((wordAt(bytes, i) & versionFixed) == versionWord && isDigit(bytes[i + majorPlace]) &&
            isDigit(bytes[i + minorPlace])) {
            i = end;
        }
    }
    for (; i < end; ++i) {
        if (!fitsVersion(i - p.versionStart, bytes[i])) {
            return ParseStatus::bad;
        }
    }
    if (i == bytes.size()) {
        return ParseStatus::needMore;
    }
    if (bytes[i] == '\n') {
        return endRequestLine(bytes, i, p);
    }
    if (bytes[i] != '\r') {
        return ParseStatus::bad;
    }
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
        ++i; // the common CRLF, judged here rather than in a step of its own (bench/parsers)
        return endRequestLine(bytes, i, p);
    }
    p.part = Part::requestLineLf;
    ++i;
    return ParseStatus::needMore;
}

// A line among the fields starts with a name, or is the blank line; whitespace there would be an
// obsolete line folding (RFC 9112, section 5.2).
ParseStatus startLine(std::string_view bytes, std::size_t &i, HeadProgress &p) {
    const char c = bytes[i++];
    if (c == '\n') {
        return ParseStatus::done;
    }
    if (c == '\r') {
        p.part = Part::blankLf;
    } else if (is(c, tokenByte)) {
        p.part = Part::name;
    } else {
        return ParseStatus::bad;
    }
    return ParseStatus::needMore;
}

// A name ends at its colon: whitespace before it (RFC 9112, section 5.1), or any other byte
// that no name holds, fails the line once it ends; a control byte fails it at once.
ParseStatus scanName(std::string_view bytes, std::size_t &i, HeadProgress &p) {
    i = runs.token(bytes, i);
    if (i == bytes.size()) {
        return ParseStatus::needMore;
    }
    const char c = bytes[i++];
    if (c == ':') {
        p.valueStart = i;
        p.part = Part::value;
    } else if (c == '\r') {
        p.part = Part::faultyLineCr;
    } else if (is(c, valueByte)) {
        p.part = Part::faultyLine;
    } else {
        return ParseStatus::bad;
    }
    return ParseStatus::needMore;
}

// A value holds no control byte but HTAB, and a CR only right before the LF that ends the line
// (RFC 9112, section 2.2: a bare CR is invalid).
ParseStatus scanValue(std::string_view bytes, std::size_t &i, HeadProgress &p,
                      std::vector<Field> *fields) {
    i = runs.value(bytes, i);
    if (i == bytes.size()) {
        return ParseStatus::needMore;
    }
    if (bytes[i] == '\n' && p.part == Part::value) {
        return endFieldLine(bytes, i, p, fields);
    }
    if (bytes[i] != '\r') {
        return ParseStatus::bad; // a control byte, or the end of a line that cannot be valid
    }
    if (p.part == Part::value && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
        ++i; // the common CRLF, judged here rather than in a step of its own
        return endFieldLine(bytes, i, p, fields);
    }
    p.part = p.part == Part::value ? Part::valueLf : Part::faultyLineCr;
    ++i;
    return ParseStatus::needMore;
}

// Where the next byte must be the LF after a CR.
ParseStatus scanLf(std::string_view bytes, std::size_t &i, HeadProgress &p,
                   std::vector<Field> *fields) {
    if (bytes[i] != '\n') {
        return ParseStatus::bad;
    }
    switch (p.part) {
    case Part::requestLineLf:
        return endRequestLine(bytes, i, p);
    case Part::valueLf:
        return endFieldLine(bytes, i, p, fields);
    case Part::blankLf:
        ++i;
        return ParseStatus::done;
    default:
        return ParseStatus::bad; // a line that cannot be valid has ended
    }
}

// The request line, from the part where it stands up to its end.
ParseStatus scanRequestLine(std::string_view bytes, std::size_t &i, HeadProgress &p) {
    ParseStatus status = ParseStatus::needMore;
    if (p.part == Part::method) {
        status = scanMethod(bytes, i, p);
    }
    if (status == ParseStatus::needMore && p.part == Part::target) {
        status = scanTarget(bytes, i, p);
    }
    if (status == ParseStatus::needMore && p.part == Part::version) {
        status = scanVersion(bytes, i, p);
    }
    if (status == ParseStatus::needMore && p.part == Part::requestLineLf && i < bytes.size()) {
        status = scanLf(bytes, i, p, nullptr);
    }
    return status;
}

// One line among the fields, from the part where it stands up to its end; the first byte at `i`
// is there. A field line that ends goes to `fields` when there are any.
ParseStatus scanFieldLine(std::string_view bytes, std::size_t &i, HeadProgress &p,
                          std::vector<Field> *fields) {
    ParseStatus status = ParseStatus::needMore;
    if (p.part == Part::lineStart) {
        status = startLine(bytes, i, p);
    }
    if (status == ParseStatus::needMore && p.part == Part::name) {
        status = scanName(bytes, i, p);
    }
    if (status == ParseStatus::needMore && (p.part == Part::value || p.part == Part::faultyLine)) {
        status = scanValue(bytes, i, p, fields);
    }
    if (status == ParseStatus::needMore && i < bytes.size() &&
        (p.part == Part::valueLf || p.part == Part::faultyLineCr || p.part == Part::blankLf)) {
        status = scanLf(bytes, i, p, fields);
    }
    return status;
}

// The field lines from `i` on, and the blank line, while each starts with all of it there in the
// common form: a name, its colon, a value and CRLF or LF. Their runs are those the steps above
// take, so each line is judged as they would judge it, without a step for each of its parts and
// in one loop with the path's constants at hand (bench/parsers). needMore, and `i` at the start
// of a line, where one is not there whole or takes another form: the steps take it from its
// first byte.
template <Line line>
[[gnu::always_inline]] inline ParseStatus wholeLines(std::string_view bytes, std::size_t &next,
                                                     HeadProgress &p, std::vector<Field> *fields) {
    // In locals for the loop: progress is written back once, where the loop stops.
    std::size_t i = next;
    ParseStatus status = ParseStatus::needMore;
    while (i < bytes.size()) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            i += 2; // the blank line
            status = ParseStatus::done;
            break;
        }
        const LineRuns found = line(bytes, i);
        if (found.nameEnd == i) {
            break;
        }
        // A line cut short by the end of the bytes is left where the steps would leave it, so
        // that the next call goes on from there rather than from the line's start.
        if (found.nameEnd == bytes.size()) {
            p.lineStart = i;
            p.part = Part::name;
            i = bytes.size();
            break;
        }
        if (found.valueEnd == 0) {
            break;
        }
        std::size_t lf = found.valueEnd;
        if (lf + 1 >= bytes.size() && (lf == bytes.size() || bytes[lf] == '\r')) {
            p.lineStart = i;
            p.valueStart = found.nameEnd + 1;
            p.part = lf == bytes.size() ? Part::value : Part::valueLf;
            i = bytes.size();
            break;
        }
        if (bytes[lf] == '\r') {
            ++lf;
        }
        if (bytes[lf] != '\n') {
            break;
        }
        if (!judgeLine(bytes, i, found.nameEnd + 1, lf, p.facts, fields)) {
            status = ParseStatus::bad;
            break;
        }
        i = lf + 1;
    }
    if (p.part == Part::lineStart) {
        p.lineStart = i;
    }
    next = i;
    return status;
}

ParseStatus wholeLinesPlain(std::string_view bytes, std::size_t &i, HeadProgress &p,
                            std::vector<Field> *fields) {
    return wholeLines<lineByRuns<tokenRunPlain, valueRunPlain>>(bytes, i, p, fields);
}

#if defined(__x86_64__)

ParseStatus wholeLinesSse2(std::string_view bytes, std::size_t &i, HeadProgress &p,
                           std::vector<Field> *fields) {
    return wholeLines<lineByRuns<tokenRunPlain, runSse2<valueStops, valueRunPlain>>>(bytes, i, p,
                                                                                     fields);
}

[[gnu::target("avx2")]] ParseStatus wholeLinesAvx2(std::string_view bytes, std::size_t &i,
                                                   HeadProgress &p, std::vector<Field> *fields) {
    return wholeLines<lineAvx2>(bytes, i, p, fields);
}

#endif

// Judges the bytes from progress.judged on, up to the blank line or the first fault. A line
// that starts with all of it there is taken whole; one that has not ended yet, and what follows
// a line that ended in an earlier call, go step by step. A head fed byte by byte so takes the
// steps alone, which the fuzz checks compare with the whole head's answer.
ParseStatus scanHead(std::string_view bytes, HeadProgress &p, std::vector<Field> *fields) {
    std::size_t i = p.judged;
    ParseStatus status = ParseStatus::needMore;
    if (p.part <= Part::requestLineLf) {
        status = scanRequestLine(bytes, i, p);
    }
    while (status == ParseStatus::needMore && i < bytes.size()) {
        if (p.part == Part::lineStart) {
            status = runs.lines(bytes, i, p, fields);
            if (status != ParseStatus::needMore || i == bytes.size()) {
                break;
            }
        }
        status = scanFieldLine(bytes, i, p, fields);
    }
    p.judged = i;
    return status;
}

// ---- Once the blank line is there.

// A request is framed one way only; anything ambiguous is rejected so that no other reader of
// the same bytes can see a different message boundary (RFC 9112, section 6.3).
ParseStatus judgeWholeHead(const FieldFacts &facts, RequestHead &head) {
    if (facts.hasCoding) {
        if (head.minorVersion == 0 || facts.hasLength || !facts.codingElements) {
            return ParseStatus::bad;
        }
        if (facts.unknownCoding) {
            return ParseStatus::unknownCoding;
        }
        if (facts.chunkedCount != 1 || !facts.chunkedLast) {
            return ParseStatus::bad;
        }
        head.bodyKind = BodyKind::chunked;
    } else if (facts.hasLength && facts.contentLength > 0) {
        head.bodyKind = BodyKind::length;
    }
    if (head.minorVersion >= 1 && !facts.hasHost) {
        return ParseStatus::bad;
    }
    // Expect means nothing in HTTP/1.0 (RFC 9110, section 10.1.1).
    if (head.minorVersion >= 1 && facts.badExpectation) {
        return ParseStatus::badExpectation;
    }
    return ParseStatus::done;
}

// The field lines from `from` up to `to`, judged already by earlier calls: each is
// `name ":" value`.
void extractFields(std::string_view bytes, std::size_t from, std::size_t to,
                   std::vector<Field> &fields) {
    const char *line = bytes.data() + from;
    const char *const end = bytes.data() + to;
    while (line < end) {
        // Names are short and hold no colon.
        const char *colon = line;
        while (*colon != ':') {
            ++colon;
        }
        const auto *lf = static_cast<const char *>(std::memchr(colon, '\n', end - colon));
        std::string_view value(colon + 1, static_cast<std::size_t>(lf - colon - 1));
        if (value.ends_with('\r')) {
            value.remove_suffix(1);
        }
        fields.push_back({{line, static_cast<std::size_t>(colon - line)}, trimWhitespace(value)});
        line = lf + 1;
    }
}

// Keeps where this call's field lines, from `first` on in `fields`, stand, after those earlier
// calls kept, while there is room and no line before them went unkept. Out of line: a head read
// at once keeps nothing.
[[gnu::noinline]] void keepEarlierFields(std::string_view bytes, HeadProgress &p,
                                         const std::vector<Field> &fields, std::size_t first) {
    HeadProgress::EarlierFields &kept = p.earlier;
    const auto offset = [&](std::string_view part) {
        return static_cast<std::size_t>(part.data() - bytes.data());
    };
    if (p.lineStart > UINT32_MAX ||
        offset(fields[first].name) != (kept.count == 0 ? p.fieldsStart : kept.end)) {
        return; // the lines from the first unkept one on are found again
    }
    std::size_t k = first;
    for (; k < fields.size() && kept.count < kept.spots.size(); ++k) {
        const Field &field = fields[k];
        kept.spots[kept.count++] = {static_cast<std::uint32_t>(offset(field.name)),
                                    static_cast<std::uint32_t>(field.name.size()),
                                    static_cast<std::uint32_t>(offset(field.value)),
                                    static_cast<std::uint32_t>(field.value.size())};
    }
    kept.end =
        static_cast<std::uint32_t>(k == fields.size() ? p.lineStart : offset(fields[k].name));
}

// The kept lines' views in the bytes as they stand now: the first fields, made before this call
// collects any, so that no views need to move (bench/parsers, two reads).
[[gnu::noinline]] void addKeptFields(std::string_view bytes, const HeadProgress &p,
                                     std::vector<Field> &fields) {
    const HeadProgress::EarlierFields &kept = p.earlier;
    for (std::size_t k = 0; k < kept.count; ++k) {
        const HeadProgress::EarlierFields::Spot &spot = kept.spots[k];
        fields.push_back({{bytes.data() + spot.nameStart, spot.nameSize},
                          {bytes.data() + spot.valueStart, spot.valueSize}});
    }
}

// The lines that ended in earlier calls past the kept ones, up to `earlierEnd`, are found again
// and rotated in behind the kept ones, which only a head of more lines than are kept pays for.
[[gnu::noinline]] void addUnkeptFields(std::string_view bytes, std::size_t from,
                                       std::size_t earlierEnd, std::size_t kept,
                                       std::vector<Field> &fields) {
    const auto collected = static_cast<std::ptrdiff_t>(fields.size());
    extractFields(bytes, from, earlierEnd, fields);
    std::rotate(fields.begin() + static_cast<std::ptrdiff_t>(kept), fields.begin() + collected,
                fields.end());
}

// Builds `head` from a head the scanner has judged whole, and judges it as a whole. The kept
// lines and those that ended in this call are in its fields already; any other lines that ended
// in earlier calls, up to `earlierEnd`, go in between.
ParseStatus extractHead(std::string_view bytes, const HeadProgress &p, std::size_t earlierEnd,
                        RequestHead &head) {
    head.method = methodOf(bytes, p);
    head.target = targetOf(bytes, p);
    head.protocol = {bytes.data() + p.versionStart, versionPattern.size()};
    head.minorVersion = bytes[p.versionStart + minorPlace] - '0';
    head.bodyKind = BodyKind::none;
    const FieldFacts &facts = p.facts;
    const ParseStatus status = judgeWholeHead(facts, head);
    if (status != ParseStatus::done) {
        return status;
    }
    if (const std::size_t keptEnd = p.earlier.count == 0 ? p.fieldsStart : p.earlier.end;
        earlierEnd > keptEnd) {
        addUnkeptFields(bytes, keptEnd, earlierEnd, p.earlier.count, head.fields);
    }
    head.hasHost = facts.hasHost;
    head.host = facts.hasHost ? std::string_view(bytes.data() + facts.hostStart, facts.hostSize)
                              : std::string_view{};
    head.contentLength = facts.contentLength;
    head.wantsClose = facts.wantsClose;
    head.wantsKeepAlive = facts.wantsKeepAlive;
    head.expectsContinue = facts.expectsContinue && head.minorVersion >= 1;
    return ParseStatus::done;
}

// Each field line is collected once, as it ends, in the call that sees its end (the whole head's
// common case, bench/parsers); a line that ended in an earlier call is kept in the progress by
// where it stands, and its view made again in each later call: the head the caller passes may
// have served other connections in between, and the bytes may have moved.
ParseResult parseFrom(std::string_view bytes, HeadProgress &progress, RequestHead &head) {
    const std::size_t earlierEnd = progress.part > Part::requestLineLf ? progress.lineStart : 0;
    head.fields.clear();
    const std::size_t kept = progress.earlier.count;
    if (kept != 0) {
        addKeptFields(bytes, progress, head.fields);
    }
    ParseStatus status = scanHead(bytes, progress, &head.fields);
    if (status == ParseStatus::needMore) {
        if (head.fields.size() > kept) {
            keepEarlierFields(bytes, progress, head.fields, kept);
        }
        return {};
    }
    if (status == ParseStatus::done) {
        status = extractHead(bytes, progress, earlierEnd, head);
        if (status == ParseStatus::done) {
            return {status, progress.judged};
        }
    }
    head.clear();
    if (progress.methodKnown) {
        head.method = methodOf(bytes, progress);
    }
    return {status, 0};
}

} // namespace

int errorStatus(ParseStatus status) {
    switch (status) {
    case ParseStatus::badVersion:
        return 505;
    case ParseStatus::unknownCoding:
        return 501;
    case ParseStatus::badExpectation:
        return 417;
    default:
        return 400;
    }
}

bool isValidAuthority(std::string_view text) {
    std::string_view port;
    if (text.starts_with('[')) {
        if (!ipLiteralPort(text, port)) {
            return false;
        }
    } else {
        // One pass over the reg-name, four bytes a test between escapes, then the port
        // (bench/parsers: every head has a Host).
        std::size_t end = runOf(text, 0, regNameByte);
        while (end < text.size() && text[end] == '%' && isEscapeAt(text, end)) {
            end = runOf(text, end + 3, regNameByte);
        }
        if (end < text.size() && text[end] != ':') {
            return false; // a byte no reg-name holds, or a broken escape
        }
        port = {text.data() + std::min(end + 1, text.size()),
                text.size() - std::min(end + 1, text.size())};
    }
    for (const char c : port) {
        if (!isDigit(c)) {
            return false;
        }
    }
    return true;
}

void RequestHead::clear() {
    method = target = protocol = host = {};
    minorVersion = 1;
    fields.clear();
    hasHost = false;
    bodyKind = BodyKind::none;
    contentLength = 0;
    wantsClose = wantsKeepAlive = expectsContinue = false;
}

std::size_t emptyLinePrefix(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] == '\n') {
            ++i;
        } else if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            i += 2;
        } else {
            break;
        }
    }
    return i;
}

ParseResult parseHead(std::string_view bytes, HeadProgress &progress, RequestHead &head) {
    const ParseResult result = parseFrom(bytes, progress, head);
    if (result.status != ParseStatus::needMore) {
        progress = {};
    }
    return result;
}

ParseResult parseHead(std::string_view bytes, RequestHead &head) {
    HeadProgress progress;
    return parseFrom(bytes, progress, head);
}

ChunkedDecoder::Result ChunkedDecoder::feed(std::string_view bytes) {
    const auto bad = [] { return Result{Status::bad, 0, 0, 0}; };
    std::size_t data = 0;
    const auto result = [&data](Status status, std::size_t used) {
        return Result{status, used, data, used - data};
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        const bool control = (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
        switch (step_) {
        case Step::sizeStart: {
            const int digit = hexValue(c);
            if (digit < 0) {
                return bad();
            }
            remaining_ = static_cast<std::uint64_t>(digit);
            step_ = Step::size;
            break;
        }
        case Step::size: {
            const int digit = hexValue(c);
            if (digit >= 0) {
                if (remaining_ >> 56 != 0) {
                    return bad(); // no chunk is that large; refuse before the value overflows
                }
                remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
            } else if (c == ' ' || c == '\t') {
                step_ = Step::extensionStart;
            } else if (c == ';') {
                step_ = Step::extension;
            } else if (c == '\r') {
                step_ = Step::sizeLf;
            } else {
                return bad();
            }
            break;
        }
        case Step::extensionStart:
            if (c == ';') {
                step_ = Step::extension;
            } else if (c == '\r') {
                step_ = Step::sizeLf;
            } else if (c != ' ' && c != '\t') {
                return bad();
            }
            break;
        case Step::extension:
            if (c == '\r') {
                step_ = Step::sizeLf;
            } else if (control) {
                return bad();
            }
            break;
        case Step::sizeLf:
            // Chunk framing insists on CRLF: a lone LF here is how framing gets misread.
            if (c != '\n') {
                return bad();
            }
            step_ = remaining_ == 0 ? Step::trailerStart : Step::data;
            break;
        case Step::data: {
            const std::size_t available = bytes.size() - i;
            const std::size_t take =
                remaining_ < available ? static_cast<std::size_t>(remaining_) : available;
            remaining_ -= take;
            i += take;
            data += take;
            if (remaining_ == 0) {
                step_ = Step::dataCr;
            }
            continue;
        }
        case Step::dataCr:
            if (c != '\r') {
                return bad();
            }
            step_ = Step::dataLf;
            break;
        case Step::dataLf:
            if (c != '\n') {
                return bad();
            }
            step_ = Step::sizeStart;
            break;
        // Trailer fields have the syntax of header fields (RFC 9112, section 7.1.2): a token
        // name right before the colon, a value without controls.
        case Step::trailerStart:
            if (c == '\r') {
                step_ = Step::endLf;
            } else if (is(c, tokenByte)) {
                step_ = Step::trailerName;
            } else {
                return bad(); // no name, or a folded line
            }
            break;
        case Step::trailerName:
            if (c == ':') {
                step_ = Step::trailerValue;
            } else if (!is(c, tokenByte)) {
                return bad(); // whitespace before the colon, or no colon at all
            }
            break;
        case Step::trailerValue:
            if (c == '\r') {
                step_ = Step::trailerLf;
            } else if (!is(c, valueByte)) {
                return bad();
            }
            break;
        case Step::trailerLf:
            if (c != '\n') {
                return bad();
            }
            step_ = Step::trailerStart;
            break;
        case Step::endLf:
            if (c != '\n') {
                return bad();
            }
            return result(Status::done, i + 1);
        }
        ++i;
    }
    return result(Status::needMore, bytes.size());
}

} // namespace http

namespace http {

ScanPath scanPath() {
    return chosenPath;
}

ScanPath widestScanPath() {
    return widest;
}

void useScanPath(ScanPath path) {
    chosenPath = std::min(path, widest);
    runs = runsFor(chosenPath);
}

const char *scanPathName(ScanPath path) {
    switch (path) {
    case ScanPath::avx2:
        return "avx2";
    case ScanPath::sse2:
        return "sse2";
    case ScanPath::plain:
        break;
    }
    return "plain";
}

} // namespace http
