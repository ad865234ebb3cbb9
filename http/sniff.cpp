#include "http/sniff.hpp"

#include "http/ascii.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view textPlain = "text/plain; charset=utf-8";
constexpr std::string_view octetStream = "application/octet-stream";
constexpr std::string_view textHtml = "text/html; charset=utf-8";

constexpr std::uint8_t byteAt(std::string_view s, std::size_t i) {
    return static_cast<std::uint8_t>(s[i]);
}

// The standard's whitespace bytes: TAB, LF, FF, CR, SP.
constexpr bool isWhitespaceByte(std::uint8_t b) {
    return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// The standard's tag-terminating bytes: SP and '>'.
constexpr bool isTagTerminatingByte(std::uint8_t b) {
    return b == 0x20 || b == 0x3E;
}

// The standard's binary data bytes.
constexpr bool isBinaryDataByte(std::uint8_t b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Every binary data byte is below 0x20: a word of eight bytes without such a byte is skipped
// whole, several times faster than a byte loop on a text body (bench/micro sniffLongText).
bool hasBinaryDataByte(std::string_view data) {
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        if (!anyBelow(wordAt(data, i), 0x20)) {
            continue;
        }
        for (std::size_t k = i; k < i + 8; ++k) {
            if (isBinaryDataByte(byteAt(data, k))) {
                return true;
            }
        }
    }
    for (; i < data.size(); ++i) {
        if (isBinaryDataByte(byteAt(data, i))) {
            return true;
        }
    }
    return false;
}

struct Signature {
    std::string_view pattern;
    std::string_view mask; // ANDed with the input bytes before comparing; empty means all 0xFF
    bool skipWhitespace;   // leading whitespace bytes are ignored ("ws" in the standard)
    bool tagTerminated;    // a tag-terminating byte must follow the pattern ("TT")
    std::string_view type;
};

constexpr Signature exact(std::string_view pattern, std::string_view type) {
    return {pattern, {}, false, false, type};
}

constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type) {
    return {pattern, mask, false, false, type};
}

// HTML patterns: leading whitespace skipped, letters matched case-insensitively (mask 0xDF).
constexpr Signature html(std::string_view pattern, std::string_view mask) {
    return {pattern, mask, true, true, textHtml};
}

// Tables from the WHATWG MIME Sniffing standard, sections 6 and 7.1.
// Order matters: earlier rows win. The mp4 and webm algorithms run between the two tables.
constexpr std::array leadingSignatures{
    // Scriptable types (7.1 step 1).
    html("<!DOCTYPE HTML", "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv),
    html("<HTML", "\xFF\xDF\xDF\xDF\xDF"sv),
    html("<HEAD", "\xFF\xDF\xDF\xDF\xDF"sv),
    html("<SCRIPT", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv),
    html("<IFRAME", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv),
    html("<H1", "\xFF\xDF\xFF"sv),
    html("<DIV", "\xFF\xDF\xDF\xDF"sv),
    html("<FONT", "\xFF\xDF\xDF\xDF\xDF"sv),
    html("<TABLE", "\xFF\xDF\xDF\xDF\xDF\xDF"sv),
    html("<A", "\xFF\xDF"sv),
    html("<STYLE", "\xFF\xDF\xDF\xDF\xDF\xDF"sv),
    html("<TITLE", "\xFF\xDF\xDF\xDF\xDF\xDF"sv),
    html("<B", "\xFF\xDF"sv),
    html("<BODY", "\xFF\xDF\xDF\xDF\xDF"sv),
    html("<BR", "\xFF\xDF\xDF"sv),
    html("<P", "\xFF\xDF"sv),
    html("<!--", "\xFF\xFF\xFF\xFF"sv),
    Signature{"<?xml", {}, true, false, "text/xml; charset=utf-8"},
    exact("%PDF-", "application/pdf"),
    // Postscript and byte order marks (7.1 step 2).
    exact("%!PS-Adobe-", "application/postscript"),
    exact("\xFE\xFF"sv, "text/plain; charset=utf-16be"),
    exact("\xFF\xFE"sv, "text/plain; charset=utf-16le"),
    exact("\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"),
    // Images (6.1).
    exact("\0\0\x01\0"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"),
    exact("\x89PNG\r\n\x1A\n"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    // Audio and video (6.2), before the mp4 and webm algorithms.
    masked("FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    exact("ID3", "audio/mpeg"),
    exact("OggS\0"sv, "application/ogg"),
    exact("MThd\0\0\0\x06"sv, "audio/midi"),
    masked("RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"),
};

constexpr std::array trailingSignatures{
    // Fonts (6.3).
    exact("\0\x01\0\0"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    // Archives (6.4); RAR as RARLAB defines its signatures (the standard's row has a typo).
    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"),
    exact("\0asm"sv, "application/wasm"),
};

// Every row must be able to match (masks as long as patterns, no pattern bit outside its mask),
// and HTML rows must fold case exactly on their letters.
template <std::size_t n> constexpr bool wellFormed(const std::array<Signature, n> &table) {
    for (const Signature &sig : table) {
        if (sig.pattern.empty() || (!sig.mask.empty() && sig.mask.size() != sig.pattern.size())) {
            return false;
        }
        for (std::size_t i = 0; i < sig.mask.size(); ++i) {
            const std::uint8_t p = byteAt(sig.pattern, i);
            if ((p & byteAt(sig.mask, i)) != p) {
                return false;
            }
            const bool letter = p >= 'A' && p <= 'Z';
            if (sig.type == textHtml && byteAt(sig.mask, i) != (letter ? 0xDF : 0xFF)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(wellFormed(leadingSignatures) && wellFormed(trailingSignatures));

// The pattern matching algorithm (section 4), with the tag-terminating byte check added. Unlike
// the standard's text, it rechecks the length after skipping whitespace, so it never reads past
// the end of data.
bool matches(const Signature &sig, std::string_view data) {
    std::size_t s = 0;
    if (sig.skipWhitespace) {
        while (s < data.size() && isWhitespaceByte(byteAt(data, s))) {
            ++s;
        }
    }
    const std::size_t needed = sig.pattern.size() + (sig.tagTerminated ? 1 : 0);
    if (data.size() - s < needed) {
        return false;
    }
    for (std::size_t p = 0; p < sig.pattern.size(); ++p, ++s) {
        const std::uint8_t mask = sig.mask.empty() ? 0xFF : byteAt(sig.mask, p);
        if ((byteAt(data, s) & mask) != byteAt(sig.pattern, p)) {
            return false;
        }
    }
    return !sig.tagTerminated || isTagTerminatingByte(byteAt(data, s));
}

template <std::size_t n>
std::string_view matchTable(const std::array<Signature, n> &table, std::string_view data) {
    for (const Signature &sig : table) {
        if (matches(sig, data)) {
            return sig.type;
        }
    }
    return {};
}

std::uint32_t bigEndian32(std::string_view data, std::size_t i) {
    return static_cast<std::uint32_t>(byteAt(data, i)) << 24 |
           static_cast<std::uint32_t>(byteAt(data, i + 1)) << 16 |
           static_cast<std::uint32_t>(byteAt(data, i + 2)) << 8 | byteAt(data, i + 3);
}

// "Signature for MP4" (6.2.1): an ftyp box whose major or a compatible brand starts with "mp4".
bool isMp4(std::string_view data) {
    if (data.size() < 12) {
        return false;
    }
    const std::uint32_t boxSize = bigEndian32(data, 0);
    if (data.size() < boxSize || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") {
        return false;
    }
    if (data.substr(8, 3) == "mp4") {
        return true;
    }
    // Brands are 4-byte aligned and end before boxSize <= data.size(), so the reads stay inside.
    for (std::size_t i = 16; i < boxSize; i += 4) {
        if (data.substr(i, 3) == "mp4") {
            return true;
        }
    }
    return false;
}

// "Signature for WebM" (6.2.2): an EBML header whose DocType element (ID 0x4282), found in the
// first 38 bytes, holds "webm" (after any 0x00 padding).
bool isWebm(std::string_view data) {
    if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) {
        return false;
    }
    for (std::size_t iter = 4; iter + 1 < data.size() && iter < 38; ++iter) {
        if (byteAt(data, iter) != 0x42 || byteAt(data, iter + 1) != 0x82) {
            continue;
        }
        iter += 2;
        if (iter >= data.size()) {
            return false;
        }
        // The element size is a vint whose length is one more than its leading zero bits (max 8).
        std::size_t vintSize = 1;
        for (std::uint8_t mask = 0x80; vintSize < 8 && (byteAt(data, iter) & mask) == 0;
             mask = static_cast<std::uint8_t>(mask >> 1)) {
            ++vintSize;
        }
        iter += vintSize;
        if (iter >= data.size()) {
            return false;
        }
        std::size_t s = iter;
        while (s < data.size() && data[s] == '\0') {
            ++s;
        }
        if (data.substr(s, 4) == "webm") {
            return true;
        }
    }
    return false;
}

// Bytes that can start a match: those a first pattern byte accepts under its mask, the whitespace
// bytes skipped before HTML and XML, 0x00 for mp4 (its box size is at most sniffLength) and 0x1A
// for webm. Anything else, such as the digit of a number, goes straight to the text check,
// instead of trying every row (bench/micro clockReply).
constexpr std::array<bool, 256> makeFirstBytes() {
    std::array<bool, 256> first{};
    const auto add = [&first](const auto &table) {
        for (const Signature &sig : table) {
            const std::uint8_t mask = sig.mask.empty() ? 0xFF : byteAt(sig.mask, 0);
            for (std::size_t b = 0; b < first.size(); ++b) {
                const bool ws =
                    sig.skipWhitespace && isWhitespaceByte(static_cast<std::uint8_t>(b));
                if (ws || (b & mask) == byteAt(sig.pattern, 0)) {
                    first[b] = true;
                }
            }
        }
    };
    add(leadingSignatures);
    add(trailingSignatures);
    first[0x00] = true;
    first[0x1A] = true;
    return first;
}
constexpr std::array<bool, 256> firstBytes = makeFirstBytes();

// Out of line: most bodies (a number, a word of text) start with a byte no signature starts
// with, and detectContentType then needs no frame of its own (callgrind per pipelined request,
// bench/run --instructions).
[[gnu::noinline]] std::string_view matchSignatures(std::string_view data) {
    if (const std::string_view type = matchTable(leadingSignatures, data); !type.empty()) {
        return type;
    }
    if (isMp4(data)) {
        return "video/mp4";
    }
    if (isWebm(data)) {
        return "video/webm";
    }
    return matchTable(trailingSignatures, data);
}

} // namespace

std::string_view detectContentType(std::string_view data) {
    data = data.substr(0, std::min(data.size(), sniffLength));
    if (data.empty()) {
        return textPlain;
    }
    if (firstBytes[byteAt(data, 0)]) {
        if (const std::string_view type = matchSignatures(data); !type.empty()) {
            return type;
        }
    }
    return hasBinaryDataByte(data) ? octetStream : textPlain;
}

} // namespace http
