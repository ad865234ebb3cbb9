#pragma once

#include "http/buffer.hpp"
#include "http/clock.hpp"
#include "http/date.hpp"
#include "http/request.hpp"

#include <array>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The standard reason phrase of a status code (RFC 9110, section 15), or "" for an unknown code.
std::string_view reasonPhrase(int status);

// Reply header fields set by a handler, in the order set. Slots are reused from one reply to the
// next, so a warm writer allocates nothing.
class Header {
  public:
    // Replaces every field called `name` (ignoring case) by one with `value`. CR and LF in either
    // become spaces, so no value can start a field of its own.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    // The first value of `name`, or empty.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    void remove(std::string_view name);
    void clear() {
        count_ = 0;
    }

    struct Entry {
        std::string name;
        std::string value;
    };
    std::span<const Entry> entries() const {
        return {entries_.data(), count_};
    }

  private:
    std::vector<Entry> entries_;
    std::size_t count_ = 0;
};

// The handler's side of a reply: headers, status, body. The serving layer frames what the
// handler gives: the first replyBufferSize body bytes are held back, so a handler that returns
// within them gets an exact Content-Length; a longer body goes out with chunked coding (or, for
// an HTTP/1.0 client, delimited by closing the connection). Date is always added, and a
// Content-Type is sniffed from the body when the handler set none. One writer per worker,
// reused for every reply.
class ReplyWriter {
  public:
    static constexpr std::size_t replyBufferSize = 2048;

    Header &header() {
        return header_;
    }
    // Sets the status; only the first call counts, and writing a body without one means 200.
    void setStatus(int status);
    // Appends to the body; returns the number of bytes taken (0 when the status allows no body).
    std::size_t write(std::string_view bytes);
    // The current time from the serving layer's real-time clock. The reply's Date is taken from
    // the same reading when the handler made one.
    timespec now() const {
        now_ = clock_();
        hasNow_ = true;
        return now_;
    }

    // The serving layer's side.
    struct Options {
        bool isHead = false;
        int minorVersion = 1;
        bool keepAlive = true; // whether the request side allows the connection to stay open
    };
    explicit ReplyWriter(ClockFunction clock = realTime) : clock_(clock) {
    }
    // Starts a reply whose bytes are appended to `out`; `dates` formats its Date from the
    // handler's clock reading, or from a new one.
    void begin(Buffer &out, DateCache &dates, Options options);
    // The same with a fixed Date text (tests).
    void begin(Buffer &out, std::string_view date, Options options);
    // Completes the reply after the handler has returned.
    void finish();
    // Whether the connection has to close once this reply is sent.
    bool closeAfter() const {
        return closeAfter_;
    }
    int status() const {
        return status_ == 0 ? 200 : status_;
    }

  private:
    enum class Framing : std::uint8_t { length, chunked, closeDelimited };
    void begin(Buffer &out, DateCache *dates, std::string_view date, Options options);
    void writeHead(Framing framing, std::string_view sniffBytes, std::size_t length);
    // The body outgrew the held bytes: the head goes out now, then what was held and `bytes`.
    void spill(std::string_view bytes);
    // Nothing is sent for HEAD, but the first bytes still decide the sniffed type.
    void holdForSniffing(std::string_view bytes);
    // The Date text and sniffed type when already known, so that neither is worked out twice.
    struct HeadParts {
        std::string_view date;
        std::string_view type;
    };
    // `parts` null: the Date and the type are worked out only if the head needs them.
    void buildHead(Framing framing, std::string_view sniffBytes, std::size_t length,
                   const HeadParts *parts);
    std::string_view dateText();
    void writeBody(std::string_view bytes);
    bool bodyAllowed() const;

    ClockFunction clock_;
    Header header_;
    Buffer *out_ = nullptr;
    DateCache *dates_ = nullptr;
    std::string_view fixedDate_;
    mutable timespec now_{};
    mutable bool hasNow_ = false;
    Options options_;
    int status_ = 0;
    bool headWritten_ = false;
    bool closeAfter_ = false;
    Framing framing_ = Framing::length;
    std::size_t bodyBytes_ = 0;
    std::size_t held_ = 0;
    char heldBody_[replyBufferSize];

    // What a head without handler fields depends on. `type` points into the sniffer's static
    // strings, so equal pointers mean equal types. The Date text is a function of the second it
    // was formatted from; a fixed Date text (seconds == fixedDate) is compared as text.
    static constexpr std::int64_t fixedDate = INT64_MIN;
    struct HeadKey {
        int status = 0;
        std::size_t length = 0;
        const char *type = nullptr;
        std::int64_t seconds = fixedDate;
        Framing framing = Framing::length;
        bool isHead = false;
        bool keepAlive = false;
        int minorVersion = 0;
        bool operator==(const HeadKey &) const = default;
    };
    // Builds the head for key_ and keeps it for the next reply with the same key.
    void buildAndCache(std::string_view sniffBytes, std::string_view type);
    HeadKey key_;
    HeadKey cachedKey_;
    std::array<char, 256> cachedHead_{};
    std::size_t cachedHeadSize_ = 0; // 0: nothing cached
    std::array<char, 64> cachedDate_{};
    std::size_t cachedDateSize_ = 0;
    bool cachedCloseAfter_ = false;
};

// Appends a complete error reply with a short plain-text body and "Connection: close".
void appendErrorReply(Buffer &out, int status, std::string_view date, bool isHead = false);

} // namespace http
