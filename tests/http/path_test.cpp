/*
 * Table-driven tests that pin down how request paths are decoded, brought to canonical form and
 * escaped for output. Each test walks an array of named rows, calls the function on a row's input
 * and compares the result with the expected text, with the row's name attached to any failure.
 * Output strings start with text already in them, which tells functions that replace their output
 * from those that append to it. The path-cleaning rows are shared by two tests, so a row added
 * there is checked for its result, for agreement with the quick check and for stability under a
 * second pass.
 */
#include "http/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

TEST(PercentDecode, DecodesOnlyWellFormedEscapes) {
    struct Case {
        const char *name;
        std::string_view input;
        bool ok;
        std::string_view want; // with ok
    };
    // Decoding is a single pass: in "%2541" the "%25" becomes '%' and the "41" after it stays
    // literal, giving "%41" and not "A". The NUL row needs the sv suffix, since a view built from
    // a plain literal would stop at the NUL and be empty.
    constexpr Case cases[] = {
        {"empty", "", true, ""},
        {"no escapes", "/clock", true, "/clock"},
        {"escaped letter", "/%63lock", true, "/clock"},
        {"both hex cases", "%2f%2F%aB", true, "//\xab"},
        {"escaped percent stays decoded once", "%2541", true, "%41"},
        {"escaped space", "/a%20b", true, "/a b"},
        {"escaped nul", "%00", true, "\0"sv},
        {"escaped utf-8", "/%C3%A9", true, "/\xc3\xa9"},
        {"plus is not a space", "/a+b", true, "/a+b"},
        {"escape at the end", "/a%41", true, "/aA"},
        {"not hex", "/%zz", false, ""},
        {"second digit not hex", "/%4g", false, ""},
        {"one digit at the end", "/%4", false, ""},
        {"trailing percent", "/a%", false, ""},
        {"percent then slash", "/%/a", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stale text makes a successful decode prove that it replaces the output, even for empty
        // input. After a failed decode the contents are not checked, so callers can't rely on
        // them.
        std::string out = "left over";
        EXPECT_EQ(http::percentDecode(c.input, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.want);
        }
    }
}

struct CleanCase {
    const char *name;
    std::string_view input;
    std::string_view want;
};

// A trailing slash survives, but a final dot segment takes its slash along: "/clock/./" gives
// "/clock/" while "/clock/." gives "/clock". Repeated slashes count as one before ".." removes a
// segment, so "/a//../b" loses "a" and becomes "/b".
constexpr CleanCase cleanCases[] = {
    {"empty", "", "/"},
    {"root", "/", "/"},
    {"clean", "/clock", "/clock"},
    {"clean with trailing slash", "/clock/", "/clock/"},
    {"no leading slash", "clock", "/clock"},
    {"relative with dot dot", "../clock", "/clock"},
    {"double slash", "//clock", "/clock"},
    {"only slashes", "///", "/"},
    {"inner double slash", "/a//b/", "/a/b/"},
    {"dot dot", "/a/../clock", "/clock"},
    {"final dot", "/clock/.", "/clock"},
    {"final dot slash", "/clock/./", "/clock/"},
    {"inner dot", "/a/./b", "/a/b"},
    {"dot slash at the root", "/./", "/"},
    {"lone dot", ".", "/"},
    {"dot dot at the root", "/..", "/"},
    {"dot dot slash at the root", "/../", "/"},
    {"more dot dots than segments", "/a/b/../../..", "/"},
    {"dot dot back to a trailing slash", "/a/b/../", "/a/"},
    {"final dot dot", "/a/b/..", "/a"},
    {"dot dot after a run of slashes", "/a//../b", "/b"},
    {"three dots is a name", "/.../a", "/.../a"},
    {"dot names", "/.a/..b/c.", "/.a/..b/c."},
    {"query bytes are path bytes here", "/a?/../b", "/b"},
};

TEST(CleanPath, CanonicalForms) {
    for (const CleanCase &c : cleanCases) {
        SCOPED_TRACE(c.name);
        std::string out = "left over";
        http::cleanPath(c.input, out);
        EXPECT_EQ(out, c.want);
    }
}

// isCleanPath is the cheap test in front of cleanPath: the two must never disagree, and a
// canonical path is a fixed point.
TEST(CleanPath, IsCleanPathAgreesAndCleaningTwiceChangesNothing) {
    for (const CleanCase &c : cleanCases) {
        SCOPED_TRACE(c.name);
        std::string once;
        http::cleanPath(c.input, once);
        // The expected answer is derived, not listed: an input is clean exactly when cleaning
        // leaves it unchanged, as with "/clock" but not "clock".
        EXPECT_EQ(http::isCleanPath(c.input), once == c.input);
        EXPECT_TRUE(http::isCleanPath(once)) << once;
        std::string twice;
        http::cleanPath(once, twice);
        EXPECT_EQ(twice, once);
    }
}

TEST(AppendEscapedPath, EscapesAllButPcharAndSlash) {
    struct Case {
        const char *name;
        std::string_view input;
        std::string_view want;
    };
    // A '%' is always escaped, even if it might begin an escape, so input must be unescaped text.
    // Hex digits come out in upper case.
    constexpr Case cases[] = {
        {"empty", "", ""},
        {"pchar and slash kept", "/azAZ09-._~!$&'()*+,;=:@/", "/azAZ09-._~!$&'()*+,;=:@/"},
        {"space", "/a b", "/a%20b"},
        {"percent", "/100%", "/100%25"},
        {"question mark", "/a?b", "/a%3Fb"},
        {"hash", "/a#b", "/a%23b"},
        {"cr and lf", "/a\r\nb", "/a%0D%0Ab"},
        {"nul and delete", "/\0\x7f"sv, "/%00%7F"},
        {"non-ascii", "/\xc3\xa9", "/%C3%A9"},
        {"quote and angle brackets", "/\"<>", "/%22%3C%3E"},
        {"backslash, caret, backquote, braces, bar", "\\^`{|}", "%5C%5E%60%7B%7C%7D"},
        {"brackets", "/[::1]", "/%5B::1%5D"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix must survive, which shows that the function appends and leaves earlier output
        // alone.
        std::string out = "kept:";
        http::appendEscapedPath(c.input, out);
        EXPECT_EQ(out, "kept:" + std::string(c.want));
    }
}

TEST(AppendEscapedHtml, ReplacesMarkupCharacters) {
    struct Case {
        const char *name;
        std::string_view input;
        std::string_view want;
    };
    // The '&' of an entity just written is not escaped again: "<" gives "&lt;", whereas an '&' in
    // the input always becomes "&amp;".
    constexpr Case cases[] = {
        {"empty", "", ""},
        {"plain", "/clock?x=1", "/clock?x=1"},
        {"every special", "&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
        {"entity is escaped again", "&amp;", "&amp;amp;"},
        {"in a location", "/a?b=<c>&d='e'", "/a?b=&lt;c&gt;&amp;d=&#39;e&#39;"},
        {"non-ascii kept", "\xc3\xa9", "\xc3\xa9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "kept:";
        http::appendEscapedHtml(c.input, out);
        EXPECT_EQ(out, "kept:" + std::string(c.want));
    }
}

} // namespace
