// A bounded soak run against a server that is already listening: every kind of client at once,
// well-behaved and not, for a set time. Every complete request that is not given up on purpose
// must be answered exactly once, in order, with the exact reply; the server must stay alive.
//
//   soak --port PORT --pid PID [--seconds N] [--idle N] [--seed N]
//   soak --free-port      prints a loopback port that is free now

#include "../e2e/harness.hpp"

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;
using Clock = std::chrono::steady_clock;

namespace {

// Port and pid start at 0, meaning "not given", and main refuses to run until both are positive.
// Main may lower idle to fit the open-file limit, but only before the threads start. After that
// they share this object by const reference and no field changes.
struct Settings {
    int port = 0;
    pid_t pid = 0;
    int seconds = 120;
    int idle = 4000;
    unsigned seed = 1;
};

// Relaxed ordering is enough because each counter is only a tally and orders no other data. The
// totals are read for the verdict after the client threads are joined. A progress line printed
// during the run may catch one counter ahead of another.
struct Counter {
    std::atomic<std::uint64_t> value{0};
    void add(std::uint64_t n = 1) {
        value.fetch_add(n, std::memory_order_relaxed);
    }
    std::uint64_t get() const {
        return value.load(std::memory_order_relaxed);
    }
};

// Lifts peak to value unless it is already as high. A failed exchange reloads seen, so the loop
// either retries against the newer peak or stops once another thread has stored a higher one. With
// peak at 10 and two threads bringing 12 and 11, the result is 12 in either order.
void raiseTo(std::atomic<long> &peak, long value) {
    long seen = peak.load(std::memory_order_relaxed);
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

// The books of the run, shared by the client threads and the monitor. In a good run sent, received
// and matched end up equal, so a client must add to sent only for requests whose replies it will
// read. Requests it means to drop go to abandoned, which the verdict ignores.
struct Stats {
    Counter sent;      // complete requests whose replies are expected
    Counter received;  // replies read
    Counter matched;   // replies exactly as expected
    Counter abandoned; // complete requests whose connection was dropped on purpose before
                       // their replies
    Counter faults;
    Counter connections;
    // The live figure goes up and down with Counted objects, while the peaks only rise, through
    // raiseTo.
    std::atomic<long> openNow{0};
    std::atomic<long> peakOpen{0};
    std::atomic<long> peakServerDescriptors{0};
    std::atomic<long> peakRss{0};
    // What each kind of client did.
    Counter keepAliveConnections, perRequest, slowRequests, idleChecks, pipelinerRounds,
        pipelinedRequests, midHead, midBody, midReply, resets, lingerResets, malformed, halfCloses;

    // Guards firstFaults alone, as the counters are atomic. Main reads the list without the lock,
    // after joining the threads.
    std::mutex mutex;
    std::vector<std::string> firstFaults;

    // The counter takes in each fault, but only the first 20 texts are kept, so a server that
    // fails on every request cannot grow the list or flood the report.
    void fault(const std::string &who, const std::string &what) {
        faults.add();
        const std::lock_guard lock(mutex);
        if (firstFaults.size() < 20) {
            firstFaults.push_back(who + ": " + what);
        }
    }
};

Stats stats;
// Set once by main when monitoring ends. It carries no other data between threads, so the clients
// may read it relaxed.
std::atomic<bool> stopping{false};

bool running() {
    return !stopping.load(std::memory_order_relaxed);
}

// Sleeps up to `wait`, waking early when the run ends.
void sleepWhileRunning(std::chrono::milliseconds wait) {
    // Sleeping in slices of at most 50 ms bounds how late a client notices the end of the run. The
    // explicit template argument to min is needed because the two durations have different types.
    // If the deadline passes between the check and the subtraction, the negative sleep returns at
    // once.
    const auto until = Clock::now() + wait;
    while (running() && Clock::now() < until) {
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 50ms));
    }
}

// A client connection counted while it lives, for the figure of connections held at once.
class Counted : public Client {
  public:
    // The base class connects first, so connected() already tells the outcome when counted_ is
    // set. fetch_add returns the old value, hence the + 1 to get the count that includes this
    // connection.
    explicit Counted(int port) : Client(port, 10s), counted_(connected()) {
        if (counted_) {
            stats.connections.add();
            raiseTo(stats.peakOpen, stats.openNow.fetch_add(1) + 1);
        }
    }
    // Goes by the outcome remembered at construction, not by the present state of the socket, so a
    // connection that was reset or closed meanwhile is still subtracted exactly once.
    ~Counted() {
        if (counted_) {
            stats.openNow.fetch_sub(1);
        }
    }
    // A copy would subtract the same connection from openNow a second time.
    Counted(const Counted &) = delete;
    Counted &operator=(const Counted &) = delete;

  private:
    bool counted_;
};

// A probe for the given kind (probeRequest's kinds repeat every six sequence numbers).
std::uint64_t withKind(std::uint64_t seq, std::uint64_t kind) {
    // Rounds down to a multiple of six and adds the kind: seq 13 with kind 4 gives 12 + 4 = 16.
    // The result can be below seq, as 5 with kind 4 gives 4. The kind must be 0 to 5.
    return seq - seq % 6 + kind;
}

// Joins the requests numbered first to first + count - 1 into one buffer, so that a single send
// pipelines them. A count of 0 gives an empty string.
std::string probes(std::uint64_t first, std::uint64_t count) {
    std::string all;
    for (std::uint64_t seq = first; seq < first + count; ++seq) {
        all += probeRequest(seq);
    }
    return all;
}

// Reads and checks the replies to `count` probes from `first`; false after the first fault.
bool expectProbes(Client &client, const std::string &who, std::uint64_t first,
                  std::uint64_t count) {
    for (std::uint64_t seq = first; seq < first + count; ++seq) {
        // A reply to HEAD has no body whatever its Content-Length says, so the reader has to be
        // told which kind of request it is reading the answer to.
        const auto reply = client.readReply(probeIsHead(seq), 10s);
        if (!reply) {
            stats.fault(who,
                        "no reply to request " + std::to_string(seq) +
                            (client.pending().empty() ? "" : "; partial: " + client.pending()));
            return false;
        }
        // Counted before the check, so a wrong reply leaves received ahead of matched. After a
        // fault the position in the reply stream is no longer known, which is why callers drop the
        // connection when this returns false.
        stats.received.add();
        if (std::string wrong = probeMismatch(*reply, seq); !wrong.empty()) {
            stats.fault(who, wrong);
            return false;
        }
        stats.matched.add();
    }
    return true;
}

// Adds to sent only once the whole batch has gone out. A failed send is recorded as a fault
// instead, and the caller must not wait for replies to it.
bool sendProbes(Client &client, const std::string &who, std::uint64_t first, std::uint64_t count) {
    if (!client.send(probes(first, count))) {
        stats.fault(who, "send failed: " + std::string(std::strerror(errno)));
        return false;
    }
    stats.sent.add(count);
    return true;
}

// Nothing may follow the reply to a request that asks to close, and the server must close.
bool expectEnd(Client &client, const std::string &who) {
    if (!client.closedByPeer(5s)) {
        stats.fault(who, "the connection stayed open after its last reply");
        return false;
    }
    if (!client.pending().empty()) {
        stats.fault(who, "bytes after the last reply: " + client.pending());
        return false;
    }
    return true;
}

// Sends one last probe with the close flag set, checks its reply against the closing form and then
// requires the end of the connection. It does not look at running(), so clients can still finish
// properly after the run has been stopped. The caller moves its own sequence number on.
bool closeCleanly(Client &client, const std::string &who, std::uint64_t seq) {
    if (!client.send(probeRequest(seq, true))) {
        stats.fault(who, "send of the closing request failed");
        return false;
    }
    stats.sent.add();
    const auto reply = client.readReply(probeIsHead(seq), 10s);
    if (!reply) {
        stats.fault(who, "no reply to the closing request " + std::to_string(seq));
        return false;
    }
    stats.received.add();
    if (std::string wrong = probeMismatch(*reply, seq, true); !wrong.empty()) {
        stats.fault(who, wrong);
        return false;
    }
    stats.matched.add();
    return expectEnd(client, who);
}

// Returns null after recording a fault when the connection fails. The pause keeps the callers,
// which simply loop and dial again, from spinning and flooding the fault count while the server
// cannot be reached.
std::unique_ptr<Counted> dial(int port, const std::string &who) {
    auto client = std::make_unique<Counted>(port);
    if (!client->connected()) {
        stats.fault(who, "could not connect");
        sleepWhileRunning(100ms);
        return nullptr;
    }
    return client;
}

// Each client thread draws from its own stream, the same for the same seed.
std::mt19937 randomFor(const Settings &s, unsigned kind, int index) {
    // Seed, kind and index together select the stream, so two threads of the same kind still make
    // different choices. Each kind must use its own number, or their streams would coincide. The
    // seed repeats the choices, not the timing between threads.
    std::seed_seq seq{s.seed, kind, static_cast<unsigned>(index)};
    return std::mt19937(seq);
}

// Both ends are included and low must not exceed high. Callers that pick an index therefore pass
// size - 1 and first make sure that the container is not empty.
int pick(std::mt19937 &rng, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
}

// Keep-alive connections pipelining at random depths, each ended by a request that closes.
void keepAlive(const Settings &s, int index) {
    const std::string who = "keep-alive " + std::to_string(index);
    std::mt19937 rng = randomFor(s, 1, index);
    std::uint64_t seq = 0;
    while (running()) {
        auto client = dial(s.port, who);
        if (!client) {
            continue;
        }
        stats.keepAliveConnections.add();
        bool ok = true;
        // One connection carries 1 to 40 rounds of 1 to 16 probes, so at most 640 before the
        // closing one. When the run ends midway the rounds stop early, but the connection is still
        // closed properly.
        for (int round = pick(rng, 1, 40); ok && round > 0 && running(); --round) {
            const auto depth = static_cast<std::uint64_t>(pick(rng, 1, 16));
            ok = sendProbes(*client, who, seq, depth) && expectProbes(*client, who, seq, depth);
            seq += depth;
        }
        if (ok) {
            closeCleanly(*client, who, seq++);
        }
    }
}

// A new connection for every request.
void perRequest(const Settings &s, int index) {
    const std::string who = "per-request " + std::to_string(index);
    // Starting from the index puts the threads one probe apart, so they do not begin with the same
    // kind.
    std::uint64_t seq = static_cast<std::uint64_t>(index);
    while (running()) {
        if (auto client = dial(s.port, who)) {
            stats.perRequest.add();
            closeCleanly(*client, who, seq++);
        }
    }
}

// Requests trickled one byte per segment.
void slow(const Settings &s, int index) {
    const std::string who = "slow " + std::to_string(index);
    std::mt19937 rng = randomFor(s, 2, index);
    std::uint64_t seq = 0;
    while (running()) {
        auto client = dial(s.port, who);
        if (!client) {
            continue;
        }
        // Without this the kernel could gather the single bytes into larger segments, and the
        // server would not see its requests arrive in tiny pieces.
        client->setNoDelay();
        bool ok = true;
        for (int n = pick(rng, 1, 10); ok && n > 0 && running(); --n) {
            const auto count = static_cast<std::uint64_t>(pick(rng, 1, 2));
            for (const char c : probes(seq, count)) {
                if (!client->send(std::string_view(&c, 1))) {
                    stats.fault(who, "send failed");
                    ok = false;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(pick(rng, 0, 2000)));
            }
            // The requests are counted only after their last byte has been sent, because a request
            // cut short by a failed send gets no reply.
            if (ok) {
                stats.sent.add(count);
                stats.slowRequests.add(count);
                ok = expectProbes(*client, who, seq, count);
            }
            seq += count;
        }
        if (ok) {
            closeCleanly(*client, who, seq++);
        }
    }
}

// Connections held open doing nothing, asked now and then, a few replaced from time to time,
// and every one asked once more at the end.
void idleHolder(const Settings &s) {
    const std::string who = "idle";
    std::mt19937 rng = randomFor(s, 3, 0);
    // The two vectors run in parallel: seqs[k] is the next sequence number for held[k]. Each push
    // and erase must be done on both at the same index, or replies would be checked against the
    // wrong probe.
    std::vector<std::unique_ptr<Counted>> held;
    std::vector<std::uint64_t> seqs;
    // A connection joins the set only after probe 0 has been answered, which proves that the
    // server has accepted and served it. Its next number is therefore 1.
    const auto open = [&] {
        auto client = dial(s.port, who);
        if (client && sendProbes(*client, who, 0, 1) && expectProbes(*client, who, 0, 1)) {
            held.push_back(std::move(client));
            seqs.push_back(1);
        }
    };
    while (held.size() < static_cast<std::size_t>(s.idle) && running()) {
        open();
    }
    while (running()) {
        sleepWhileRunning(2s);
        // Up to 20 random picks each time, and the same connection may come up twice. One that
        // fails is dropped rather than asked again, since its replies can no longer be matched to
        // requests.
        for (int i = 0; i < 20 && !held.empty(); ++i) {
            const auto k =
                static_cast<std::size_t>(pick(rng, 0, static_cast<int>(held.size()) - 1));
            stats.idleChecks.add();
            if (!sendProbes(*held[k], who, seqs[k], 1) ||
                !expectProbes(*held[k], who, seqs[k], 1)) {
                held.erase(held.begin() + static_cast<long>(k));
                seqs.erase(seqs.begin() + static_cast<long>(k));
                continue;
            }
            ++seqs[k];
        }
        // Closes up to 20 connections in good order, and the loop below dials new ones in their
        // place. Erasing the pointer destroys the Counted object, which keeps openNow right.
        for (int i = 0; i < 20 && !held.empty(); ++i) {
            const auto k =
                static_cast<std::size_t>(pick(rng, 0, static_cast<int>(held.size()) - 1));
            closeCleanly(*held[k], who, seqs[k]);
            held.erase(held.begin() + static_cast<long>(k));
            seqs.erase(seqs.begin() + static_cast<long>(k));
        }
        while (held.size() < static_cast<std::size_t>(s.idle) && running()) {
            open();
        }
    }
    // Reached once the run has stopped: connections that sat idle for a long time must still
    // answer and close. Main waits for this when it joins the thread.
    for (std::size_t k = 0; k < held.size(); ++k) {
        stats.idleChecks.add();
        closeCleanly(*held[k], who, seqs[k]);
    }
}

// Sends thousands of requests without reading, holds while the server backs up, then reads
// every reply while sending the rest.
void pipeliner(const Settings &s, int index) {
    const std::string who = "pipeliner " + std::to_string(index);
    std::mt19937 rng = randomFor(s, 4, index);
    while (running()) {
        auto client = dial(s.port, who);
        if (!client) {
            continue;
        }
        stats.pipelinerRounds.add();
        const auto total = static_cast<std::uint64_t>(pick(rng, 5000, 60000));
        std::string all;
        // Holds the offset just past each request, in ascending order as the binary search below
        // needs. It turns a number of bytes sent into a number of complete requests.
        std::vector<std::size_t> ends;
        for (std::uint64_t seq = 0; seq < total; ++seq) {
            all += probeRequest(seq);
            ends.push_back(all.size());
        }
        // Sends without reading a reply, then holds still, so that unread replies pile up on the
        // server's side. The value returned is how far into the buffer the sending got, and it may
        // stop in the middle of a request.
        std::size_t sent = client->sendSome(all, 300ms);
        sleepWhileRunning(std::chrono::milliseconds(pick(rng, 500, 2000)));
        std::uint64_t answered = 0;
        bool ok = true;
        // The loop does not look at running(), so a round in progress is finished and its requests
        // are all accounted for, unless a fault ends it.
        while (ok && answered < total) {
            sent += client->sendSome(std::string_view(all).substr(sent), 0ms);
            // Counts the ends that are not beyond sent. With ends at 50, 120 and 180 and 130 bytes
            // sent, upper_bound lands on index 2, so two requests are complete and the third is
            // still partial.
            const auto complete = static_cast<std::uint64_t>(
                std::upper_bound(ends.begin(), ends.end(), sent) - ends.begin());
            // Every complete request has been answered, so the server has no reply left to write
            // and ought to be reading. If it takes not one byte in ten seconds, that is a fault.
            // This cannot happen with the whole buffer sent, as complete would then equal total,
            // which is above answered.
            if (complete == answered) {
                const std::size_t more = client->sendSome(std::string_view(all).substr(sent), 10s);
                if (more == 0) {
                    stats.fault(who, "the server stopped reading with every reply read, after " +
                                         std::to_string(answered));
                    ok = false;
                }
                sent += more;
                continue;
            }
            // Only requests that are wholly sent are counted and waited for. Waiting for the reply
            // to a partial one would stall, since its remaining bytes are sent only on the next
            // turn of this loop.
            const std::uint64_t now = complete - answered;
            stats.sent.add(now);
            stats.pipelinedRequests.add(now);
            ok = expectProbes(*client, who, answered, now);
            answered = complete;
        }
        if (ok) {
            closeCleanly(*client, who, total);
        }
    }
}

// A request the server must refuse, with the status and reason its reply must carry.
struct Malformed {
    std::string request;
    int status;
    std::string reason;
};

// Entries break one thing each, such as a missing or doubled Host, a folded header line, a bad
// chunk size or an unknown expectation. Each must draw a single reply that closes the connection,
// because errorMismatch expects Connection: close throughout. None uses HEAD, so the reader can
// count on a body.
const Malformed malformedRequests[] = {
    {"HELLO\r\n\r\n", 400, "Bad Request"},
    {"GET /clock HTTP/1.1\r\n\r\n", 400, "Bad Request"},
    {"GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", 400, "Bad Request"},
    {"GET /clock HTTP/1.1\r\nHost: t\r\nX: a\r\n b\r\n\r\n", 400, "Bad Request"},
    {"GET /clock HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "Bad Request"},
    {"POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n", 400, "Bad Request"},
    {"POST /clock HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
     "Bad Request"},
    {"GET /cl%zzock HTTP/1.1\r\nHost: t\r\n\r\n", 400, "Bad Request"},
    {"GET /clock HTTP/2.0\r\nHost: t\r\n\r\n", 505, "HTTP Version Not Supported"},
    {"POST /clock HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "Not Implemented"},
    {"GET /clock HTTP/1.1\r\nHost: t\r\nExpect: tea\r\n\r\n", 417, "Expectation Failed"},
    {std::string("GET /clock HTTP/1.1\r\nHost: t\r\nX: a\x01\r\n\r\n"), 400, "Bad Request"},
};

// Compares the whole reply byte for byte, header order included, and returns an empty string on a
// match. For 400 Bad Request the body is the status line text and a newline, 16 bytes, which fixes
// Content-Length. Only the value of Date varies, so it is replaced by D first; the 8 skipped is
// the length of the line break and "Date: ".
std::string errorMismatch(const Reply &reply, const Malformed &m) {
    const std::string body = std::to_string(m.status) + " " + m.reason + "\n";
    const std::string expected = "HTTP/1.1 " + std::to_string(m.status) + " " + m.reason +
                                 "\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body;
    std::string masked = reply.raw;
    if (const std::size_t date = masked.find("\r\nDate: "); date != std::string::npos) {
        masked.replace(date + 8, masked.find("\r\n", date + 8) - (date + 8), "D");
    }
    return masked == expected ? "" : "expected " + expected + "got " + masked;
}

// Clients that go away at the wrong moment, reset, half-close or send garbage.
void abuser(const Settings &s, int index) {
    const std::string who = "misbehaving " + std::to_string(index);
    std::mt19937 rng = randomFor(s, 5, index);
    std::uint64_t seq = 0;
    while (running()) {
        sleepWhileRunning(std::chrono::milliseconds(pick(rng, 2, 10)));
        auto client = dial(s.port, who);
        if (!client) {
            continue;
        }
        switch (pick(rng, 0, 7)) {
        case 0: { // gone mid-head
            const std::string request = probeRequest(seq++);
            const auto headEnd = static_cast<int>(request.find("\r\n\r\n"));
            // The head is complete only at headEnd + 4 bytes, so sending at most headEnd + 3
            // always leaves it at least one byte short. Nothing is added to sent, as no reply is
            // due.
            client->send(request.substr(0, static_cast<std::size_t>(pick(rng, 1, headEnd + 3))));
            stats.midHead.add();
            break;
        }
        case 1: { // gone mid-body, after the reply that does not wait for it
            // The request below gets the reply of a kind 4 probe, so a number of that kind is made
            // up to check it with. Moving seq on by six keeps the remainder the same.
            const std::uint64_t post = withKind(seq, 4);
            seq += 6;
            // At most 999 of the 1000 announced body bytes are sent, so the body never completes,
            // yet the reply is due and counts as sent.
            if (client->send("POST /clock HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" +
                             std::string(static_cast<std::size_t>(pick(rng, 0, 999)), 'b'))) {
                stats.sent.add();
                expectProbes(*client, who, post, 1);
            }
            stats.midBody.add();
            break;
        }
        case 2: { // gone mid-reply
            // Only the replies that will be read, 0 to 10 of them, go to sent; the rest go to
            // abandoned. With 200 requests and 4 read, that is 4 and 196. Counting them all as
            // sent would make the final comparison with matched fail.
            const auto count = static_cast<std::uint64_t>(pick(rng, 200, 5000));
            const auto read = static_cast<std::uint64_t>(pick(rng, 0, 10));
            if (client->send(probes(seq, count))) {
                stats.sent.add(read);
                stats.abandoned.add(count - read);
                expectProbes(*client, who, seq, read);
            }
            seq += count;
            stats.midReply.add();
            break;
        }
        case 3: { // reset mid-head or with replies unread
            // With a count of 0 the server sees only the ten bytes of an unfinished head.
            // Otherwise it also has replies under way that nobody reads. No reply is checked, so
            // the outcome of the send does not matter.
            const auto count = static_cast<std::uint64_t>(pick(rng, 0, 100));
            client->send(probes(seq, count) + probeRequest(seq + count).substr(0, 10));
            stats.abandoned.add(count);
            seq += count + 1;
            client->reset();
            stats.resets.add();
            break;
        }
        case 4:
        case 5: { // garbage: the error reply, then the end; what follows is never answered
            const Malformed &m =
                malformedRequests[pick(rng, 0, static_cast<int>(std::size(malformedRequests)) - 1)];
            // A valid probe follows the malformed request, but only one request is added to sent:
            // the server must not answer the second. Should it do so, expectEnd finds the extra
            // bytes or the open connection.
            if (!client->send(m.request + probeRequest(seq++))) {
                stats.fault(who, "send failed");
                break;
            }
            stats.sent.add();
            const auto reply = client->readReply(false, 10s);
            if (!reply) {
                stats.fault(who, "no reply to a malformed request");
                break;
            }
            stats.received.add();
            if (std::string wrong = errorMismatch(*reply, m); !wrong.empty()) {
                stats.fault(who, wrong);
                break;
            }
            stats.matched.add();
            expectEnd(*client, who);
            stats.malformed.add();
            break;
        }
        case 6: { // reset while the server drains after an error
            // The first line is refused at once, and up to 100000 further bytes give the server
            // something to read past when the reset arrives.
            client->send("BAD\r\n\r\n" +
                         std::string(static_cast<std::size_t>(pick(rng, 0, 100000)), 'x'));
            stats.abandoned.add();
            client->reset();
            stats.lingerResets.add();
            break;
        }
        default: { // half-close: every reply still arrives, then the end
            const auto count = static_cast<std::uint64_t>(pick(rng, 1, 100));
            if (sendProbes(*client, who, seq, count)) {
                // Closes only the sending side. The server sees the end of input with replies
                // possibly still to be written, and must deliver them before it closes.
                client->shutdownWrite();
                if (expectProbes(*client, who, seq, count)) {
                    expectEnd(*client, who);
                }
            }
            seq += count;
            stats.halfCloses.add();
            break;
        }
        }
    }
}

// Whether the process exists and is not a zombie.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return false;
    }
    // The state follows the command name, which may itself hold parentheses.
    const std::size_t nameEnd = line.rfind(')');
    // A space and then the state letter follow the last parenthesis. For "7 (a) b) S 1" the search
    // from the right finds the one before S, where a search from the left would stop inside the
    // name. Z is a zombie and X a dead process.
    return nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] != 'Z' &&
           line[nameEnd + 2] != 'X';
}

// Counts the entries of the process's fd directory, leaving out "." and "..". Gives 0 when the
// directory cannot be opened, which raiseTo then ignores.
long descriptors(pid_t pid) {
    long count = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *entry = ::readdir(d)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(d);
    }
    return count;
}

// Samples the server until the end, with a progress line every ten seconds: a resident size
// that keeps climbing through a soak is a leak, one that levels off is not.
bool monitor(const Settings &s, Clock::time_point start, Clock::time_point end) {
    int tick = 0;
    while (Clock::now() < end) {
        // Ends the run early: main gets false, stops the clients and fails the run, rather than
        // letting them pile up connection faults until the time is over.
        if (!alive(s.pid)) {
            stats.fault("monitor", "the server process is gone");
            return false;
        }
        const long rss = residentKiB(s.pid);
        raiseTo(stats.peakRss, rss);
        // A turn takes a little over 100 ms, so descriptors are counted about twice a second and a
        // line is printed about every ten seconds. Listing the descriptors of a server with
        // thousands of connections costs more than reading its size, hence the lower rate.
        if (++tick % 5 == 0) {
            raiseTo(stats.peakServerDescriptors, descriptors(s.pid));
        }
        if (tick % 100 == 0) {
            std::printf("%5.0f s  sent %llu, matched %llu, faults %llu, connections open %ld, "
                        "server RSS %ld KiB\n",
                        std::chrono::duration<double>(Clock::now() - start).count(),
                        static_cast<unsigned long long>(stats.sent.get()),
                        static_cast<unsigned long long>(stats.matched.get()),
                        static_cast<unsigned long long>(stats.faults.get()), stats.openNow.load(),
                        rss);
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: soak --port PORT --pid PID [--seconds N] [--idle N] [--seed N]\n"
                         "       soak --free-port\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--listening-port" && i + 1 < argc) {
            // The port a server started on port 0 got. A sanitizer's server on a machine busy
            // with other tests (whose sockets make /proc/net/tcp long) can take many seconds.
            const auto pid = static_cast<pid_t>(std::atol(argv[i + 1]));
            // Signal 0 delivers nothing and only tests whether the process can be signalled.
            const int port = listeningPortOf(
                pid, [pid] { return ::kill(pid, 0) == 0; }, std::chrono::seconds(30));
            std::printf("%d\n", port);
            return port > 0 ? 0 : 1;
        }
        // Each option from here on takes a value, so a trailing one without it is an error. atol
        // gives 0 for text that is not a number, which the check after the loop rejects for port,
        // pid and seconds.
        if (i + 1 >= argc) {
            return usage();
        }
        const long value = std::atol(argv[++i]);
        if (arg == "--port") {
            s.port = static_cast<int>(value);
        } else if (arg == "--pid") {
            s.pid = static_cast<pid_t>(value);
        } else if (arg == "--seconds") {
            s.seconds = static_cast<int>(value);
        } else if (arg == "--idle") {
            s.idle = static_cast<int>(value);
        } else if (arg == "--seed") {
            s.seed = static_cast<unsigned>(value);
        } else {
            return usage();
        }
    }
    if (s.port <= 0 || s.pid <= 0 || s.seconds <= 0 || s.idle < 0) {
        return usage();
    }
    // Room for the idle connections and everything else; the server needs as much.
    const long limit = raiseOpenFileLimit();
    // Keeps 1000 descriptors back for the other clients: a limit of 4096 cuts 4000 idle
    // connections to 3096. A limit of 512 would give -488, so the next line raises it to 0. A
    // negative count would turn into a huge one when idleHolder converts it to size_t, and its
    // filling loop would go on until the stop.
    s.idle = static_cast<int>(std::min<long>(s.idle, limit - 1000));
    s.idle = std::max(s.idle, 0);
    const long rssStart = residentKiB(s.pid);
    std::printf("soak: %d s against 127.0.0.1:%d (server pid %d), %d idle connections, "
                "open-file limit %ld\n",
                s.seconds, s.port, static_cast<int>(s.pid), s.idle, limit);
    std::fflush(stdout);

    const auto started = Clock::now();
    const auto end = started + std::chrono::seconds(s.seconds);
    // Four keep-alive threads, two each of three other kinds, the pipeliner and the idle holder
    // make the 12 reserved. Threads copy their arguments, so cref is needed to share s, which
    // outlives them because main joins them all.
    std::vector<std::thread> threads;
    threads.reserve(12);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(keepAlive, std::cref(s), i);
    }
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back(perRequest, std::cref(s), i);
        threads.emplace_back(slow, std::cref(s), i);
        threads.emplace_back(abuser, std::cref(s), i);
    }
    threads.emplace_back(pipeliner, std::cref(s), 0);
    threads.emplace_back(idleHolder, std::cref(s));

    const bool survived = monitor(s, started, end);
    // Must come before the joins, since the client loops end only on this flag. Threads then
    // finish the exchange they are in, so the elapsed time can exceed the seconds asked for.
    stopping.store(true);
    for (std::thread &thread : threads) {
        thread.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

    // One last client after all that.
    bool finalOk = false;
    if (alive(s.pid)) {
        // A plain Client, so it is left out of the connection figures, though its seven requests
        // enter the totals. Numbers 0 to 5 cover each of the six probe kinds once, and 6 is the
        // closing one.
        Client client(s.port);
        finalOk = client.connected() && sendProbes(client, "final", 0, 6) &&
                  expectProbes(client, "final", 0, 6) && closeCleanly(client, "final", 6);
    } else {
        stats.fault("final", "the server process is gone");
    }
    const long rssEnd = residentKiB(s.pid);
    raiseTo(stats.peakRss, rssEnd);

    // The cast makes the argument fit %llu on platforms where a 64-bit integer is an unsigned
    // long.
    const auto n = [](const Counter &c) { return static_cast<unsigned long long>(c.get()); };
    std::printf("duration              %.1f s\n", elapsed);
    std::printf("requests sent         %llu (answers expected)\n", n(stats.sent));
    std::printf("replies received      %llu\n", n(stats.received));
    std::printf("replies matched       %llu\n", n(stats.matched));
    std::printf("given up on purpose   %llu requests (connection dropped before their replies)\n",
                n(stats.abandoned));
    std::printf("faults                %llu\n", n(stats.faults));
    std::printf("connections           %llu opened, %ld held at once at the peak "
                "(server descriptors peak %ld)\n",
                n(stats.connections), stats.peakOpen.load(), stats.peakServerDescriptors.load());
    std::printf("server RSS            %ld KiB at the start, %ld KiB peak, %ld KiB at the end\n",
                rssStart, stats.peakRss.load(), rssEnd);
    std::printf("clients               %llu keep-alive connections, %llu one-request "
                "connections, %llu slow requests, %llu idle checks,\n"
                "                      %llu non-reading rounds (%llu requests), %llu gone "
                "mid-head, %llu gone mid-body, %llu gone mid-reply,\n"
                "                      %llu resets, %llu resets while draining, %llu malformed, "
                "%llu half-closes\n",
                n(stats.keepAliveConnections), n(stats.perRequest), n(stats.slowRequests),
                n(stats.idleChecks), n(stats.pipelinerRounds), n(stats.pipelinedRequests),
                n(stats.midHead), n(stats.midBody), n(stats.midReply), n(stats.resets),
                n(stats.lingerResets), n(stats.malformed), n(stats.halfCloses));
    for (const std::string &fault : stats.firstFaults) {
        std::printf("fault: %s\n", fault.c_str());
    }
    // The equalities catch what no client reported as a fault: with 100 sent and 99 matched the
    // run fails even if the fault count is 0. Resident size is printed for the reader to judge and
    // plays no part here.
    const bool pass = survived && finalOk && stats.faults.get() == 0 &&
                      stats.sent.get() == stats.matched.get() &&
                      stats.received.get() == stats.matched.get();
    std::printf("result                %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
