// The request loop's rules, each checked on the in-memory socket system with
// a clock that only the loop's own waits and sleeps move: every bound exactly,
// partial sends at every split, make-room's choice, the accept rest, and the
// failures each system call can report.
#include "expected.h"
#include "launcher.h"
#include "memory_net.h"
#include "resources.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using memnet::Peer;
using Names = std::vector<std::string>;

namespace {

#ifndef LOOP_BY_COPY
#define LOOP_BY_COPY 0
#endif
// Built twice: as on Linux, where the answers are placed in memory files and
// sent from there, and with no memory files, where every answer goes by copy.
constexpr bool BY_COPY = LOOP_BY_COPY != 0;
[[maybe_unused]] const bool MEMORY_FILES_SET = (memnet::memory_files_by_default = !BY_COPY, true);

const char GET_PAGE[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const char GET_CAPTURE[] = "GET /screenshot.png HTTP/1.1\r\n\r\n";
// Requests whose headers have not ended in the first receive: the server
// lingers after these answers, since the rest may still come.
const char ASK_PAGE[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
const char ASK_CAPTURE[] = "GET /screenshot.png HTTP/1.1\r\n";

const std::string PAGE_HEADER = header(PAGE_TYPE, INDEX_HTML_LEN);
const std::string PAGE_ANSWER =
    PAGE_HEADER + std::string(reinterpret_cast<const char *>(INDEX_HTML), INDEX_HTML_LEN);
const std::string CAPTURE_ANSWER =
    header(CAPTURE_TYPE, SCREENSHOT_PNG_LEN) +
    std::string(reinterpret_cast<const char *>(SCREENSHOT_PNG), SCREENSHOT_PNG_LEN);

// Compares an answer without printing megabytes: the sizes and where they part.
::testing::AssertionResult same(const std::string &got, const std::string &want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    return ::testing::AssertionFailure()
           << "got " << got.size() << " bytes, want " << want.size() << ", parting at byte " << at;
}

// A fresh system under a layer that has reported no refusal yet, as at the
// start of a run.
memnet::World &fresh_world() {
    net_forget_reports();
    return memnet::reset();
}

// The loop's table, empty, at the very end of readable memory: a read past
// its end, as a move of one entry too many makes, faults in every build, not
// only under the sanitizer.
Server &fresh_server() {
    static Server *table = [] {
        std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        std::size_t size = (sizeof(Server) + page - 1) / page * page;
        void *base =
            mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED || mprotect(static_cast<char *>(base) + size, page, PROT_NONE) != 0)
            std::abort();
        return new (static_cast<char *>(base) + size - sizeof(Server)) Server{};
    }();
    *table = Server{};
    return *table;
}

class Loop : public ::testing::Test {
  protected:
    memnet::World &w = fresh_world();
    Server &server = fresh_server();
    socket_t listener = start_listener(0);

    void TearDown() override {
        EXPECT_EQ(w.endless_waits, 0) << "the loop waited without a bound for nothing";
        EXPECT_EQ(w.empty_waits, 0) << "the loop waited on no socket";
    }

    // One round, waiting at most max_wait ms (-1: until the loop's own deadline).
    int round(int max_wait = -1) { return serve_step(server, listener, max_wait); }

    // Rounds until the clock has reached t, each one ending by t.
    void run_until(long long t) {
        for (int i = 0; i < 100000 && w.now < t; i++)
            round(static_cast<int>(t - w.now));
        ASSERT_GE(w.now, t);
    }

    // Rounds, the clients reading all they are sent after each, until the
    // server has ended its side to both or the rounds run out.
    void take_both_to_end(Peer &a, Peer &b, int rounds) {
        for (int i = 0; i < rounds && !(a.answered() && b.answered()); i++) {
            round();
            a.take();
            b.take();
        }
    }

    // A few rounds that wait for nothing: enough to accept, read and answer.
    void settle() {
        for (int i = 0; i < 4; i++)
            round(0);
    }

    // Rounds until the peer's connection is closed, at most n of them.
    void run_until_closed(const Peer &p, int n = 1000) {
        for (int i = 0; i < n && !p.closed; i++)
            round();
    }

    // Fills the table with silent clients that arrive now.
    void fill_table() {
        for (int i = 0; i < TABLE_MAX; i++)
            memnet::connect();
        for (int i = 0; i < TABLE_MAX && !w.pending.empty(); i++)
            round(0);
        ASSERT_EQ(server.count, TABLE_MAX);
        ASSERT_TRUE(w.pending.empty());
    }

    // A client that connects and sends the request; it waits in the backlog.
    Peer &client(const std::string &request, std::size_t window = 1 << 20) {
        Peer &p = memnet::connect(window);
        p.inbox = request;
        return p;
    }
};

// ---- answers ----

TEST_F(Loop, EachAnswerWholeAtEverySplitOfTheSends) {
    const std::size_t hlen = PAGE_HEADER.size();
    for (std::size_t send_max : {std::size_t{1}, std::size_t{7}, hlen - 1, hlen, hlen + 1,
                                 std::size_t{1000}, std::size_t{65536}}) {
        memnet::World &world = fresh_world();
        server = Server{};
        listener = start_listener(0);
        world.send_max = send_max;
        Peer &page = client(GET_PAGE, 3000);
        Peer &capture = client(GET_CAPTURE, 3000);
        take_both_to_end(page, capture, 2000000);
        EXPECT_TRUE(same(page.got, PAGE_ANSWER)) << "send_max " << send_max;
        EXPECT_TRUE(same(capture.got, CAPTURE_ANSWER)) << "send_max " << send_max;
        EXPECT_EQ(world.now, 0) << "a client that reads is never waited for";
    }
}

// Placed with the system, an answer goes in one call, header and body
// together; sent from memory, the header waits for the body with MSG_MORE.
TEST_F(Loop, HeadGetsTheHeaderAloneAndTheHeaderWaitsForTheBody) {
    for (bool placed : {true, false}) {
        if (BY_COPY && placed) continue;
        memnet::World &world = memnet::reset();
        server = Server{};
        listener = start_listener(0);
        if (!placed) memnet::fail_fast(memnet::fast_memfd_create, {ENOSYS, ENOSYS});
        Peer &head = client("HEAD / HTTP/1.1\r\n\r\n");
        Peer &get = client(GET_PAGE);
        round();
        EXPECT_TRUE(same(head.got, PAGE_HEADER)) << placed;
        EXPECT_TRUE(head.closed) << placed;
        EXPECT_TRUE(same(get.got, PAGE_ANSWER)) << placed;
        EXPECT_EQ(world.fast_calls[memnet::fast_sendfile], placed ? 2 : 0);
        if (placed) {
            EXPECT_EQ(get.sendfiles, 1) << "the whole page in one call";
            EXPECT_EQ(head.sendfiles, 1);
            EXPECT_TRUE(get.send_flags.empty());
            continue;
        }
        ASSERT_FALSE(get.send_flags.empty());
        EXPECT_NE(get.send_flags.front() & MSG_MORE, 0) << "the header should wait for the body";
        EXPECT_EQ(head.send_flags.front() & MSG_MORE, 0) << "nothing follows a header alone";
    }
}

// The client sends its next request while it reads: once its answer has
// waited, a whole request lingers too, and that is read away before the close.
TEST_F(Loop, ASendingAnswerWaitsForWritabilityAndGoesOnAtOnce) {
    Peer &p = client(GET_CAPTURE, 4096);
    round(); // accepted, read and answered as far as the window lets
    ASSERT_EQ(p.got.size(), 4096u);
    p.inbox = GET_PAGE;
    for (int i = 0; i < 10000 && !p.answered(); i++) {
        w.now += 50; // the client reads a window every 50 ms
        p.take();
        round();
    }
    p.take();
    EXPECT_TRUE(same(p.got, CAPTURE_ANSWER));
    EXPECT_EQ(p.send_calls == 0, !BY_COPY) << "every byte from the placed file, if there is one";
    EXPECT_TRUE(p.server_shut) << "an answer that waited lingers";
    p.client_shut = true;
    settle();
    EXPECT_TRUE(p.closed);
    EXPECT_EQ(p.inbox, "") << "closed with the next request unread";
    EXPECT_FALSE(p.reset);
}

TEST_F(Loop, ABurstComesInOverRoundsWhileAnAnswerOnItsWayGoesOn) {
    Peer &reader = client(GET_CAPTURE, 4096);
    round();
    ASSERT_EQ(reader.got.size(), 4096u);
    for (int i = 0; i < 3 * ACCEPT_BATCH; i++)
        memnet::connect();
    for (int batch = 1; batch <= 3; batch++) {
        std::size_t before = reader.got.size();
        reader.take();
        round();
        EXPECT_EQ(server.count, 1 + batch * ACCEPT_BATCH) << "round " << batch;
        EXPECT_EQ(w.pending.size(), static_cast<std::size_t>((3 - batch) * ACCEPT_BATCH));
        EXPECT_EQ(reader.got.size(), before + 4096) << "the answer went on in round " << batch;
    }
    EXPECT_EQ(w.now, 0) << "no round waited while newcomers were there";
}

// ---- the answers placed with the system ----

// Each answer is placed once, header and body, in a memory file that is
// sealed against every change and kept from started programs, gathered into
// huge pages once written, and every request of either kind is sent from it
// in one call. The files are written whole though each write takes a byte
// and one is interrupted; no mapping made for the gathering is left.
TEST_F(Loop, AnswersArePlacedOnceSealedAndEachSentInOneCall) {
    if (BY_COPY) GTEST_SKIP() << "about the answers placed in memory files";
    w.write_max = 1;
    memnet::fail_fast(memnet::fast_write, {0, EINTR});
    std::vector<Peer *> peers;
    for (int i = 0; i < 6; i++) {
        peers.push_back(&client(i % 2 ? GET_CAPTURE : GET_PAGE));
        settle();
    }
    ASSERT_EQ(w.files.size(), 2u);
    EXPECT_EQ(w.fast_calls[memnet::fast_memfd_create], 2);
    EXPECT_TRUE(same(w.files[0].bytes, PAGE_ANSWER));
    EXPECT_TRUE(same(w.files[1].bytes, CAPTURE_ANSWER));
    for (const memnet::File &f : w.files) {
        EXPECT_EQ(f.flags, static_cast<unsigned>(MFD_CLOEXEC | MFD_ALLOW_SEALING));
        EXPECT_EQ(f.seals, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        EXPECT_FALSE(f.closed);
        EXPECT_EQ(f.gathered_at, static_cast<long long>(f.bytes.size()));
    }
    EXPECT_TRUE(w.mappings.empty());
    for (std::size_t i = 0; i < peers.size(); i++) {
        EXPECT_TRUE(same(peers[i]->got, i % 2 ? CAPTURE_ANSWER : PAGE_ANSWER)) << i;
        EXPECT_EQ(peers[i]->sendfiles, 1) << i;
        EXPECT_TRUE(peers[i]->send_flags.empty()) << i << ": nothing sent by copy";
    }
}

// A file that the system will not gather into huge pages serves as it is:
// the reservation or the file's mapping refused, or the advice unknown
// (before Linux 6.1) or denied. Each fault meets the page's file, the first
// placed; the capture's is gathered, and no mapping is left either way.
TEST_F(Loop, AnAnswerThatCannotBeGatheredIntoHugePagesServesAsItIs) {
    if (BY_COPY) GTEST_SKIP() << "about the answers placed in memory files";
    const struct {
        memnet::FastCall call;
        int first, second; // 0 lets the call through
        const char *what;
    } CASES[] = {
        {memnet::fast_mmap, ENOMEM, 0, "no room to reserve"},
        {memnet::fast_mmap, 0, EACCES, "the file's mapping refused"},
        {memnet::fast_madvise, EINVAL, 0, "no such advice"},
        {memnet::fast_madvise, EPERM, 0, "collapse denied"},
    };
    for (const auto &row : CASES) {
        memnet::World &world = memnet::reset();
        server = Server{};
        listener = start_listener(0);
        memnet::fail_fast(row.call, {row.first, row.second});
        Peer &page = client(GET_PAGE);
        Peer &capture = client(GET_CAPTURE);
        settle();
        EXPECT_TRUE(same(page.got, PAGE_ANSWER)) << row.what;
        EXPECT_TRUE(same(capture.got, CAPTURE_ANSWER)) << row.what;
        EXPECT_EQ(page.sendfiles + capture.sendfiles, 2) << row.what;
        ASSERT_EQ(world.files.size(), 2u) << row.what;
        EXPECT_EQ(world.files[0].gathered_at, -1) << row.what;
        EXPECT_EQ(world.files[1].gathered_at, static_cast<long long>(world.files[1].bytes.size()))
            << row.what;
        EXPECT_TRUE(world.mappings.empty()) << row.what;
    }
}

// A file is gathered over the huge pages that its bytes reach and no more: a
// huge page past its end would hold nothing but take 2 MB.
TEST_F(Loop, AFileIsGatheredOverTheHugePagesItsBytesReachAndNoMore) {
    if (BY_COPY) GTEST_SKIP() << "about the answers placed in memory files";
    using memnet::HUGE_PAGE;
    const std::size_t CASES[][2] = {
        // length, huge pages
        {2, 1}, {HUGE_PAGE - 1, 1}, {HUGE_PAGE, 1}, {HUGE_PAGE + 1, 2}, {2 * HUGE_PAGE, 2},
    };
    const std::string body(2 * HUGE_PAGE, 'x');
    for (const auto &row : CASES) {
        memnet::World &world = memnet::reset();
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(body.data());
        int placed = net_place("h", 1, bytes, row[0] - 1);
        ASSERT_NE(placed, NET_UNPLACED) << row[0];
        const memnet::File &f = world.files.at(0);
        EXPECT_EQ(f.gathered_at, static_cast<long long>(row[0])) << row[0];
        EXPECT_EQ(f.gathered_len, row[1] * HUGE_PAGE) << row[0];
        EXPECT_TRUE(world.mappings.empty()) << row[0];
    }
}

// Where the system cannot place an answer, or will not send from it at the
// first call or in the middle of an answer, every answer still goes whole,
// from memory, from the byte where the send from the file stopped; once
// refused, the file is not tried again.
TEST_F(Loop, EachAnswerGoesWholeWhereTheSystemCannotSendFromAPlacedCopy) {
    if (BY_COPY) GTEST_SKIP() << "about the answers placed in memory files";
    enum Fault {
        no_memfd,
        no_write,
        no_seal,
        refused_at_once,
        refused_midway,
        not_there,
        gives_nothing
    };
    const struct {
        Fault fault;
        const char *what;
        bool page_placed;    // after the first round
        bool capture_placed; // the same
    } CASES[] = {
        {no_memfd, "no memory files (before Linux 3.17)", false, false},
        {no_write, "the page's file takes no write", false, true},
        {no_seal, "the capture's file takes no seal", true, false},
        {refused_at_once, "sendfile refused at the first call", false, false},
        {refused_midway, "sendfile refused after a first piece", false, false},
        {not_there, "no sendfile call (a filter on it)", false, false},
        {gives_nothing, "sendfile gives nothing from the file", false, false},
    };
    for (const auto &row : CASES) {
        memnet::World &world = memnet::reset();
        server = Server{};
        listener = start_listener(0);
        world.send_max = 1000;
        switch (row.fault) {
        case no_memfd:
            memnet::fail_fast(memnet::fast_memfd_create, {ENOSYS, ENOSYS});
            break;
        case no_write:
            memnet::fail_fast(memnet::fast_write, {ENOSPC});
            break;
        case no_seal:
            memnet::fail_fast(memnet::fast_seal, {0, EINVAL});
            break;
        case refused_at_once:
            memnet::fail_fast(memnet::fast_sendfile, {EINVAL});
            break;
        case refused_midway:
            memnet::fail_fast(memnet::fast_sendfile, {0, 0, EINVAL});
            break;
        case not_there:
            memnet::fail_fast(memnet::fast_sendfile, {ENOSYS});
            break;
        case gives_nothing:
            world.files_give_nothing = true;
            break;
        }
        Peer &page = client(GET_PAGE, 3000);
        Peer &capture = client(GET_CAPTURE, 3000);
        take_both_to_end(page, capture, 200000);
        EXPECT_TRUE(same(page.got, PAGE_ANSWER)) << row.what;
        EXPECT_TRUE(same(capture.got, CAPTURE_ANSWER)) << row.what;
        EXPECT_FALSE(page.reset || capture.reset) << row.what;
        EXPECT_EQ(world.now, 0) << row.what;
        EXPECT_EQ(page.sendfiles > 0, row.page_placed || row.fault == refused_midway) << row.what;
        EXPECT_EQ(capture.sendfiles > 0, row.capture_placed) << row.what;
        EXPECT_EQ(server.placed[0] != NET_UNPLACED, row.page_placed) << row.what;
        EXPECT_EQ(server.placed[1] != NET_UNPLACED, row.capture_placed) << row.what;
        for (const memnet::File &f : world.files) {
            bool whole = f.seals != 0;
            EXPECT_EQ(f.closed, !whole) << row.what << ": a file that cannot serve is closed";
        }
        world.send_max = static_cast<std::size_t>(-1);
        int tries = world.fast_calls[memnet::fast_sendfile];
        Peer &later = client(GET_PAGE);
        settle();
        EXPECT_TRUE(same(later.got, PAGE_ANSWER)) << row.what;
        EXPECT_EQ(world.fast_calls[memnet::fast_sendfile], tries + (row.page_placed ? 1 : 0))
            << row.what << ": a refused file is not tried again";
    }
}

// A send from the placed copy fails as a send does: tried again when
// interrupted, waited for when the socket takes nothing, and the answer
// reset when the connection failed.
TEST_F(Loop, ASendFromThePlacedCopyFailsAsASendDoes) {
    if (BY_COPY) GTEST_SKIP() << "about the answers placed in memory files";
    const struct {
        int error;
        bool whole;
        long long waited;
    } CASES[] = {
        {EINTR, true, 0},       {EAGAIN, true, 0},  {EPIPE, false, 0},
        {ECONNRESET, false, 0}, {ENOMEM, false, 0},
    };
    for (const auto &row : CASES) {
        memnet::World &world = memnet::reset();
        server = Server{};
        listener = start_listener(0);
        memnet::fail_fast(memnet::fast_sendfile, {row.error});
        Peer &p = client(GET_CAPTURE);
        for (int i = 0; i < 100 && !p.answered(); i++)
            round(0);
        EXPECT_EQ(same(p.got, CAPTURE_ANSWER), row.whole) << row.error;
        EXPECT_EQ(p.reset, !row.whole) << row.error;
        EXPECT_EQ(p.got.empty(), !row.whole) << row.error;
        EXPECT_EQ(world.now, row.waited) << row.error;
        EXPECT_NE(server.placed[1], NET_UNPLACED) << row.error << ": the file still serves";
    }
}

// ---- the fewest calls a connection needs ----

// A request that is there when its connection is accepted is read and
// answered in that round, without a wait; one that comes later is read when
// the wait says so.
TEST_F(Loop, ARequestThatIsThereIsReadInTheRoundThatAcceptsIt) {
    Peer &ready = client(GET_PAGE);
    Peer &late = memnet::connect();
    int polls = w.calls[memnet::call_poll];
    round(0);
    EXPECT_EQ(w.calls[memnet::call_poll] - polls, 1) << "the listener's wait alone";
    EXPECT_TRUE(same(ready.got, PAGE_ANSWER));
    EXPECT_TRUE(late.got.empty());
    EXPECT_FALSE(late.closed);
    late.inbox = GET_CAPTURE;
    settle();
    EXPECT_TRUE(same(late.got, CAPTURE_ANSWER));
}

// Where the system copies the listener's options to each accepted socket,
// the first socket is asked and no socket is set: the listener's value is
// changed after the first, and the next one shows the change. A flag reads
// back as 1 on Linux and as its bit on macOS, both on. Where the system does
// not copy them, or cannot be asked, each socket gets them set. A connection
// that failed at its accept tells nothing either way.
TEST_F(Loop, EachConnectionTakesItsOptionsFromTheListenerWhereTheSystemCopiesThem) {
    enum Case { copies, copies_reading_bits, does_not, cannot_ask };
    for (Case what : {copies, copies_reading_bits, does_not, cannot_ask}) {
        memnet::World &world = memnet::reset();
        listener = start_listener(0);
        server = Server{};
        EXPECT_EQ(world.listen_no_delay, 1) << what;
        EXPECT_EQ(world.listen_cork, 1) << what;
        EXPECT_EQ(world.listen_user_timeout, SEND_MS) << what;
        world.inherits_options = what != does_not;
        if (what == copies_reading_bits) world.flag_on_reads = 4;
        if (what == cannot_ask) memnet::fail_fast(memnet::fast_getsockopt, {EBADF, EBADF, EBADF});
        Peer &first = client(GET_PAGE);
        memnet::fail(memnet::call_accept, {ECONNABORTED});
        round(0);
        settle();
        world.listen_user_timeout = 1234;
        Peer &second = client(GET_PAGE);
        settle();
        bool inherited = what == copies || what == copies_reading_bits;
        EXPECT_EQ(world.fast_calls[memnet::fast_getsockopt], 3) << what << ": asked once each";
        for (Peer *p : {&first, &second}) {
            EXPECT_EQ(p->no_delay, 1) << what;
            EXPECT_EQ(p->cork, 1) << what;
            const Names each = {"TCP_NODELAY", "TCP_CORK", "TCP_USER_TIMEOUT"};
            EXPECT_EQ(p->options, inherited ? Names{} : each) << what;
            EXPECT_TRUE(same(p->got, PAGE_ANSWER)) << what;
        }
        EXPECT_EQ(first.user_timeout, SEND_MS) << what;
        EXPECT_EQ(second.user_timeout, inherited ? 1234 : SEND_MS) << what;
    }
}

// ---- bounds ----

TEST_F(Loop, ASilentClientIsClosedAtTheIdleBoundAndNotBefore) {
    Peer &silent = memnet::connect();
    Peer &late = memnet::connect();
    round(0);
    run_until(IDLE_MS - 1);
    late.inbox = GET_PAGE;
    round(0);
    EXPECT_FALSE(silent.closed);
    EXPECT_TRUE(same(late.got, PAGE_ANSWER)) << "a request just inside the bound is answered";
    run_until_closed(silent);
    EXPECT_TRUE(silent.closed);
    EXPECT_EQ(silent.closed_at, IDLE_MS);
    EXPECT_FALSE(silent.reset);
    EXPECT_TRUE(silent.got.empty());
}

TEST_F(Loop, ASendIsResetAtItsBoundFromTheRequestHoweverTheClientProgresses) {
    round(0);
    w.now = 400;
    Peer &p = client(GET_CAPTURE, 2048);
    settle(); // accepted and read at 400
    while (!p.closed && w.now < 30000) {
        w.now += 100;
        p.take(1024); // slow but steady
        round(0);
    }
    EXPECT_TRUE(p.closed);
    EXPECT_TRUE(p.reset) << "a cut answer must not look complete";
    EXPECT_EQ(p.closed_at, 400 + SEND_MS);
    EXPECT_LT(p.got.size(), CAPTURE_ANSWER.size());
}

// Each bound counts from the start of its own phase: the idle bound from the
// connection, the send bound from the request, the lingering bound from the
// answer's end. A browser's pre-connection that asks 9 s after connecting
// still has the whole send bound for its answer. Each row: when the client
// connects and asks (-1: never), what, how often it reads its window (0:
// never), and when the server must close, with a reset or not, the answer
// whole or not.
TEST_F(Loop, EachBoundCountsFromTheStartOfItsOwnPhase) {
    const long long late = 300 + 9000;
    const struct {
        const char *what;
        long long asks_at;
        const char *request;
        long long reads_every;
        long long closed_at;
        bool reset;
        bool whole;
    } ROWS[] = {
        {"silent", -1, "", 0, 300 + IDLE_MS, false, false},
        {"asks at once, never reads", 300, GET_CAPTURE, 0, 300 + SEND_MS, true, false},
        {"asks late, never reads", late, ASK_CAPTURE, 0, late + SEND_MS, true, false},
        // Its window every second: the last of the capture goes 5 s on.
        {"asks late, reads for 5 s", late, ASK_CAPTURE, 1000, late + 5000 + LINGER_MS, false, true},
        {"asks at once, reads for 5 s", 300, ASK_CAPTURE, 1000, 300 + 5000 + LINGER_MS, false,
         true},
        // A whole request lingers too once its answer has waited.
        {"asks late and whole, reads for 5 s", late, GET_CAPTURE, 1000, late + 5000 + LINGER_MS,
         false, true},
    };
    const std::size_t window = 65536;
    ASSERT_GT(CAPTURE_ANSWER.size(), 5 * window);
    ASSERT_LE(CAPTURE_ANSWER.size(), 6 * window);
    for (const auto &row : ROWS) {
        fresh_world();
        server = Server{};
        listener = start_listener(0);
        w.now = 300;
        Peer &p = memnet::connect(window);
        if (row.asks_at == w.now) p.inbox = row.request;
        round(0);
        for (long long t = w.now + 100; !p.closed && t < 60000; t += 100) {
            run_until(t);
            if (t == row.asks_at) p.inbox = row.request;
            if (row.reads_every > 0 && t > row.asks_at && (t - row.asks_at) % row.reads_every == 0)
                p.take();
            round(0);
        }
        run_until_closed(p);
        EXPECT_EQ(p.closed_at, row.closed_at) << row.what;
        EXPECT_EQ(p.reset, row.reset) << row.what;
        p.take();
        EXPECT_EQ(same(p.got, CAPTURE_ANSWER), row.whole) << row.what;
    }
}

TEST_F(Loop, LingeringCountsFromTheEndOfTheAnswer) {
    Peer &p = client(ASK_CAPTURE, 65536);
    round();
    while (!p.server_shut && w.now < SEND_MS) {
        w.now += 500;
        p.take(65536);
        round(0);
    }
    ASSERT_TRUE(p.server_shut);
    long long answered = p.shut_at;
    ASSERT_GT(answered, LINGER_MS) << "the answer must take longer than the lingering bound";
    run_until_closed(p);
    EXPECT_EQ(p.closed_at, answered + LINGER_MS);
    EXPECT_FALSE(p.reset);
    p.take();
    EXPECT_TRUE(same(p.got, CAPTURE_ANSWER));
}

TEST_F(Loop, LingeringEndsAtTheClientsEndOrAfterTheByteBound) {
    Peer &half = client(GET_CAPTURE);
    half.client_shut = true; // a client that half-closes after its request
    Peer &talker = client(GET_PAGE);
    settle();
    EXPECT_TRUE(half.closed);
    EXPECT_FALSE(half.reset) << "the normal end must not reset";
    EXPECT_TRUE(same(half.got, CAPTURE_ANSWER));
    EXPECT_EQ(half.closed_at, 0);
    for (int i = 0; i < 100 && !talker.closed; i++) {
        talker.inbox.append(100000, 'x');
        round();
    }
    EXPECT_TRUE(talker.closed);
    EXPECT_EQ(w.now, 0) << "the byte bound, not the time bound, ended it";
    EXPECT_FALSE(talker.reset);
    EXPECT_TRUE(same(talker.got, PAGE_ANSWER));
}

// After its answer a connection is closed at once only when its request came
// whole in the first receive: a GET or HEAD whose headers end there, shorter
// than the buffer. Any other lingers, and what the client sends after the
// answer (the rest of the request, a body, the next request) is read away,
// so that no close leaves bytes unread, which would reset the connection.
TEST_F(Loop, OnlyAWholeRequestIsClosedAtOnceAndTheRestIsReadAway) {
    std::string full(REQUEST_MAX - 4, 'x');
    full.replace(0, 6, "GET /?");
    full += "\r\n\r\n";
    const struct {
        const char *what;
        std::string first;
        const char *rest;
        bool at_once;
    } ROWS[] = {
        {"GET", GET_PAGE, "", true},
        {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", "", true},
        {"two requests in one receive", std::string(GET_PAGE) + GET_PAGE, "", true},
        {"headers not ended", ASK_PAGE, "\r\n", false},
        {"headers end one byte short", "GET / HTTP/1.1\r\n\r", "\n", false},
        {"a stray byte after a line break", "GET / HTTP/1.1\r\n\rX", "\r\n\r\n", false},
        {"method in pieces", "GE", "T / HTTP/1.1\r\n\r\n", false},
        {"a body may follow", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "hello", false},
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", "", false},
        {"a method that starts alike", "GETS / HTTP/1.1\r\n\r\n", "", false},
        {"bare line feeds", "GET / HTTP/1.1\n\n", "", false},
        {"buffer filled", full, GET_PAGE, false},
    };
    ASSERT_EQ(full.size(), REQUEST_MAX);
    for (const auto &row : ROWS) {
        Peer &p = client(row.first);
        round(0);
        EXPECT_EQ(p.closed, row.at_once) << row.what;
        EXPECT_NE(p.server_shut, row.at_once) << row.what << ": lingers after a shut";
        p.inbox += row.rest;
        p.client_shut = true;
        settle();
        EXPECT_TRUE(p.closed) << row.what;
        EXPECT_EQ(p.inbox, "") << row.what << ": closed with bytes unread";
        EXPECT_FALSE(p.reset) << row.what;
        EXPECT_TRUE(same(p.got, row.first.rfind("HEAD", 0) == 0 ? PAGE_HEADER : PAGE_ANSWER))
            << row.what;
        EXPECT_EQ(w.now, 0) << row.what;
    }
}

TEST_F(Loop, ASteppedWallClockMovesNoBound) {
    Peer &p = memnet::connect();
    round(0);
    w.wall_shift = -3600 * 1000; // the system time is set back an hour
    run_until(IDLE_MS - 1);
    EXPECT_FALSE(p.closed);
    w.wall_shift = 3600 * 1000;
    round(0);
    EXPECT_FALSE(p.closed);
    run_until_closed(p);
    EXPECT_EQ(p.closed_at, IDLE_MS);
}

// ---- a full table ----

class FullTable : public Loop {
  protected:
    void SetUp() override { fill_table(); }
};

TEST_F(FullTable, NewcomersWaitWithoutSpinningUntilRoomCanBeMade) {
    Peer &newcomer = client(ASK_PAGE);
    int accepts = w.calls[memnet::call_accept];
    int polls = w.calls[memnet::call_poll];
    round();
    EXPECT_EQ(w.now, MAKE_ROOM_MS) << "one wait until the oldest may make room";
    EXPECT_LE(w.calls[memnet::call_poll] - polls, 2);
    EXPECT_FALSE(newcomer.accepted()) << "never one too young";
    EXPECT_EQ(w.calls[memnet::call_accept], accepts);
    round(0);
    EXPECT_EQ(server.count, TABLE_MAX);
    EXPECT_TRUE(w.peers[0].closed) << "the oldest makes room";
    EXPECT_FALSE(w.peers[0].reset);
    EXPECT_FALSE(w.peers[1].closed);
    round(0);
    EXPECT_TRUE(same(newcomer.got, PAGE_ANSWER));
}

TEST_F(FullTable, RoomComesFromSilentAndLingeringOnesBeforeAnswersOnTheirWay) {
    // The oldest asks for the capture and never reads, behind its pace once
    // the grace is over; then the next has asked but its request waits to be
    // read, and the third lingers with bytes unread.
    w.peers[0].window = 1000;
    w.peers[0].inbox = GET_CAPTURE;
    round(0);
    const long long behind = PACE_GRACE_MS + 1;
    w.now = behind;
    w.peers[2].inbox = ASK_PAGE;
    round(0);
    w.peers[2].inbox.assign(100000, 'x'); // more than one read of a round takes
    w.peers[1].inbox = ASK_PAGE;
    w.now = behind + LINGER_MS - 1;
    Peer &first = client(ASK_PAGE);
    settle();
    EXPECT_FALSE(w.peers[0].closed) << "an answer on its way goes after the others";
    EXPECT_FALSE(w.peers[1].closed) << "a request that has come is answered, not cut";
    EXPECT_TRUE(w.peers[2].closed) << "the lingering one goes first";
    EXPECT_TRUE(w.peers[2].inbox.empty()) << "read away before the close";
    EXPECT_FALSE(w.peers[2].reset);
    EXPECT_TRUE(same(first.got, PAGE_ANSWER));
    EXPECT_TRUE(same(w.peers[1].got, PAGE_ANSWER));
    // Every other place is young, lingering or answered now: the next
    // newcomer cuts the silent ones in arrival order.
    w.now = behind + LINGER_MS;
    Peer &second = client(ASK_PAGE);
    settle();
    EXPECT_FALSE(w.peers[0].closed) << "silent ones go before answers on their way";
    EXPECT_TRUE(w.peers[3].closed);
    EXPECT_FALSE(w.peers[4].closed);
    EXPECT_TRUE(same(second.got, PAGE_ANSWER));
}

// The first millisecond at which an answer of which the client has taken
// taken bytes since its request came at start falls behind the pace of the
// send bound, as that pace stood the grace before.
long long behind_pace_at(long long start, std::size_t taken, std::size_t whole) {
    return start + PACE_GRACE_MS +
           static_cast<long long>(taken) * SEND_MS / static_cast<long long>(whole) + 1;
}

TEST_F(FullTable, AnAnswerBehindItsPaceIsResetToMakeRoom) {
    for (Peer &p : w.peers) {
        p.window = 65536;
        p.acknowledged = p.window; // the client's system took all it was sent
        p.inbox = GET_CAPTURE;
    }
    w.peers[1].window = w.peers[1].acknowledged = CAPTURE_ANSWER.size() - 1; // far ahead
    round(0);
    long long behind = behind_pace_at(0, 65536, CAPTURE_ANSWER.size());
    ASSERT_GT(behind, MAKE_ROOM_MS);
    w.now = 100;
    Peer &newcomer = client(ASK_PAGE);
    round();
    EXPECT_EQ(w.now, behind) << "woken when the oldest answer falls behind its pace";
    EXPECT_FALSE(w.peers[0].closed) << "not a millisecond early";
    round(0);
    EXPECT_TRUE(w.peers[0].closed);
    EXPECT_TRUE(w.peers[0].reset);
    round(0);
    EXPECT_TRUE(same(newcomer.got, PAGE_ANSWER));
    // The next behind its pace goes next, not the one that is ahead of it.
    Peer &next = client(ASK_PAGE);
    settle();
    EXPECT_FALSE(w.peers[1].closed) << "ahead of its pace";
    EXPECT_TRUE(w.peers[2].closed);
    EXPECT_TRUE(same(next.got, PAGE_ANSWER));
}

// What the pace is judged by, and from when: the bytes the client has taken
// (read, or acknowledged by its system), not those that our system holds for
// it; where the system does not tell, the bytes sent; counted from the
// request, not the connection; and against the pace as it stood the grace
// before. In each row the oldest place asks for the capture and every other
// one is far ahead of its pace; a newcomer then waits for the oldest to fall
// behind, to the millisecond.
TEST_F(Loop, AnAnswerFallsBehindItsPaceByWhatItsClientTook) {
    const std::size_t whole = CAPTURE_ANSWER.size();
    const std::size_t pace_ms = 8000; // a millisecond of the pace ...
    const std::size_t short_of_ms =
        (pace_ms * whole + SEND_MS - 1) / SEND_MS - 1; // ... less a byte
    const struct {
        const char *what;
        long long asks_at;        // after its connection at 0
        std::size_t window;       // what our system may send it unread
        std::size_t read;         // what the client read at once
        std::size_t acknowledged; // unread, but acknowledged by its system
        bool system_tells;
        std::size_t taken; // what the pace is judged by
    } ROWS[] = {
        {"a client that never reads", 0, 300000, 0, 2048, true, 2048},
        {"one that read a little", 0, 300000, 40000, 2048, true, 42048},
        {"one that asked late", 9000, 300000, 0, 2048, true, 2048},
        {"all but a byte queued, nothing taken", 0, whole - 1, 0, 0, true, 0},
        // A byte short of the next millisecond: the bytes sent, to the byte.
        {"a system that does not tell", 0, short_of_ms, 0, 2048, false, short_of_ms},
    };
    for (const auto &row : ROWS) {
        fresh_world();
        server = Server{};
        listener = start_listener(0);
        w.tells_unacknowledged = row.system_tells;
        Peer &oldest = memnet::connect(row.window);
        oldest.acknowledged = row.acknowledged;
        round(0);
        w.now = row.asks_at;
        for (int i = 1; i < TABLE_MAX; i++) {
            Peer &ahead = client(GET_CAPTURE, whole - 1);
            ahead.acknowledged = whole - 1;
        }
        for (int i = 0; i < TABLE_MAX && !w.pending.empty(); i++)
            round(0);
        ASSERT_EQ(server.count, TABLE_MAX) << row.what;
        // Silent until it asks, as the others come.
        oldest.inbox = GET_CAPTURE;
        round(0);
        ASSERT_EQ(oldest.got.size(), row.window) << row.what;
        oldest.take(row.read);
        round(0); // what it read is sent again
        long long behind = behind_pace_at(row.asks_at, row.taken, whole);
        Peer &newcomer = client(GET_PAGE);
        round();
        EXPECT_EQ(w.now, behind) << row.what << ": woken when it falls behind";
        EXPECT_FALSE(oldest.closed) << row.what << ": not a millisecond early";
        round(0);
        EXPECT_TRUE(oldest.closed && oldest.reset) << row.what;
        settle();
        EXPECT_TRUE(same(newcomer.got, PAGE_ANSWER)) << row.what;
        EXPECT_EQ(w.peers[1].closed, false) << row.what << ": an answer ahead of its pace";
    }
}

TEST_F(FullTable, AnAnswerThatKeepsItsPaceIsNeverCutForRoom) {
    for (Peer &p : w.peers) {
        p.window = 1000;
        p.inbox = GET_CAPTURE;
    }
    Peer &reader = w.peers[0];
    reader.window = 65536;
    round(0);
    // The reader takes its window every 200 ms, above the pace that ends the
    // capture within the send bound; once the others have fallen behind,
    // past the grace, a newcomer comes every 100 ms.
    for (int i = 0; i < 200 && !reader.answered(); i++) {
        w.now += 100;
        if (i % 2) reader.take();
        if (w.now <= PACE_GRACE_MS) continue;
        Peer &newcomer = client(GET_PAGE);
        settle();
        ASSERT_TRUE(same(newcomer.got, PAGE_ANSWER)) << "newcomer " << i;
    }
    EXPECT_FALSE(reader.reset);
    EXPECT_TRUE(reader.server_shut);
    reader.take();
    EXPECT_TRUE(same(reader.got, CAPTURE_ANSWER));
    EXPECT_TRUE(w.peers[1].reset) << "the stalled ones made room";
}

// ---- running out of descriptors ----

TEST_F(Loop, OutOfDescriptorsAcceptingRestsUntilACloseEndsTheRest) {
    Peer &silent = memnet::connect();
    round(0);
    Peer &newcomer = client(GET_PAGE);
    memnet::fail(memnet::call_accept, {EMFILE});
    round(0);
    int accepts = w.calls[memnet::call_accept];
    round(50);
    EXPECT_EQ(w.calls[memnet::call_accept], accepts) << "no accept while resting";
    EXPECT_FALSE(newcomer.accepted());
    run_until(ACCEPT_REST_MS);
    settle();
    EXPECT_TRUE(same(newcomer.got, PAGE_ANSWER)) << "accepting goes on after the rest";
    // A close ends the rest at once.
    memnet::fail(memnet::call_accept, {EMFILE});
    Peer &third = client(GET_PAGE);
    round(0);
    EXPECT_FALSE(third.accepted());
    silent.inbox = GET_PAGE;
    silent.client_shut = true;
    long long before = w.now;
    settle();
    EXPECT_TRUE(same(third.got, PAGE_ANSWER));
    EXPECT_EQ(w.now, before);
}

TEST_F(Loop, OutOfDescriptorsWithAnEmptyTableSleepsInsteadOfWaitingOnNothing) {
    Peer &p = client(GET_PAGE);
    memnet::fail(memnet::call_accept, {EMFILE, EMFILE, EMFILE});
    for (int i = 0; i < 20 && p.got.empty(); i++)
        round();
    EXPECT_TRUE(same(p.got, PAGE_ANSWER));
    EXPECT_EQ(w.slept_ms, 3 * ACCEPT_REST_MS);
    EXPECT_EQ(w.now, 3 * ACCEPT_REST_MS);
}

TEST_F(FullTable, OutOfDescriptorsTheOldestMakesRoomOnceOldEnough) {
    run_until(MAKE_ROOM_MS);
    for (int i = 0; i < TABLE_MAX - 1; i++)
        w.peers[static_cast<std::size_t>(i)].client_shut = true;
    round(0); // all but the youngest end
    Peer &newcomer = client(GET_PAGE);
    memnet::fail(memnet::call_accept, {EMFILE});
    w.now = 2 * MAKE_ROOM_MS;
    settle();
    EXPECT_TRUE(w.peers[TABLE_MAX - 1].closed) << "the one left made room";
    EXPECT_TRUE(same(newcomer.got, PAGE_ANSWER));
}

// What a failed accept leads to: the next accept in the next round, at once;
// an old connection closed to make room and the newcomer taken at once; or a
// rest, with nobody closed, until accepting is tried again.
enum class AfterAccept { next, room, rest };

TEST_F(Loop, AFailedAcceptRestsUnlessOneConnectionFailedOrRoomFreesADescriptor) {
    const struct {
        int error;
        AfterAccept after;
    } CASES[] = {
        {ECONNABORTED, AfterAccept::next}, {ECONNRESET, AfterAccept::next},
        {EPROTO, AfterAccept::next},       {EPERM, AfterAccept::next},
        {ETIMEDOUT, AfterAccept::next},    {ENETDOWN, AfterAccept::next},
        {ENETUNREACH, AfterAccept::next},  {EHOSTDOWN, AfterAccept::next},
        {EHOSTUNREACH, AfterAccept::next}, {ENOPROTOOPT, AfterAccept::next},
        {EOPNOTSUPP, AfterAccept::next},   {ENONET, AfterAccept::next},
        {EMFILE, AfterAccept::room},       {ENFILE, AfterAccept::room},
        {ENOBUFS, AfterAccept::room},      {ENOMEM, AfterAccept::room},
        {EINVAL, AfterAccept::rest},       {EBADF, AfterAccept::rest},
        {ENOTSOCK, AfterAccept::rest},     {EFAULT, AfterAccept::rest},
        {ENOSR, AfterAccept::rest},
    };
    for (const auto &row : CASES) {
        const std::string label = std::string("errno ") + std::to_string(row.error);
        fresh_world();
        server = Server{};
        listener = start_listener(0);
        Peer &silent = memnet::connect();
        round(0);
        w.now += MAKE_ROOM_MS; // old enough to make room
        Peer &newcomer = client(GET_PAGE);
        memnet::fail(memnet::call_accept, {row.error});
        round(0);
        EXPECT_EQ(newcomer.accepted(), row.after == AfterAccept::room) << label;
        EXPECT_EQ(silent.closed, row.after == AfterAccept::room) << label;
        int accepts = w.calls[memnet::call_accept];
        long long failed_at = w.now;
        round(0);
        if (row.after != AfterAccept::room) { // else the newcomer was taken already
            EXPECT_EQ(w.calls[memnet::call_accept] == accepts, row.after == AfterAccept::rest)
                << label;
        }
        EXPECT_EQ(!newcomer.accepted(), row.after == AfterAccept::rest) << label;
        run_until(failed_at + ACCEPT_REST_MS);
        settle();
        EXPECT_TRUE(same(newcomer.got, PAGE_ANSWER)) << label;
        EXPECT_EQ(silent.closed, row.after == AfterAccept::room) << label << ": nobody else cut";
    }
}

// ---- failures of the system calls ----

TEST_F(Loop, InterruptedCallsAreRetriedWithinTheRound) {
    Peer &p = client(GET_PAGE, 1000);
    memnet::fail(memnet::call_poll, {EINTR});
    memnet::fail(memnet::call_accept, {EINTR});
    round(0);
    EXPECT_TRUE(p.accepted()) << "accepted in the round";
    memnet::fail(memnet::call_recv, {EINTR});
    memnet::fail(memnet::call_send, {EINTR, EINTR});
    round(0);
    EXPECT_EQ(p.got.size(), 1000u) << "read and answered in the round";
    for (int i = 0; i < 200 && !p.answered(); i++) {
        p.take();
        round();
    }
    EXPECT_TRUE(same(p.got, PAGE_ANSWER));
    EXPECT_EQ(w.now, 0) << "no interrupted call cost a back-off";
}

TEST_F(Loop, NothingToReadYetKeepsTheConnection) {
    Peer &p = client(ASK_PAGE);
    round(0);
    memnet::fail(memnet::call_recv, {EAGAIN});
    round(0);
    EXPECT_FALSE(p.closed);
    settle();
    EXPECT_TRUE(same(p.got, PAGE_ANSWER));
}

TEST_F(Loop, ALingeringClientWithNothingToSayIsNotReadForEver) {
    fill_table();
    w.peers[0].inbox = ASK_PAGE;
    round(0);
    ASSERT_TRUE(w.peers[0].server_shut);
    w.now = MAKE_ROOM_MS;
    Peer &newcomer = client(GET_PAGE);
    settle();
    EXPECT_TRUE(w.peers[0].closed);
    EXPECT_TRUE(same(newcomer.got, PAGE_ANSWER));
}

// A send that fails after others of the same answer, in the header or in the
// body, cuts the answer with a reset: the client has what the calls before
// it carried, with no byte sent twice. Each row: which send call of the
// answer fails, ten bytes a call.
TEST_F(Loop, ASendThatFailsMidwayCutsTheAnswerWithNothingSentTwice) {
    for (int failing : {1, 2, 9, 10, 12}) {
        fresh_world();
        server = Server{};
        listener = start_listener(0);
        w.send_max = 10;
        for (int i = 1; i < failing; i++) {
            memnet::fail(memnet::call_send, {0});
            memnet::fail_fast(memnet::fast_sendfile, {0});
        }
        memnet::fail(memnet::call_send, {EPIPE});
        memnet::fail_fast(memnet::fast_sendfile, {EPIPE});
        Peer &p = client(GET_CAPTURE);
        settle();
        settle();
        EXPECT_TRUE(p.closed) << failing;
        EXPECT_TRUE(p.reset) << failing;
        EXPECT_LT(p.got.size(), CAPTURE_ANSWER.size()) << failing;
        EXPECT_EQ(p.got, CAPTURE_ANSWER.substr(0, p.got.size())) << failing;
        // What the calls before the failing one carried: ten bytes each, but
        // by copy the header goes apart, its last call with what is left.
        const std::size_t hlen = CAPTURE_ANSWER.size() - SCREENSHOT_PNG_LEN;
        std::size_t carried = 0;
        for (int call = 1; call < failing; call++) {
            std::size_t end = BY_COPY && carried < hlen ? hlen : CAPTURE_ANSWER.size();
            carried += std::min<std::size_t>(10, end - carried);
        }
        EXPECT_EQ(p.got.size(), carried) << failing;
    }
}

TEST_F(Loop, AResetClientIsClosedAndOthersGoOn) {
    Peer &gone = client(GET_PAGE);
    gone.client_reset = true;
    Peer &cut = client(GET_CAPTURE, 1000);
    Peer &fine = client(GET_PAGE);
    settle();
    EXPECT_TRUE(gone.closed);
    EXPECT_TRUE(gone.got.empty());
    cut.client_reset = true;
    settle();
    EXPECT_TRUE(cut.closed);
    EXPECT_TRUE(cut.reset);
    EXPECT_TRUE(same(fine.got, PAGE_ANSWER));
}

TEST_F(Loop, AFailingWaitBacksOffAndTheBoundsStillHold) {
    Peer &p = memnet::connect();
    round(0);
    for (int i = 0; i < 2000; i++)
        memnet::fail(memnet::call_poll, {ENOMEM});
    int sleeps = w.sleeps;
    for (int i = 0; i < 2000 && !p.closed; i++)
        round();
    EXPECT_TRUE(p.closed);
    EXPECT_GE(p.closed_at, IDLE_MS);
    EXPECT_LE(p.closed_at, IDLE_MS + WAIT_RETRY_MS);
    EXPECT_EQ(w.sleeps - sleeps, IDLE_MS / WAIT_RETRY_MS);
}

// ---- the listener and each connection's options ----

TEST_F(Loop, ListensWithTheLargestBacklogAndBoundsUnacknowledgedData) {
    EXPECT_EQ(w.backlog, SOMAXCONN);
    Peer &p = client(ASK_PAGE);
    round(0);
    EXPECT_EQ(p.user_timeout, SEND_MS);
    EXPECT_EQ(w.open_fds(), 2) << "the listener and the lingering connection";
}

// How the layer sets up the listener and each connection: every flag and
// option it promises, as the system received them.
TEST_F(Loop, TheListenerAndEachConnectionGetEveryFlagAndOption) {
    // Sent from memory, so that the sends' own flags are seen too.
    memnet::fail_fast(memnet::fast_memfd_create, {ENOSYS, ENOSYS});
    Peer &p = client(GET_PAGE);
    settle();
    ASSERT_TRUE(same(p.got, PAGE_ANSWER));
    struct {
        const char *what;
        long long got;
        long long want;
    } facts[] = {
        {"listener's domain", w.listen_domain, AF_INET},
        {"listener's type", w.listen_type, SOCK_STREAM | SOCK_CLOEXEC},
        {"listener's protocol", w.listen_protocol, 0},
        {"bound family", w.bound_family, AF_INET},
        {"bound address", w.bound_addr, INADDR_LOOPBACK},
        {"address reuse", w.reuse_addr, 1},
        {"listener's status flags", w.listen_status_flags, O_NONBLOCK},
        {"backlog", w.backlog, SOMAXCONN},
        {"bound port as reported", net_bound_port(listener), w.bound_port},
        {"accept flags", p.accept_flags, SOCK_NONBLOCK | SOCK_CLOEXEC},
        {"no delay", p.no_delay, 1},
        {"corked", p.cork, 1},
        {"user timeout", p.user_timeout, SEND_MS},
        {"receive flags", p.recv_flags, 0},
    };
    for (const auto &f : facts)
        EXPECT_EQ(f.got, f.want) << f.what;
    // Every option set, by name: a new one fails here, named. The accepted
    // sockets take theirs from the listener, as Linux's do.
    EXPECT_EQ(w.listen_options,
              (Names{"SO_REUSEADDR", "TCP_NODELAY", "TCP_CORK", "TCP_USER_TIMEOUT"}));
    EXPECT_EQ(p.options, Names{});
    Peer &cut = client(GET_CAPTURE, 1000);
    settle();
    cut.take();
    memnet::fail(memnet::call_send, {ENOBUFS});
    settle();
    ASSERT_TRUE(cut.reset);
    EXPECT_EQ(cut.options, (Names{"SO_LINGER"}));
    ASSERT_FALSE(p.send_flags.empty());
    for (int flags : p.send_flags) {
        EXPECT_NE(flags & MSG_NOSIGNAL, 0) << "a send that a gone peer would answer with SIGPIPE";
        EXPECT_EQ(flags & ~(MSG_NOSIGNAL | MSG_MORE), 0) << "a send flag beyond these two";
    }
}

TEST_F(Loop, TheListenerTakesThePortsLow16Bits) {
    for (int port : {1, 8080, 65535, 65536 + 80}) {
        memnet::World &world = fresh_world();
        socket_t sock = start_listener(port);
        EXPECT_NE(sock, NET_INVALID);
        EXPECT_EQ(world.bound_port, port & 0xffff) << port;
        EXPECT_EQ(net_bound_port(sock), port & 0xffff) << port;
    }
}

// An interrupted call is made again; a call that then ends (the peer's
// close, a wait's time-out) leaves errno as it was, and is not.
TEST_F(Loop, AnInterruptedCallIsRepeatedOnlyWhileInterrupted) {
    Peer &gone = memnet::connect();
    gone.client_shut = true;
    round(0);
    memnet::fail(memnet::call_recv, {EINTR});
    round(0);
    EXPECT_TRUE(gone.closed) << "the peer's end after an interrupted receive";
    Peer &silent = memnet::connect();
    round(0);
    memnet::fail(memnet::call_poll, {EINTR});
    long long before = w.now;
    round(5);
    EXPECT_EQ(w.now, before + 5) << "one wait after the interrupted one";
    EXPECT_FALSE(silent.closed);
}

// The platform's clock and sleep at every scale: sub-second, whole seconds
// and minutes.
TEST_F(Loop, SleepsAndTheClockKeepTheirMilliseconds) {
    for (int ms : {0, 1, 999, 1000, 1001, 2500, 60000, 3600999}) {
        long long slept = w.slept_ms;
        int sleeps = w.sleeps;
        sleep_ms(ms);
        EXPECT_EQ(w.sleeps, sleeps + 1) << ms << " ms: the system refused the sleep";
        EXPECT_EQ(w.slept_ms - slept, ms) << ms;
        w.now = 86400000LL * 365 + ms;
        EXPECT_EQ(clock_ms(), w.now) << ms;
    }
}

// A receive window smaller than the header: the header goes out in pieces,
// each from where the last one ended, and the body follows it whole; an
// answer to HEAD ends with its header, however it was split.
TEST_F(Loop, AHeaderLargerThanTheWindowGoesOutInPieces) {
    const std::size_t hlen = PAGE_HEADER.size();
    for (std::size_t window : {std::size_t{1}, std::size_t{7}, hlen - 1, hlen, hlen + 1}) {
        for (bool head : {false, true}) {
            memnet::World &world = fresh_world();
            server = Server{};
            listener = start_listener(0);
            Peer &p = client(head ? "HEAD / HTTP/1.1\r\n\r\n" : GET_PAGE, window);
            for (int i = 0; i < 200000 && !p.answered(); i++) {
                round();
                p.take();
            }
            EXPECT_TRUE(same(p.got, head ? PAGE_HEADER : PAGE_ANSWER)) << "window " << window;
            EXPECT_FALSE(p.reset) << "window " << window;
            EXPECT_EQ(world.now, 0) << "window " << window;
        }
    }
}

// One failed send, of the header, of the body, or in the middle of a range
// that the socket takes in pieces, ends that answer with a reset; what the
// client got is the answer's beginning, nothing more.
TEST_F(Loop, AFailedSendEndsItsAnswerWithAReset) {
    enum Where { in_header, in_body, in_piece };
    for (Where where : {in_header, in_body, in_piece}) {
        memnet::World &world = fresh_world();
        server = Server{};
        listener = start_listener(0);
        // A window that the header alone fills, so that the body waits.
        Peer &p = client(GET_PAGE, PAGE_HEADER.size());
        Peer &other = client(GET_PAGE);
        if (where == in_body) {
            round(0);
            ASSERT_TRUE(same(p.got, PAGE_HEADER));
            p.take();
        }
        if (where == in_piece) world.send_max = 10;
        // In pieces: the first piece goes, the second fails.
        if (where == in_piece)
            memnet::fail(memnet::call_send, {0, ENOBUFS});
        else
            memnet::fail(memnet::call_send, {ENOBUFS});
        for (int i = 0; i < 100 && !p.closed; i++)
            round(0);
        world.send_max = static_cast<std::size_t>(-1);
        std::string want = where == in_body    ? PAGE_HEADER
                           : where == in_piece ? PAGE_HEADER.substr(0, 10)
                                               : "";
        EXPECT_TRUE(p.closed) << where;
        EXPECT_TRUE(p.reset) << where;
        EXPECT_EQ(p.got, want) << where;
        settle();
        EXPECT_TRUE(same(other.got, PAGE_ANSWER)) << where << ": the other client is served";
        EXPECT_EQ(server.count, world.open_fds() - 1)
            << where << ": the table holds the open ones only";
        EXPECT_EQ(world.now, 0) << where;
    }
}

// A request that is on its way when the loop first looks, and has come by
// the time room is made, is answered; room comes from the next oldest, and
// finding it waits for nothing.
TEST_F(FullTable, ARequestThatHasComeIsAnsweredRatherThanCutForRoom) {
    run_until(MAKE_ROOM_MS);
    w.peers[0].inbox = GET_PAGE;
    memnet::fail(memnet::call_recv, {EAGAIN});
    Peer &newcomer = client(GET_PAGE);
    settle();
    EXPECT_TRUE(same(w.peers[0].got, PAGE_ANSWER));
    EXPECT_TRUE(w.peers[1].closed) << "the next oldest made room";
    EXPECT_TRUE(same(newcomer.got, PAGE_ANSWER));
    EXPECT_EQ(w.now, MAKE_ROOM_MS);
}

// The oldest connection, alone old enough, makes room at its own age.
TEST_F(Loop, RoomIsMadeWhenTheOldestAloneIsOldEnough) {
    memnet::connect();
    round(0);
    w.now = MAKE_ROOM_MS / 2;
    for (int i = 1; i < TABLE_MAX; i++)
        memnet::connect();
    for (int i = 0; i < TABLE_MAX && !w.pending.empty(); i++)
        round(0);
    ASSERT_EQ(server.count, TABLE_MAX);
    Peer &newcomer = client(GET_PAGE);
    round();
    EXPECT_EQ(w.now, MAKE_ROOM_MS);
    settle();
    EXPECT_TRUE(w.peers[0].closed);
    EXPECT_FALSE(w.peers[1].closed);
    EXPECT_TRUE(same(newcomer.got, PAGE_ANSWER));
    EXPECT_EQ(w.now, MAKE_ROOM_MS);
}

// Clients that end or fail before any request get nothing, also in a place
// of the table where an answer went before: one closed at its end, one that
// lingered, or one cut in the middle, whose rest must not go to the next.
TEST_F(Loop, NothingIsSentToAClientThatEndsBeforeItsRequest) {
    for (const char *before : {GET_PAGE, ASK_PAGE, GET_CAPTURE}) {
        for (bool reset : {false, true}) {
            fresh_world();
            server = Server{};
            listener = start_listener(0);
            bool cut = before == GET_CAPTURE;
            Peer &first = client(before, cut ? 1000 : 1 << 20);
            round(0);
            first.client_reset = cut;
            first.client_shut = true;
            settle();
            ASSERT_TRUE(first.closed) << before;
            ASSERT_EQ(first.reset, cut) << before;
            Peer &p = memnet::connect();
            round(0);
            if (reset)
                p.client_reset = true;
            else
                p.client_shut = true;
            settle();
            EXPECT_TRUE(p.closed) << before << reset;
            EXPECT_EQ(p.got, "") << before << reset;
            EXPECT_FALSE(p.server_shut) << before << reset;
        }
    }
}

// The lingering byte bound counts every byte read, one at a time or in runs,
// from 0 for each answer, also in a place of the table that lingered before:
// a client that sends less stays until its end, one that sends the bound is
// closed as soon as it is read.
TEST_F(Loop, TheLingeringByteBoundCountsEveryByte) {
    struct {
        long bytes;
        std::size_t recv_max;
        bool closed_at_once;
    } cases[] = {
        {LINGER_BYTES - 1, 1 << 20, false},
        {1, 1 << 20, false},
        {7, 1, false},
        {LINGER_BYTES, 1 << 20, true},
    };
    for (const auto &c : cases) {
        Peer &p = client(ASK_PAGE);
        settle();
        ASSERT_TRUE(p.server_shut);
        ASSERT_EQ(server.count, 1);
        w.recv_max = c.recv_max;
        p.inbox.assign(static_cast<std::size_t>(c.bytes), 'x');
        for (int i = 0; i < 200 && !p.inbox.empty(); i++)
            round(0);
        w.recv_max = static_cast<std::size_t>(-1);
        EXPECT_TRUE(p.inbox.empty()) << c.bytes;
        if (!p.closed) {
            EXPECT_EQ(server.conns[0].drained, c.bytes) << c.bytes;
        }
        EXPECT_EQ(p.closed, c.closed_at_once) << c.bytes;
        p.client_shut = true;
        settle();
        EXPECT_TRUE(p.closed) << c.bytes;
        EXPECT_FALSE(p.reset) << c.bytes;
        EXPECT_EQ(w.now, 0) << c.bytes;
        EXPECT_TRUE(same(p.got, PAGE_ANSWER)) << c.bytes;
    }
}

// Making room reads a lingering client away to its end, or to the byte
// bound and no further, a byte at a time if so it comes, before the close.
TEST_F(FullTable, MakingRoomReadsTheLingeringOneToItsEndOrTheBound) {
    struct {
        std::size_t bytes;
        std::size_t recv_max;
        bool client_ends;
        std::size_t left; // unread at the close
    } cases[] = {
        {3, 1, false, 0},
        {0, 1 << 20, true, 0},
        {5, 1 << 20, true, 0},
        {static_cast<std::size_t>(LINGER_BYTES) + 10, 1 << 20, false, 10},
    };
    int victim = 0; // the oldest place in the table: the first client left
    for (const auto &c : cases) {
        // The oldest place lingers after its answer; every place may make room.
        Peer &old = w.peers[static_cast<std::size_t>(victim)];
        old.inbox = ASK_PAGE;
        settle();
        ASSERT_TRUE(old.server_shut);
        w.now += MAKE_ROOM_MS;
        old.inbox.assign(c.bytes, 'x');
        old.client_shut = c.client_ends;
        // The loop's own read of the round finds nothing yet.
        memnet::fail(memnet::call_recv, {EAGAIN});
        w.recv_max = c.recv_max;
        Peer &newcomer = client(ASK_PAGE);
        round(0);
        w.recv_max = static_cast<std::size_t>(-1);
        EXPECT_TRUE(old.closed) << c.bytes;
        EXPECT_FALSE(old.reset) << c.bytes;
        EXPECT_EQ(old.inbox.size(), c.left) << c.bytes;
        settle();
        EXPECT_TRUE(same(newcomer.got, PAGE_ANSWER)) << c.bytes;
        victim++;
    }
}

// A failure of accept that closing a connection cannot cure closes none:
// accepting rests, and then goes on.
TEST_F(FullTable, AnAcceptFailureThatRoomCannotCureClosesNothing) {
    w.now = MAKE_ROOM_MS;
    Peer &newcomer = client(GET_PAGE);
    memnet::fail(memnet::call_accept, {EINVAL, EINVAL, EINVAL});
    round(0);
    for (int i = 0; i < TABLE_MAX; i++)
        EXPECT_FALSE(w.peers[static_cast<std::size_t>(i)].closed) << i;
    EXPECT_FALSE(newcomer.accepted());
    run_until(MAKE_ROOM_MS + ACCEPT_REST_MS);
    for (int i = 0; i < 10 && newcomer.got.empty(); i++)
        round();
    EXPECT_TRUE(same(newcomer.got, PAGE_ANSWER));
}

// A deadline that the clock has already passed (a suspended machine) ends the
// wait at once, and an idle round waits as long as it is let.
TEST_F(Loop, ADeadlineAlreadyPastEndsTheWaitAtOnce) {
    round(50);
    EXPECT_EQ(w.now, 50) << "an idle round waits for its bound";
    Peer &silent = memnet::connect();
    round(0);
    long long jump = w.now + IDLE_MS + 500;
    w.now = jump;
    round();
    EXPECT_TRUE(silent.closed);
    EXPECT_EQ(silent.closed_at, jump);
    // The same within a round's own bound.
    Peer &later = memnet::connect();
    round(0);
    jump = w.now + IDLE_MS + 500;
    w.now = jump;
    round(50);
    EXPECT_TRUE(later.closed);
    EXPECT_EQ(later.closed_at, jump);
}

// With nothing to watch while accepting rests, a round still ends at the
// caller's bound, and the rest at its own end.
TEST_F(Loop, ARestWithNothingToWatchEndsAtItsTimeOrTheCallersBound) {
    Peer &p = client(GET_PAGE);
    memnet::fail(memnet::call_accept, {EMFILE});
    round(0);
    ASSERT_FALSE(p.accepted());
    round(ACCEPT_REST_MS / 3);
    EXPECT_EQ(w.now, ACCEPT_REST_MS / 3);
    round();
    EXPECT_EQ(w.now, ACCEPT_REST_MS);
    settle();
    EXPECT_TRUE(same(p.got, PAGE_ANSWER));
}

// A listener that cannot be made non-blocking, whether reading its flags or
// setting them fails, is closed and reported instead of used.
TEST_F(Loop, AListenerThatCannotBeMadeNonBlockingIsNotUsed) {
    for (bool reading : {true, false}) {
        memnet::World &world = fresh_world();
        memnet::fail_nth({memnet::call_fcntl, memnet::ANY, reading ? F_GETFL : F_SETFL}, 1, EBADF);
        ::testing::internal::CaptureStderr();
        socket_t sock = start_listener(0);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(sock, NET_INVALID) << reading;
        EXPECT_EQ(world.open_fds(), 0) << reading;
        EXPECT_EQ(err, "bind/listen: Bad file descriptor\n") << reading;
    }
    fresh_world();
    listener = start_listener(0);
}

// Make-room asks each connection whose request may be waiting once a round,
// however many newcomers it takes in: a request found waiting is answered,
// and each newcomer costs one question, of the silent one it replaces, as
// does the look for one more newcomer, who is not there.
TEST_F(FullTable, MakingRoomAsksEachWaitingRequestOnceARound) {
    run_until(MAKE_ROOM_MS);
    const int waiting = 10;
    const int newcomers = 5;
    for (int i = 0; i < waiting; i++) {
        w.peers[static_cast<std::size_t>(i)].inbox = ASK_PAGE;
        memnet::fail(memnet::call_recv, {EAGAIN}); // on its way at the round's own read
    }
    std::vector<Peer *> late;
    for (int i = 0; i < newcomers; i++)
        late.push_back(&client(ASK_PAGE));
    int polls = w.calls[memnet::call_poll];
    round(0);
    EXPECT_EQ(w.calls[memnet::call_poll] - polls, 1 + waiting + newcomers + 1);
    settle();
    for (int i = 0; i < waiting; i++)
        EXPECT_TRUE(same(w.peers[static_cast<std::size_t>(i)].got, PAGE_ANSWER)) << i;
    for (int i = waiting; i < waiting + newcomers; i++)
        EXPECT_TRUE(w.peers[static_cast<std::size_t>(i)].closed) << i;
    for (Peer *p : late)
        EXPECT_TRUE(same(p->got, PAGE_ANSWER));
}

// An option that the system refuses is reported once a run, in its own line,
// however many sockets it is refused on, and serving goes on: a connection
// without its options is served, a cut one without SO_LINGER closed. Refused
// address reuse goes unreported: a bind that needed it fails and says so.
TEST_F(Loop, ARefusedOptionIsReportedOnceAndServingGoesOn) {
    const struct {
        int level;
        int name;
        int err;
        // On the listener and then, since its sockets could not take it from
        // there, on each of three connections; two of them cut.
        int refusals;
        const char *report;
    } CASES[] = {
        {IPPROTO_TCP, TCP_NODELAY, ENOPROTOOPT, 4, "TCP_NODELAY: Protocol not available\n"},
        {IPPROTO_TCP, TCP_CORK, ENOPROTOOPT, 4, "TCP_CORK: Protocol not available\n"},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, ENOPROTOOPT, 4,
         "TCP_USER_TIMEOUT: Protocol not available\n"},
        {SOL_SOCKET, SO_LINGER, EINVAL, 2, "SO_LINGER: Invalid argument\n"},
        {SOL_SOCKET, SO_REUSEADDR, ENOPROTOOPT, 1, ""},
        // Each run reports afresh what an earlier one reported.
        {IPPROTO_TCP, TCP_NODELAY, EINVAL, 4, "TCP_NODELAY: Invalid argument\n"},
    };
    for (const auto &row : CASES) {
        const std::string name = memnet::option_name(row.level, row.name);
        fresh_world();
        server = Server{};
        const memnet::Fault &refusal =
            memnet::fail_every({memnet::call_setsockopt, row.level, row.name}, row.err);
        ::testing::internal::CaptureStderr();
        listener = start_listener(0);
        Peer &a = client(GET_PAGE, 1000);
        Peer &b = client(GET_PAGE, 1000);
        // Their answers start in the round that accepts them.
        memnet::fail(memnet::call_send, {ENOBUFS, ENOBUFS});
        settle();
        Peer &c = client(GET_PAGE);
        settle();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(refusal.fired, row.refusals) << name;
        EXPECT_EQ(err, row.report) << name;
        EXPECT_TRUE(a.closed && b.closed) << name;
        EXPECT_EQ(a.reset, row.name != SO_LINGER) << name;
        EXPECT_TRUE(same(c.got, PAGE_ANSWER)) << name;
    }
}

// Whichever one setsockopt call of a run fails, the nth for every n until
// none is left: the listener listens, each answer whole or, where it was cut,
// closed, and the refusal reported in one line at most.
TEST_F(Loop, AnyOneRefusedOptionLeavesTheRunWhole) {
    int n = 1;
    for (; n < 100; n++) {
        fresh_world();
        server = Server{};
        const memnet::Fault &refusal = memnet::fail_nth({memnet::call_setsockopt}, n, ENOPROTOOPT);
        ::testing::internal::CaptureStderr();
        listener = start_listener(0);
        Peer &a = client(GET_PAGE);
        Peer &b = client(GET_CAPTURE, 1000);
        settle();
        b.take();
        memnet::fail(memnet::call_send, {ENOBUFS});
        settle();
        Peer &c = client(GET_PAGE);
        settle();
        std::string err = ::testing::internal::GetCapturedStderr();
        if (refusal.fired == 0) break;
        EXPECT_NE(listener, NET_INVALID) << n;
        EXPECT_TRUE(same(a.got, PAGE_ANSWER)) << n;
        EXPECT_TRUE(b.closed) << n;
        EXPECT_LT(b.got.size(), CAPTURE_ANSWER.size()) << n;
        EXPECT_TRUE(same(c.got, PAGE_ANSWER)) << n;
        EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1) << n << ": " << err;
        EXPECT_TRUE(err.empty() || err.find(": Protocol not available\n") != std::string::npos)
            << n << ": " << err;
    }
    // The listener's four, which its sockets take from it, and one for the reset.
    EXPECT_EQ(n, 1 + 4 + 1) << "every setsockopt of the run was failed once";
}

} // namespace
