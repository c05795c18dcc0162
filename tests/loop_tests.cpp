// The request loop's rules, each checked on the in-memory socket system with
// a clock that only the loop's own waits and sleeps move: every bound exactly,
// partial sends at every split, make-room's choice, the accept rest, and the
// failures each system call can report.
#include "launcher.h"
#include "memory_net.h"
#include "resources.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/socket.h>

using memnet::Peer;

namespace {

const char GET_PAGE[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const char GET_CAPTURE[] = "GET /screenshot.png HTTP/1.1\r\n\r\n";

std::string header(const char *type, std::size_t length) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

const std::string PAGE_HEADER = header("text/html; charset=utf-8", INDEX_HTML_LEN);
const std::string PAGE_ANSWER =
    PAGE_HEADER + std::string(reinterpret_cast<const char *>(INDEX_HTML), INDEX_HTML_LEN);
const std::string CAPTURE_ANSWER =
    header("image/png", SCREENSHOT_PNG_LEN) +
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

class Loop : public ::testing::Test {
  protected:
    memnet::World &w = memnet::reset();
    Server server{};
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
        memnet::World &world = memnet::reset();
        server = Server{};
        listener = start_listener(0);
        world.send_max = send_max;
        Peer &page = client(GET_PAGE, 3000);
        Peer &capture = client(GET_CAPTURE, 3000);
        for (int i = 0; i < 2000000 && !(page.server_shut && capture.server_shut); i++) {
            round();
            page.take();
            capture.take();
        }
        EXPECT_TRUE(same(page.got, PAGE_ANSWER)) << "send_max " << send_max;
        EXPECT_TRUE(same(capture.got, CAPTURE_ANSWER)) << "send_max " << send_max;
        EXPECT_EQ(world.now, 0) << "a client that reads is never waited for";
    }
}

TEST_F(Loop, HeadGetsTheHeaderAloneAndTheHeaderWaitsForTheBody) {
    Peer &head = client("HEAD / HTTP/1.1\r\n\r\n");
    Peer &get = client(GET_PAGE);
    round();
    round();
    EXPECT_TRUE(same(head.got, PAGE_HEADER));
    EXPECT_TRUE(head.server_shut);
    EXPECT_TRUE(same(get.got, PAGE_ANSWER));
    ASSERT_FALSE(get.send_flags.empty());
    EXPECT_NE(get.send_flags.front() & MSG_MORE, 0) << "the header should wait for the body";
    EXPECT_EQ(head.send_flags.front() & MSG_MORE, 0) << "nothing follows a header alone";
}

TEST_F(Loop, ASendingAnswerWaitsForWritabilityAndGoesOnAtOnce) {
    Peer &p = client(GET_CAPTURE, 4096);
    round();
    round();
    ASSERT_EQ(p.got.size(), 4096u);
    for (int i = 0; i < 10000 && !p.server_shut; i++) {
        w.now += 50; // the client reads a window every 50 ms
        p.take();
        round();
    }
    p.take();
    EXPECT_TRUE(same(p.got, CAPTURE_ANSWER));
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

TEST_F(Loop, LingeringCountsFromTheEndOfTheAnswer) {
    Peer &p = client(GET_CAPTURE, 65536);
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
    Peer &newcomer = client(GET_PAGE);
    int accepts = w.calls[memnet::call_accept];
    int polls = w.calls[memnet::call_poll];
    round();
    EXPECT_EQ(w.now, MAKE_ROOM_MS) << "one wait until the oldest may make room";
    EXPECT_LE(w.calls[memnet::call_poll] - polls, 2);
    EXPECT_EQ(newcomer.fd, -1) << "never one too young";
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
    // The oldest asks for the capture and stops reading, far behind its pace
    // within milliseconds; the next has asked but its request waits to be
    // read; the third lingers with bytes unread.
    w.peers[0].window = 1000;
    w.peers[0].inbox = GET_CAPTURE;
    w.peers[2].inbox = GET_PAGE;
    round(0);
    w.peers[2].inbox.assign(100000, 'x'); // more than one read of a round takes
    w.peers[1].inbox = GET_PAGE;
    w.now = 999;
    Peer &first = client(GET_PAGE);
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
    w.now = 1000;
    Peer &second = client(GET_PAGE);
    settle();
    EXPECT_FALSE(w.peers[0].closed) << "silent ones go before answers on their way";
    EXPECT_TRUE(w.peers[3].closed);
    EXPECT_FALSE(w.peers[4].closed);
    EXPECT_TRUE(same(second.got, PAGE_ANSWER));
}

// The first millisecond at which an answer of which sent bytes have gone since
// its request came at start falls behind the pace of the send bound.
long long behind_pace_at(long long start, std::size_t sent, std::size_t whole) {
    return start + static_cast<long long>(sent) * SEND_MS / static_cast<long long>(whole) + 1;
}

TEST_F(FullTable, AnAnswerBehindItsPaceIsResetToMakeRoom) {
    for (Peer &p : w.peers) {
        p.window = 65536;
        p.inbox = GET_CAPTURE;
    }
    w.peers[1].window = CAPTURE_ANSWER.size() - 1; // far ahead of its pace
    round(0);
    long long behind = behind_pace_at(0, 65536, CAPTURE_ANSWER.size());
    ASSERT_GT(behind, MAKE_ROOM_MS);
    w.now = 100;
    Peer &newcomer = client(GET_PAGE);
    round();
    EXPECT_EQ(w.now, behind) << "woken when the oldest answer falls behind its pace";
    EXPECT_FALSE(w.peers[0].closed) << "not a millisecond early";
    round(0);
    EXPECT_TRUE(w.peers[0].closed);
    EXPECT_TRUE(w.peers[0].reset);
    round(0);
    EXPECT_TRUE(same(newcomer.got, PAGE_ANSWER));
    // The next behind its pace goes next, not the one that is ahead of it.
    Peer &next = client(GET_PAGE);
    settle();
    EXPECT_FALSE(w.peers[1].closed) << "ahead of its pace";
    EXPECT_TRUE(w.peers[2].closed);
    EXPECT_TRUE(same(next.got, PAGE_ANSWER));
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
    // capture within the send bound; a newcomer comes every 100 ms.
    for (int i = 0; i < 200 && !reader.server_shut; i++) {
        w.now += 100;
        if (i % 2) reader.take();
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
    EXPECT_EQ(newcomer.fd, -1);
    run_until(ACCEPT_REST_MS);
    settle();
    EXPECT_TRUE(same(newcomer.got, PAGE_ANSWER)) << "accepting goes on after the rest";
    // A close ends the rest at once.
    memnet::fail(memnet::call_accept, {EMFILE});
    Peer &third = client(GET_PAGE);
    round(0);
    EXPECT_EQ(third.fd, -1);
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
        memnet::reset();
        server = Server{};
        listener = start_listener(0);
        Peer &silent = memnet::connect();
        round(0);
        w.now += MAKE_ROOM_MS; // old enough to make room
        Peer &newcomer = client(GET_PAGE);
        memnet::fail(memnet::call_accept, {row.error});
        round(0);
        EXPECT_EQ(newcomer.fd != -1, row.after == AfterAccept::room) << label;
        EXPECT_EQ(silent.closed, row.after == AfterAccept::room) << label;
        int accepts = w.calls[memnet::call_accept];
        long long failed_at = w.now;
        round(0);
        if (row.after != AfterAccept::room) { // else the newcomer was taken already
            EXPECT_EQ(w.calls[memnet::call_accept] == accepts, row.after == AfterAccept::rest)
                << label;
        }
        EXPECT_EQ(newcomer.fd == -1, row.after == AfterAccept::rest) << label;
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
    EXPECT_NE(p.fd, -1) << "accepted in the round";
    memnet::fail(memnet::call_recv, {EINTR});
    memnet::fail(memnet::call_send, {EINTR, EINTR});
    round(0);
    EXPECT_EQ(p.got.size(), 1000u) << "read and answered in the round";
    for (int i = 0; i < 200 && !p.server_shut; i++) {
        p.take();
        round();
    }
    EXPECT_TRUE(same(p.got, PAGE_ANSWER));
    EXPECT_EQ(w.now, 0) << "no interrupted call cost a back-off";
}

TEST_F(Loop, NothingToReadYetKeepsTheConnection) {
    Peer &p = client(GET_PAGE);
    round(0);
    memnet::fail(memnet::call_recv, {EAGAIN});
    round(0);
    EXPECT_FALSE(p.closed);
    settle();
    EXPECT_TRUE(same(p.got, PAGE_ANSWER));
}

TEST_F(Loop, ALingeringClientWithNothingToSayIsNotReadForEver) {
    fill_table();
    w.peers[0].inbox = GET_PAGE;
    round(0);
    ASSERT_TRUE(w.peers[0].server_shut);
    w.now = MAKE_ROOM_MS;
    Peer &newcomer = client(GET_PAGE);
    settle();
    EXPECT_TRUE(w.peers[0].closed);
    EXPECT_TRUE(same(newcomer.got, PAGE_ANSWER));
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
    Peer &p = client(GET_PAGE);
    round(0);
    EXPECT_EQ(p.user_timeout, SEND_MS);
    EXPECT_EQ(w.open_fds(), 2) << "the listener and the lingering connection";
}

} // namespace
