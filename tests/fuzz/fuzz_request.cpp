// Drives the real request loop and the real POSIX layer in-process on the
// in-memory socket system (tests/memory_net.h), with a clock that only the
// loop's waits and the script move. Each input is a script of actions, each a
// byte (its value modulo 16) and one byte per operand, see act(): clients
// connect, send bytes, read, half-close, reset or stop reading; windows and
// send sizes shrink; failures are queued for the system calls; the clock
// jumps; the loop runs rounds. Then every client still reading ends its side
// and reads to the end, and the clock passes every bound.
//
// Checked after every round, against a model kept here from what the clients
// see: what the server sent is the start of the one answer that its one
// receive calls for; a whole answer ends with a normal close and a cut one
// with a reset; no connection outlives its phase's bound, none is cut to make
// room before its age or while its answer keeps its pace, a lingering one
// closed to make room has first read all that reached its socket, only a whole
// request answered in the round that read it closes without lingering, and a wait on
// the loop's own deadline wakes no later than the first bound; the table holds
// every open descriptor and no more than TABLE_MAX; running out of descriptors
// makes accepting rest, and a close or the rest's end lets it go on at once. At
// the end: no wait without a limit or on nothing, and only the listener is left.
#include "expected.h"
#include "launcher.h"
#include "memory_net.h"
#include "resources.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

using memnet::Call;
using memnet::Peer;
using memnet::World;

namespace {

// More clients than the table holds, so that the script can fill it.
const std::size_t CLIENT_MAX = TABLE_MAX + 20;
// Bounds on the rounds the loop gets for the end of a script.
const int END_ROUNDS = 100000;
const std::size_t NO_LIMIT = static_cast<std::size_t>(-1);

// The choices a script byte picks from.
const std::size_t WINDOWS[] = {1, 100, 1000, 4096, 65536, 1 << 20};
const std::size_t SEND_MAXES[] = {3, 200, 1500, 8192, NO_LIMIT};
const std::size_t TAKES[] = {1, 100, 4096, 65536, NO_LIMIT};
const long long CLOCK_STEPS[] = {1,   9,    10,   99,   100,  101,   249,   250,  251,
                                 999, 1000, 1001, 5000, 9999, 10000, 10001, 20000};
const int WAITS[] = {0, 1, 10, 100, 250, 1000, 10000, -1};
const char *const REQUESTS[] = {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                "GET /screenshot.png HTTP/1.1\r\n\r\n", "HEAD / HTTP/1.1\r\n\r\n",
                                "HEAD /screenshot.png HTTP/1.1\r\n\r\n"};
const Call FAILING_CALLS[] = {memnet::call_accept, memnet::call_recv, memnet::call_send,
                              memnet::call_poll};
const int ERRORS[] = {EINTR, EAGAIN, ECONNRESET, EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED};

template <typename T, std::size_t N> const T &pick(const T (&table)[N], std::uint8_t byte) {
    return table[byte % N];
}

// The four answers: the page or the capture, whole or the header alone.
struct Answers {
    std::string all[4];
    Answers() {
        const char *page = reinterpret_cast<const char *>(INDEX_HTML);
        const char *capture = reinterpret_cast<const char *>(SCREENSHOT_PNG);
        all[0] = header(PAGE_TYPE, INDEX_HTML_LEN);
        all[1] = header(CAPTURE_TYPE, SCREENSHOT_PNG_LEN);
        all[2] = all[0] + std::string(page, INDEX_HTML_LEN);
        all[3] = all[1] + std::string(capture, SCREENSHOT_PNG_LEN);
    }
};

const std::string &answer(int index) {
    static const Answers answers;
    return answers.all[index];
}

// Which answer the server's one receive calls for when it took these bytes:
// the name before the first zero byte selects the capture, a leading "HEAD "
// the header alone.
int answer_for(std::string first) {
    first = first.substr(0, first.find('\0'));
    bool capture = first.find("screenshot.png") != std::string::npos;
    bool head = first.rfind("HEAD ", 0) == 0;
    return (capture ? 1 : 0) + (head ? 0 : 2);
}

// One client as the script and the model see it; its socket is the peer of
// the same index.
struct Client {
    std::string head;       // the first REQUEST_MAX bytes it sent
    std::size_t sent = 0;   // how many it sent
    bool shut = false;      // ended its sending side
    bool reset = false;     // reset its connection
    bool abandoned = false; // reads no more
    long long accepted_at = -1;
    std::size_t first = 0; // what the server's one receive took
    int answer = -1;       // the answer that receive calls for
    long long sending_since = -1;
    // A GET or HEAD whose headers ended in that receive, short of REQUEST_MAX,
    // and the round that read it: answered whole in that round, it may close
    // without lingering.
    bool whole = false;
    int read_round = -1;
    bool closed = false; // its close has been checked
};

// The failures that one round consumed, by call.
struct Consumed {
    std::vector<int> errs[memnet::call_count];
    bool fatal(Call call) const {
        for (int e : errs[call])
            if (e != EINTR && !(e == EAGAIN && call != memnet::call_poll)) return true;
        return false;
    }
    bool exhausted() const {
        for (int e : errs[memnet::call_accept])
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return true;
        return false;
    }
};

// What a client looked like when a round began.
struct Before {
    bool shut;
    bool reset;
};

struct Run {
    World &w = memnet::reset();
    Server server{};
    socket_t listener = start_listener(0);
    std::vector<Client> clients;
    // Until when accepting may rest; -1 when it surely does not. Sure, when
    // the round that ran out of descriptors closed nothing to make room.
    long long rest_until = -1;
    bool resting_surely = false;
    int rounds = 0;
};

[[noreturn]] void fail(const char *what, const Run &run, std::size_t i) {
    const World &w = run.w;
    std::fprintf(stderr, "fuzz_request: %s (client %zu of %zu, at %lld ms, round %d)\n", what, i,
                 run.clients.size(), w.now, run.rounds);
    if (i < run.clients.size()) {
        const Client &c = run.clients[i];
        const Peer &p = w.peers[i];
        std::fprintf(stderr,
                     "  sent %zu, first %zu, answer %d, got %zu, closed %d at %lld, reset %d, "
                     "shut at %lld, accepted at %lld, sending since %lld\n",
                     c.sent, c.first, c.answer, p.got.size(), p.closed, p.closed_at, p.reset,
                     p.shut_at, c.accepted_at, c.sending_since);
    }
    std::abort();
}

void expect(bool ok, const char *what, const Run &run, std::size_t i = NO_LIMIT) {
    if (!ok) fail(what, run, i);
}

long long phase_limit(const Client &c, const Peer &p) {
    if (c.answer < 0) return IDLE_MS;
    return p.server_shut ? LINGER_MS : SEND_MS;
}

long long phase_start(const Client &c, const Peer &p) {
    if (c.answer < 0) return c.accepted_at;
    return p.server_shut ? p.shut_at : c.sending_since;
}

bool is_open(const Client &c, const Peer &p) {
    return c.accepted_at >= 0 && !p.closed;
}

// The latest time that a wait on the loop's own deadline may end at: the
// first bound of any open connection.
long long first_bound(const Run &run) {
    long long at = -1;
    for (std::size_t i = 0; i < run.clients.size(); i++) {
        const Client &c = run.clients[i];
        const Peer &p = run.w.peers[i];
        if (!is_open(c, p)) continue;
        long long bound = phase_start(c, p) + phase_limit(c, p);
        if (at < 0 || bound < at) at = bound;
    }
    return at;
}

// The first receive of the round: it takes everything there, up to REQUEST_MAX.
void check_first_receive(Run &run, std::size_t i) {
    Client &c = run.clients[i];
    const Peer &p = run.w.peers[i];
    std::size_t taken = c.sent - p.inbox.size();
    if (c.answer >= 0 || taken == 0) return;
    std::size_t whole = c.sent < REQUEST_MAX ? c.sent : REQUEST_MAX;
    expect(taken == whole, "the request's receive did not take all it could", run, i);
    c.first = taken;
    const std::string first = c.head.substr(0, taken);
    c.answer = answer_for(first);
    c.sending_since = run.w.now;
    bool bodiless = first.rfind("GET ", 0) == 0 || first.rfind("HEAD ", 0) == 0;
    c.whole = bodiless && taken < REQUEST_MAX && first.compare(taken - 4, 4, "\r\n\r\n") == 0;
    c.read_round = run.rounds;
}

// What the server sent so far: the start of the one answer, and all of it once
// it ended its side.
void check_bytes(const Run &run, std::size_t i) {
    const Client &c = run.clients[i];
    const Peer &p = run.w.peers[i];
    if (c.answer < 0) {
        expect(p.got.empty() && !p.server_shut, "bytes before any request", run, i);
        return;
    }
    const std::string &want = answer(c.answer);
    expect(p.got.size() <= want.size() && want.compare(0, p.got.size(), p.got) == 0,
           "bytes that begin no answer", run, i);
    if (p.server_shut)
        expect(p.got.size() == want.size(), "an end before the whole answer", run, i);
}

// What the pace judges: what the client has taken, read or acknowledged.
long long taken_by(const Peer &p) {
    std::size_t unread = p.unread();
    std::size_t held = unread - (p.acknowledged < unread ? p.acknowledged : unread);
    return static_cast<long long>(p.got.size() - held);
}

// A close that the round made: how, and never before its time.
void check_close(const Run &run, std::size_t i, const Before &before, const Consumed &used) {
    const Client &c = run.clients[i];
    const Peer &p = run.w.peers[i];
    bool whole = c.answer >= 0 && p.got.size() == answer(c.answer).size();
    if (p.reset) {
        expect(c.answer >= 0 && !whole, "a reset that cut nothing", run, i);
    } else {
        expect(c.answer < 0 || whole, "a normal close of a cut answer", run, i);
    }
    bool gone = before.shut || before.reset;
    if (c.answer < 0) {
        // Silent: at its bound, or making room once old enough.
        if (!gone && !used.fatal(memnet::call_recv))
            expect(p.closed_at - c.accepted_at >= MAKE_ROOM_MS, "a silent one closed too young",
                   run, i);
    } else if (!p.server_shut && whole && !p.reset) {
        expect(c.whole && c.read_round == run.rounds,
               "a close at the answer's end without lingering", run, i);
        expect(p.inbox.size() == p.in_flight, "a whole request closed with bytes unread", run, i);
    } else if (!p.server_shut) {
        if (!before.reset && !used.fatal(memnet::call_send)) {
            // At its bound, or once behind its pace.
            long long behind =
                PACE_GRACE_MS +
                taken_by(p) * SEND_MS / static_cast<long long>(answer(c.answer).size()) + 1;
            expect(p.closed_at - c.sending_since >= (behind < SEND_MS ? behind : SEND_MS),
                   "an answer cut while it kept its pace", run, i);
        }
    } else {
        std::size_t drained = c.sent - p.inbox.size() - c.first;
        bool early = p.closed_at - p.shut_at < LINGER_MS;
        if (!gone && !used.fatal(memnet::call_recv) && drained < LINGER_BYTES) {
            expect(p.closed_at - p.shut_at >= MAKE_ROOM_MS, "a lingering one closed too young", run,
                   i);
            // Judged as the loop saw the socket: bytes that a receive was told
            // are still on their way reach it after the close, and the reset
            // that a real system then sends is no loop's to prevent.
            if (early)
                expect(p.inbox.size() == p.in_flight, "lingering bytes left unread at the close",
                       run, i);
        }
    }
}

// Every check of the state after a round; true when it closed a connection.
bool check_round(Run &run, const std::vector<Before> &before, const Consumed &used) {
    World &w = run.w;
    int open = 0;
    bool closed_any = false;
    for (std::size_t i = 0; i < run.clients.size(); i++) {
        Client &c = run.clients[i];
        const Peer &p = w.peers[i];
        if (c.accepted_at < 0 && (p.fd >= 0 || p.closed)) c.accepted_at = w.now;
        check_first_receive(run, i);
        check_bytes(run, i);
        if (p.closed && !c.closed) {
            c.closed = true;
            closed_any = true;
            check_close(run, i, before[i], used);
        }
        if (!is_open(c, p)) continue;
        open++;
        expect(w.now - phase_start(c, p) < phase_limit(c, p), "a connection past its bound", run,
               i);
    }
    expect(run.server.count <= TABLE_MAX, "more connections than the table holds", run);
    expect(open == run.server.count, "the table and the open connections differ", run);
    expect(w.open_fds() == run.server.count + 1, "a descriptor outside the table", run);
    if (used.exhausted()) {
        run.rest_until = w.now + ACCEPT_REST_MS;
        run.resting_surely = !closed_any;
    } else if (closed_any) {
        run.rest_until = -1;
        run.resting_surely = false;
    }
    return closed_any;
}

std::deque<int> snapshot(const World &w, Call call) {
    return w.failures[call];
}

// One round of the loop, with every check around it.
void round(Run &run, int max_wait) {
    World &w = run.w;
    if (max_wait < 0 && run.server.count == 0 && w.pending.empty())
        max_wait = static_cast<int>(IDLE_MS + SEND_MS); // a real wait would never end
    std::vector<Before> before;
    for (const Client &c : run.clients)
        before.push_back(Before{c.shut, c.reset});
    std::deque<int> queued[memnet::call_count];
    for (Call call : FAILING_CALLS)
        queued[call] = snapshot(w, call);
    long long start = w.now;
    long long bound = first_bound(run);
    bool must_accept = (run.rest_until < 0 || start >= run.rest_until) && !w.pending.empty() &&
                       run.server.count < TABLE_MAX;
    bool must_rest = run.resting_surely && start < run.rest_until;
    int accepts = w.calls[memnet::call_accept];
    run.rounds++;
    serve_step(run.server, run.listener, max_wait);
    Consumed used;
    for (Call call : FAILING_CALLS) {
        std::size_t n = queued[call].size() - w.failures[call].size();
        used.errs[call].assign(queued[call].begin(), queued[call].begin() + static_cast<long>(n));
    }
    if (max_wait < 0 && bound >= 0) {
        long long latest = bound > start ? bound : start;
        if (used.fatal(memnet::call_poll)) latest += WAIT_RETRY_MS;
        expect(w.now <= latest, "a wait past the first bound", run);
    }
    if (must_accept && !used.fatal(memnet::call_poll))
        expect(w.calls[memnet::call_accept] > accepts, "a newcomer left waiting", run);
    bool closed = check_round(run, before, used);
    // Only a close ends a rest early, and the loop's closes come before its accepts.
    if (must_rest && !closed)
        expect(w.calls[memnet::call_accept] == accepts, "an accept while resting", run);
}

// The script's input, read one byte at a time; zeros once it is used up.
struct Script {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at;
    bool more() const { return at < size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

void connect_clients(Run &run, std::size_t n) {
    for (; n > 0 && run.clients.size() < CLIENT_MAX; n--) {
        memnet::connect();
        run.clients.emplace_back();
    }
}

// The client sends bytes, unless it has ended its side.
void send_bytes(Run &run, std::size_t i, const std::string &bytes) {
    Client &c = run.clients[i];
    if (c.shut || c.reset) return;
    if (c.head.size() < REQUEST_MAX) c.head += bytes.substr(0, REQUEST_MAX - c.head.size());
    c.sent += bytes.size();
    run.w.peers[i].inbox += bytes;
}

void end_side(Run &run, std::size_t i, bool reset) {
    Client &c = run.clients[i];
    Peer &p = run.w.peers[i];
    if (reset) {
        c.reset = p.client_reset = true;
    } else {
        c.shut = p.client_shut = true;
    }
}

// Runs one action of the script on the client it names.
void act_on(Script &s, Run &run, std::uint8_t op) {
    std::size_t i = s.next() % run.clients.size();
    Client &c = run.clients[i];
    Peer &p = run.w.peers[i];
    switch (op) {
    case 1: {
        std::size_t n = s.next() + 1u;
        if (n > s.size - s.at) n = s.size - s.at;
        send_bytes(run, i, std::string(reinterpret_cast<const char *>(s.data + s.at), n));
        s.at += n;
        break;
    }
    case 2: {
        // A request, or now and then a flood of bytes past the lingering byte bound.
        std::uint8_t which = s.next() % 8;
        send_bytes(run, i, which < 7 ? REQUESTS[which % 4] : std::string(LINGER_BYTES + 1, 'x'));
        break;
    }
    case 3:
        if (!c.abandoned) p.take(pick(TAKES, s.next()));
        break;
    case 4:
        end_side(run, i, false);
        break;
    case 5:
        end_side(run, i, true);
        break;
    case 6: {
        // Now and then the client's system acknowledges all it holds unread.
        std::uint8_t b = s.next();
        p.window = pick(WINDOWS, b);
        p.acknowledged = b & 0x40 ? p.window : 0;
        break;
    }
    default:
        c.abandoned = true;
        break;
    }
}

// Runs one action of the script.
void act(Script &s, Run &run) {
    std::uint8_t op = s.next() % 16;
    World &w = run.w;
    if (op == 0 || run.clients.empty()) {
        connect_clients(run, 1 + s.next() % 150u);
    } else if (op <= 7) {
        act_on(s, run, op);
    } else if (op == 8) {
        w.send_max = pick(SEND_MAXES, s.next());
    } else if (op == 9) {
        memnet::fail(pick(FAILING_CALLS, s.next()), {pick(ERRORS, s.next())});
    } else if (op == 10) {
        w.now += pick(CLOCK_STEPS, s.next());
    } else if (op == 11) {
        for (int n = s.next() % 8; n >= 0; n--)
            round(run, -1);
    } else if (op == 12) {
        for (std::size_t i = 0; i < run.clients.size(); i++)
            if (!run.clients[i].abandoned) w.peers[i].take();
    } else {
        round(run, op == 13 ? pick(WAITS, s.next()) : 0);
    }
}

// Every client that still reads ends its side and reads to the end; the others
// are left to the bounds. Then the clock passes every bound.
void finish(Run &run) {
    World &w = run.w;
    for (std::deque<int> &queue : w.failures)
        queue.clear();
    for (std::size_t i = 0; i < run.clients.size(); i++) {
        if (run.clients[i].abandoned) continue;
        end_side(run, i, false);
        w.peers[i].window = 1 << 20;
    }
    for (int n = 0; run.server.count > 0 || !w.pending.empty(); n++) {
        expect(n < END_ROUNDS, "a connection never ended", run);
        round(run, -1);
        for (std::size_t i = 0; i < run.clients.size(); i++)
            if (!run.clients[i].abandoned) w.peers[i].take();
    }
    round(run, static_cast<int>(IDLE_MS + SEND_MS));
    for (std::size_t i = 0; i < run.clients.size(); i++)
        expect(w.peers[i].closed, "a client never closed", run, i);
    expect(run.server.count == 0, "connections held after every client went", run);
    expect(w.open_fds() == 1, "descriptors held after every client went", run);
    expect(w.endless_waits == 0, "a wait without a limit with nothing ready", run);
    expect(w.empty_waits == 0, "a wait on no socket", run);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Run run;
    if (run.listener == NET_INVALID) std::abort();
    Script script{data, size, 0};
    while (script.more())
        act(script, run);
    finish(run);
    return 0;
}
