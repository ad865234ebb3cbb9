#pragma once

// A strict reader of the replies the serving layer sends, for the fuzz checks: it accepts only
// what a careful HTTP/1.1 client could frame without guessing.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// What the reader has to know about the request a reply answers.
struct RequestSide {
    bool isHead = false;
    int minorVersion = 1;
};

struct ReplyField {
    std::string_view name;
    std::string_view value;
};

struct Reply {
    enum class Framing : std::uint8_t { none, length, chunked, closeDelimited };

    int status = 0;
    std::vector<ReplyField> fields; // views into the bytes given to readReply
    std::string body;               // decoded from the chunks when chunked
    Framing framing = Framing::none;
    std::size_t size = 0; // bytes of the output this reply takes, head and body
    bool closes = false;  // the connection ends after it
    // The exact shape of the layer's own error reply: Date, Content-Type, Content-Length and
    // Connection: close, with "<status> <reason>\n" as its body.
    bool isErrorReply = false;

    // The value of the only field called `name`, ignoring case; empty when there is none.
    std::string_view field(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

// The statuses the layer sends only when it gives up on a connection.
bool isConnectionErrorStatus(int status);

// Reads one reply from the start of `bytes`, which run to the end of everything sent, into
// `reply`. Returns "" or what is wrong with it.
std::string readReply(std::string_view bytes, RequestSide request, std::string_view date,
                      Reply &reply);

// True when the comma-separated `list` holds `token`, ignoring case.
bool hasToken(std::string_view list, std::string_view token);

} // namespace fuzz
