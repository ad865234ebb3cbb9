/*
 * Builds HTTP/1.1 replies into a Buffer. For each reply a ReplyWriter is started with begin, takes
 * header fields, a status and body bytes, and ends with finish. The body is held back until it
 * outgrows the held buffer or finish comes, so a small reply gets a Content-Length and a larger
 * one is streamed, chunked or ended by closing the connection. The head is thus written late,
 * once, and what it settled (framing_, closeAfter_) steers the body bytes after it. A head without
 * handler fields is kept and copied for the next reply with the same key. appendErrorReply works
 * alone, without a writer.
 */
#include "http/reply.hpp"

#include "http/ascii.hpp"
#include "http/sniff.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

namespace http {

namespace {

bool sameName(std::string_view a, std::string_view b) {
    return equalsIgnoringCase(a, b);
}

// The callback stops the walk at the first "close", in any letter case, and the negation turns a
// stopped walk into true: "keep-alive, Close" gives true.
bool hasCloseToken(std::string_view value) {
    return !forEachElement(value, [](std::string_view token) { return !sameName(token, "close"); });
}

// Turns each CR and LF into a space, so that a name or value cannot end its line and start a field
// of its own. "a\r\nb" is stored as "a", two spaces, "b".
void assignFieldText(std::string &to, std::string_view from) {
    to.assign(from);
    std::replace(to.begin(), to.end(), '\r', ' ');
    std::replace(to.begin(), to.end(), '\n', ' ');
}

void appendNumber(Buffer &out, std::uint64_t value, int base = 10) {
    // The largest 64-bit value takes 20 digits in base 10 and 16 in base 16, so to_chars cannot
    // run out of room for the bases used here. Its error code is not looked at: base 2, with up to
    // 64 digits, would not fit.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, base);
    out.append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

// A status without a known phrase still keeps the space after its number, as the status line's
// syntax wants: 299 gives "HTTP/1.1 299 " and the line end. The status must not be negative, since
// the cast would make it a huge number.
void appendStatusLine(Buffer &out, int status) {
    out.append("HTTP/1.1 ");
    appendNumber(out, static_cast<std::uint64_t>(status));
    out.append(' ');
    out.append(reasonPhrase(status));
    out.append("\r\n");
}

struct ReasonPhrase {
    int status;
    std::string_view phrase;
};

// RFC 9110, section 15; 428, 429 and 431 from RFC 6585. In order of status, for the search.
constexpr ReasonPhrase reasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};
// The binary search in reasonPhrase relies on this order; a row added in the wrong place stops the
// build instead of hiding phrases.
static_assert(std::is_sorted(std::begin(reasonPhrases), std::end(reasonPhrases),
                             [](const ReasonPhrase &a, const ReasonPhrase &b) {
                                 return a.status < b.status;
                             }));

} // namespace

std::string_view reasonPhrase(int status) {
    const auto *const end = std::end(reasonPhrases);
    const auto *const at =
        std::lower_bound(std::begin(reasonPhrases), end, status,
                         [](const ReasonPhrase &row, int code) { return row.status < code; });
    // The search gives the first row not below the status, which need not be the status itself:
    // 299 lands on the row of 300 and 600 on the end. Both give an empty phrase.
    return at != end && at->status == status ? at->phrase : std::string_view();
}

// Replaces every field of that name with one, which goes to the end of the list whatever place the
// old ones had.
void Header::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void Header::add(std::string_view name, std::string_view value) {
    // entries_ can be longer than count_: the entries past count_ are spares whose strings keep
    // their memory, and the vector grows only when none is left.
    if (count_ == entries_.size()) {
        entries_.emplace_back();
    }
    Entry &entry = entries_[count_++];
    assignFieldText(entry.name, name);
    assignFieldText(entry.value, value);
}

// Gives the first field of that name, and an empty view both for a missing field and for an empty
// value; has tells the two apart. The view points into the entry, so use it before the header
// changes.
std::string_view Header::get(std::string_view name) const {
    for (const Entry &entry : entries()) {
        if (sameName(entry.name, name)) {
            return entry.value;
        }
    }
    return {};
}

bool Header::has(std::string_view name) const {
    return std::any_of(entries().begin(), entries().end(),
                       [&](const Entry &entry) { return sameName(entry.name, name); });
}

void Header::remove(std::string_view name) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        if (!sameName(entries_[i].name, name)) {
            if (kept != i) {
                // Swapping keeps the removed entry's strings as a spare past count_, and the kept
                // fields stay in order. Removing X from A, X, B swaps X with B at the last step,
                // which leaves A, B in use and X spare.
                std::swap(entries_[kept], entries_[i]);
            }
            ++kept;
        }
    }
    count_ = kept;
}

void ReplyWriter::begin(Buffer &out, std::string_view date, Options options) {
    begin(out, nullptr, date, options);
}

void ReplyWriter::begin(Buffer &out, DateCache &dates, Options options) {
    begin(out, &dates, {}, options);
}

// Resets what belongs to one reply but leaves the cached head alone, since it is there to serve
// later replies. The buffer and the date cache are held by pointer and must outlive the reply.
void ReplyWriter::begin(Buffer &out, DateCache *dates, std::string_view date, Options options) {
    header_.clear();
    out_ = &out;
    dates_ = dates;
    fixedDate_ = date;
    hasNow_ = false;
    options_ = options;
    status_ = 0;
    headWritten_ = false;
    closeAfter_ = false;
    framing_ = Framing::length;
    bodyBytes_ = 0;
    held_ = 0;
}

void ReplyWriter::setStatus(int status) {
    // The first status wins. A write also settles it, at 200, so a status set after the first
    // write has no effect, even while the head is still unwritten.
    if (status_ == 0 && !headWritten_) {
        status_ = status;
    }
}

// RFC 9110, sections 15.2, 15.3.5 and 15.4.5: these replies never carry content.
bool ReplyWriter::bodyAllowed() const {
    const int code = status();
    return !(code < 200 || code == 204 || code == 304);
}

// Returns 0 when the bytes are dropped, because the status allows no content. For a HEAD request
// it returns the full size, though none of the bytes will be sent.
std::size_t ReplyWriter::write(std::string_view bytes) {
    if (status_ == 0) {
        status_ = 200;
    }
    if (bytes.empty() || !bodyAllowed()) {
        return 0;
    }
    // Counted for HEAD as well: finish states this total as the Content-Length, while held_ covers
    // only the bytes kept for sniffing.
    bodyBytes_ += bytes.size();
    if (options_.isHead) {
        holdForSniffing(bytes);
    } else if (headWritten_) {
        writeBody(bytes);
    } else if (held_ + bytes.size() <= replyBufferSize) {
        // A body of exactly replyBufferSize bytes still fits and gets a Content-Length; one byte
        // more goes to spill.
        std::memcpy(heldBody_ + held_, bytes.data(), bytes.size());
        held_ += bytes.size();
    } else {
        spill(bytes);
    }
    return bytes.size();
}

// Out of line, as is spill: their buffers would otherwise put a guarded frame around every write
// (bench/micro clockReply).
void ReplyWriter::holdForSniffing(std::string_view bytes) {
    // The inner min keeps the subtraction from wrapping below zero. Once sniffLength bytes are
    // held, keep is 0 and further writes are only counted.
    const std::size_t keep = std::min(bytes.size(), sniffLength - std::min(held_, sniffLength));
    std::memcpy(heldBody_ + held_, bytes.data(), keep);
    held_ += keep;
}

// Switches from holding the body to streaming it. The sniffed start may lie partly in the held
// bytes and partly in the new ones, so the two are joined first. The head has to go out before the
// body, as writeHead sets the framing_ that writeBody reads.
void ReplyWriter::spill(std::string_view bytes) {
    char sniffBytes[sniffLength];
    const std::size_t fromHeld = std::min(held_, sniffLength);
    std::memcpy(sniffBytes, heldBody_, fromHeld);
    const std::size_t fromNew = std::min(bytes.size(), sniffLength - fromHeld);
    std::memcpy(sniffBytes + fromHeld, bytes.data(), fromNew);
    // An HTTP/1.0 client knows no chunked coding (RFC 9112, section 7).
    writeHead(options_.minorVersion >= 1 ? Framing::chunked : Framing::closeDelimited,
              {sniffBytes, fromHeld + fromNew}, 0);
    writeBody({heldBody_, held_});
    held_ = 0;
    writeBody(bytes);
}

// Call it once, after the last write. A body that was never spilled has its head written here with
// its exact length. A chunked one gets the zero-size chunk that ends it, and a close-delimited one
// needs nothing more, since closing the connection marks its end.
void ReplyWriter::finish() {
    if (status_ == 0) {
        status_ = 200;
    }
    if (!headWritten_) {
        writeHead(Framing::length, {heldBody_, held_}, options_.isHead ? bodyBytes_ : held_);
        if (!options_.isHead) {
            out_->append({heldBody_, held_});
        }
    } else if (framing_ == Framing::chunked) {
        out_->append("0\r\n\r\n");
    }
}

std::string_view ReplyWriter::dateText() {
    return dates_ == nullptr ? fixedDate_ : dates_->text(hasNow_ ? now_.tv_sec : clock_().tv_sec);
}

void ReplyWriter::writeHead(Framing framing, std::string_view sniffBytes, std::size_t length) {
    if (!header_.entries().empty()) {
        buildHead(framing, sniffBytes, length, nullptr);
        return;
    }
    // Without handler fields the head depends on the key alone: a handler that answers alike
    // each time gets its head as one copy of the last one, cheaper than building every head,
    // and the Date text is not looked at while its second lasts (bench/micro clockReply).
    const std::int64_t seconds =
        dates_ == nullptr ? fixedDate : (hasNow_ ? now_.tv_sec : clock_().tv_sec);
    // The key below takes this text's address, not its characters, so a cached head matches only
    // when the type comes from the same storage.
    const std::string_view type =
        bodyAllowed() && !sniffBytes.empty() ? detectContentType(sniffBytes) : std::string_view{};
    // Kept in the writer, not on the stack, so that this path needs no guarded frame.
    key_ = {status(), length,          type.data(),        seconds,
            framing,  options_.isHead, options_.keepAlive, options_.minorVersion};
    // A size of 0 means that nothing is cached. With a date cache the second in the key settles
    // the Date text, but all fixed dates share one marker value, so their text has to be compared
    // too.
    if (cachedHeadSize_ != 0 && key_ == cachedKey_ &&
        (seconds != fixedDate ||
         fixedDate_ == std::string_view(cachedDate_.data(), cachedDateSize_))) {
        out_->append({cachedHead_.data(), cachedHeadSize_});
        // These are the members buildHead would have set; finish and later writes depend on them
        // just the same when the head is copied.
        headWritten_ = true;
        framing_ = framing;
        closeAfter_ = cachedCloseAfter_;
        return;
    }
    buildAndCache(sniffBytes, type);
}

void ReplyWriter::buildAndCache(std::string_view sniffBytes, std::string_view type) {
    const std::string_view date =
        key_.seconds == fixedDate ? fixedDate_ : dates_->text(key_.seconds);
    const std::size_t start = out_->size();
    const HeadParts parts{date, type};
    buildHead(key_.framing, sniffBytes, key_.length, &parts);
    // Taken by offset and only after building, because appending may move the buffer's bytes.
    const std::string_view built = out_->view().substr(start);
    // A head or date too long for the cache has already been sent and is merely not kept.
    if (built.size() <= cachedHead_.size() && date.size() <= cachedDate_.size()) {
        std::memcpy(cachedHead_.data(), built.data(), built.size());
        cachedHeadSize_ = built.size();
        std::memcpy(cachedDate_.data(), date.data(), date.size());
        cachedDateSize_ = date.size();
        cachedKey_ = key_;
        cachedCloseAfter_ = closeAfter_;
    } else {
        cachedHeadSize_ = 0;
    }
}

// parts carries the date and type writeHead already worked out. It is null when there are handler
// fields, and both are then found here, if needed.
void ReplyWriter::buildHead(Framing framing, std::string_view sniffBytes, std::size_t length,
                            const HeadParts *parts) {
    Buffer &out = *out_;
    appendStatusLine(out, status());
    bool closing = !options_.keepAlive || framing == Framing::closeDelimited;
    bool hasConnection = false;
    bool hasDate = false;
    bool hasType = false;
    for (const Header::Entry &entry : header_.entries()) {
        // Framing is the layer's own business: a handler's length or coding would contradict it.
        if (sameName(entry.name, "content-length") || sameName(entry.name, "transfer-encoding")) {
            continue;
        }
        if (sameName(entry.name, "connection")) {
            hasConnection = true;
            closing = closing || hasCloseToken(entry.value);
        } else if (sameName(entry.name, "date")) {
            hasDate = true;
        } else if (sameName(entry.name, "content-type") ||
                   sameName(entry.name, "content-encoding")) {
            hasType = true; // sniffing an encoded body would describe the wrong bytes
        }
        out.append(entry.name);
        out.append(": ");
        out.append(entry.value);
        out.append("\r\n");
    }
    if (!hasDate) {
        out.append("Date: ");
        out.append(parts != nullptr ? parts->date : dateText()); // the clock is read once per reply
        out.append("\r\n");
    }
    const bool allowed = bodyAllowed();
    if (!hasType && allowed && !sniffBytes.empty()) {
        out.append("Content-Type: ");
        out.append(parts != nullptr ? parts->type : detectContentType(sniffBytes));
        out.append("\r\n");
    }
    // A HEAD reply whose handler wrote nothing gets no Content-Length: a 0 would claim that the
    // body is empty, when the handler may just have skipped it.
    if (framing == Framing::length && allowed && (!options_.isHead || length > 0)) {
        out.append("Content-Length: ");
        appendNumber(out, length);
        out.append("\r\n");
    } else if (framing == Framing::chunked) {
        out.append("Transfer-Encoding: chunked\r\n");
    }
    // Only a departure from the version's default is stated: HTTP/1.1 keeps the connection open
    // unless told otherwise, HTTP/1.0 closes it. A Connection field from the handler stands in
    // place of this one.
    if (!hasConnection) {
        if (closing && options_.minorVersion >= 1) {
            out.append("Connection: close\r\n");
        } else if (!closing && options_.minorVersion == 0) {
            out.append("Connection: keep-alive\r\n");
        }
    }
    out.append("\r\n");
    headWritten_ = true;
    framing_ = framing;
    closeAfter_ = closing;
}

void ReplyWriter::writeBody(std::string_view bytes) {
    // A chunk of size 0 would end a chunked body early, so nothing may be written for empty input.
    if (bytes.empty()) {
        return;
    }
    if (framing_ == Framing::chunked) {
        // The chunk size is in hexadecimal and counts the data alone, not the line end after it:
        // 26 bytes are announced as "1a".
        appendNumber(*out_, bytes.size(), 16);
        out_->append("\r\n");
        out_->append(bytes);
        out_->append("\r\n");
    } else {
        out_->append(bytes);
    }
}

void appendErrorReply(Buffer &out, int status, std::string_view date, bool isHead) {
    const std::string_view reason = reasonPhrase(status);
    appendStatusLine(out, status);
    out.append("Date: ");
    out.append(date);
    out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ");
    // The 5 stands for three status digits, a space and the newline: "404 Not Found" and its
    // newline are 9 + 5 = 14 bytes. It holds for three-digit statuses only, and must change along
    // with the body written below.
    appendNumber(out, reason.size() + 5);
    out.append("\r\nConnection: close\r\n\r\n");
    if (isHead) {
        return; // the same head, and no content (RFC 9110, section 9.3.2)
    }
    appendNumber(out, static_cast<std::uint64_t>(status));
    out.append(' ');
    out.append(reason);
    out.append('\n');
}

} // namespace http
