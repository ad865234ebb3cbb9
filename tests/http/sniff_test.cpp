#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Also the fallback when no signature matches and no binary byte is found: the empty input and
// near misses such as "<htmlx>" must give it.
constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view html = "text/html; charset=utf-8";
// Wanted when no signature matches but a binary byte is present. In "\v<html>" the vertical tab is
// not skipped, so the tag does not count, and 0x0B is itself binary.
constexpr std::string_view binary = "application/octet-stream";

// Sniffs an exactly sized heap copy, so AddressSanitizer reports any read past the end. The copy
// is freed before the caller looks at the result, which therefore must not point into the input.
std::string_view sniffCopy(std::string_view input) {
    // A vector, because a short std::string may sit in an inline buffer whose spare room would
    // hide an overread. For an empty input data() may be null, so the detector must accept that
    // with size 0.
    const std::vector<char> copy(input.begin(), input.end());
    return http::detectContentType({copy.data(), copy.size()});
}

// `size` bytes of text with `byte` at `offset`.
std::string textWithByteAt(std::size_t size, std::size_t offset, char byte) {
    // The offset must be below the size; writing another byte at or past the end of the string is
    // undefined.
    std::string s(size, 'a');
    s[offset] = byte;
    return s;
}

struct Case {
    const char *name;
    // Rows with NUL bytes need the s suffix, since a plain literal would end at its first NUL.
    std::string input;
    // A view is enough because the rows use only string literals and the constants above, which
    // outlive the table.
    std::string_view want;
};

const std::vector<Case> &cases() {
    // Some rows sit right on a limit. After 509 spaces "<p>" fills offsets 509 to 511 and counts;
    // after 510 its '>' falls at offset 512 and is ignored. The mp4 box sizes are big-endian: 0x18
    // is 24, exactly the row's length, while 0x20 claims 32 of 24 bytes. Those literals are split
    // after the size because the 'f' of "ftyp" would otherwise be read as another hex digit.
    static const std::vector<Case> all = {
        // Text.
        {"empty", "", text},
        {"decimal time", "167762880.012346", text},
        {"json", R"({"a": [1, 2]})", text},
        {"utf-8 without bom", "h\xC3\xA9llo", text},
        {"escape and delete are not binary", "\x1B[0m\x7F", text},
        {"tab lf ff cr are not binary", "a\t\n\f\rb", text},
        // HTML.
        {"html", "<html>", html},
        {"html lowercase with space", "<html lang=en>", html},
        {"html mixed case", "<HtMl>", html},
        {"html after whitespace", "\t\n\f\r <html>", html},
        {"vertical tab is not whitespace", "\v<html>", binary},
        {"html without terminating byte", "<htmlx>", text},
        {"html at end of data", "<html", text},
        {"doctype", "<!DOCTYPE html>", html},
        {"doctype lowercase", "<!doctype html>", html},
        {"doctype without space", "<!DOCTYPEhtml>", text},
        {"head", "<head>", html},
        {"script", "<SCRIPT src=x>", html},
        {"iframe", "<iframe>", html},
        {"h1", "<h1>", html},
        {"h2 is not a signature", "<h2>", text},
        {"div", "<div>", html},
        {"font", "<font>", html},
        {"table", "<table>", html},
        {"a", "<a href=x>", html},
        {"abbr is not a", "<abbr>", text},
        {"style", "<style>", html},
        {"title", "<title>", html},
        {"b", "<b>", html},
        {"body", "<body>", html},
        {"br", "<br>", html},
        {"p", "<p>", html},
        {"comment", "<!-- c -->", html},
        {"comment without terminating byte", "<!--c-->", text},
        {"html tag within sniff length", std::string(509, ' ') + "<p>", html},
        {"html tag cut at sniff length", std::string(510, ' ') + "<p>", text},
        // Other text formats.
        {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"xml after whitespace", " \n<?xml", "text/xml; charset=utf-8"},
        {"xml is case-sensitive", "<?XML", text},
        {"pdf", "%PDF-1.7\n", "application/pdf"},
        {"pdf does not skip whitespace", " %PDF-1.7", text},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        {"utf-16be bom", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
        {"utf-16le bom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
        // Images.
        {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        {"gif87a", "GIF87a\x01\0"s, "image/gif"},
        {"gif89a", "GIF89a\x01\0"s, "image/gif"},
        {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s, "image/jpeg"},
        {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
        {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
        // Audio and video.
        {"mp4 major brand",
         "\0\0\0\x18"
         "ftypmp42\0\0\0\0isommp42"s,
         "video/mp4"},
        {"mp4 compatible brand",
         "\0\0\0\x18"
         "ftypisom\0\0\x02\0isommp41"s,
         "video/mp4"},
        {"mp4 box longer than data",
         "\0\0\0\x20"
         "ftypisom\0\0\x02\0isommp41"s,
         binary},
        {"mp4 box size not a multiple of 4",
         "\0\0\0\x17"
         "ftypmp42\0\0\0\0isommp4"s,
         binary},
        {"mp4 box longer than sniff length", "\0\0\x04\0ftypmp42"s + std::string(1012, '\0'),
         binary},
        {"webm",
         "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81"
         "\x08\x42\x82\x84webm\x42\x87\x81\x04"s,
         "video/webm"},
        {"matroska is not webm",
         "\x1A\x45\xDF\xA3\xA3\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81"
         "\x08\x42\x82\x88matroska\x42\x87\x81\x04"s,
         binary},
        {"mp3", "ID3\x04\0\0\0\0\0\x21"s, "audio/mpeg"},
        {"ogg", "OggS\0\x02"s, "application/ogg"},
        {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
        {"avi", "RIFF\x24\0\0\0AVI LIST"s, "video/avi"},
        {"aiff", "FORM\x24\0\0\0AIFFCOMM"s, "audio/aiff"},
        {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
        // Fonts.
        {"woff", "wOFF\0\x01\0\0"s, "font/woff"},
        {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
        {"otf", "OTTO\0\x0A"s, "font/otf"},
        {"ttf", "\0\x01\0\0\0\x0A"s, "font/ttf"},
        {"collection", "ttcf\0\x01\0\0"s, "font/collection"},
        // Archives and wasm.
        {"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
        {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
        {"rar 4", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
        {"rar 5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
        {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
        // Binary data and the sniff length.
        {"nul byte", "abc\0def"s, binary},
        {"control bytes", "\x01\x02\x03", binary},
        {"binary byte at offset 511", textWithByteAt(513, 511, '\x01'), binary},
        {"binary byte at offset 512", textWithByteAt(513, 512, '\x01'), text},
        {"long text", std::string(100000, 'x'), text},
    };
    return all;
}

TEST(Sniff, Signatures) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT, so one run reports every failing row, each named by its
        // trace.
        EXPECT_EQ(sniffCopy(c.input), c.want);
    }
}

// Cut-off signatures exercise every bounds check; under AddressSanitizer an overread fails here.
TEST(Sniff, EveryPrefixStaysInBounds) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string_view input = c.input;
        // Going one byte past the sniff length covers input that must be cut, and the cap keeps
        // the 100000-byte row to a few hundred prefixes.
        for (std::size_t n = 0; n <= std::min(input.size(), http::sniffLength + 1); ++n) {
            // The exact type is not compared because a cut can change it: "<html>" is HTML, but
            // "<html" is plain text.
            EXPECT_FALSE(sniffCopy(input.substr(0, n)).empty());
        }
    }
}

} // namespace

// Text is read eight bytes at a time: each byte, at every place within and after the first
// words and in the bytes left over, decides the type on its own; bytes from 0x80 on are text,
// which a signed compare would take for control bytes.
TEST(Sniff, ControlBytesAtEveryOffset) {
    // The binary data bytes; TAB, LF, FF, CR and ESC are not among them.
    const std::string_view binaryBytes = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x0B\x0E\x0F\x10\x11"
                                         "\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1C\x1D\x1E\x1F"sv;
    for (int b = 0; b < 0x100; ++b) {
        const char byte = static_cast<char>(b);
        const std::string_view want =
            binaryBytes.find(byte) != std::string_view::npos ? binary : text;
        // 45 bytes: five words and five bytes. The first byte would start signatures, so bytes
        // from 0x20 on go after it.
        for (std::size_t offset = b < 0x20 ? 0 : 1; offset < 45; ++offset) {
            SCOPED_TRACE(testing::Message() << "byte " << b << " at offset " << offset);
            EXPECT_EQ(sniffCopy(textWithByteAt(45, offset, byte)), want);
            if (offset < 20) {
                EXPECT_EQ(sniffCopy(textWithByteAt(20, offset, byte)), want);
            }
        }
    }
}
