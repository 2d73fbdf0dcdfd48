// Job outcomes while the load distributor or the SMS server is away, in process on the virtual
// clock: held in order within their bound, written once each when the peer is back.
#include "daemon/sendqueue/outbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common-quillpost/text.h"
#include "daemon/core/signals.h"
#include "daemon/modem/sim_status.h"
#include "daemon/peers/smsserver_out.h"
#include "daemon/sendqueue/scheduler.h"
#include "daemon/state/modem_state.h"
#include "tests/support/fixture.h"

namespace
{

// The two peers, each of which can go away and come back: the reader of /var/run/LD_FIFO and
// the SMS server's socket.
class outbox_test : public modem_fixture
{
  protected:
    outbox_test()
    {
        // As in the daemon: a reader that goes away costs only the write.
        signal(SIGPIPE, SIG_IGN);
        fifo_path_ = root.at("/var/run/LD_FIFO");
        EXPECT_EQ(mkfifo(fifo_path_.c_str(), 0600), 0);
        fifo_back();
        initialize_ld_fifo();
        EXPECT_GT(modem_state.ld_fifo_fd, 0);
        modem_state.unix_sockfd = start_unix_domain("/var/run/UNIXSOCKET");
        EXPECT_GE(modem_state.unix_sockfd, 0);
        server_back();
    }
    ~outbox_test() override
    {
        fifo_away();
        server_away();
        if (modem_state.ld_fifo_fd > 0) {
            close(modem_state.ld_fifo_fd);
        }
        close(modem_state.unix_sockfd);
    }
    void fifo_away()
    {
        if (reader_ >= 0) {
            close(reader_);
            reader_ = -1;
        }
    }
    void fifo_back()
    {
        reader_ = open(fifo_path_.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader_, 0);
    }
    void server_away()
    {
        if (server_ >= 0) {
            close(server_);
            server_ = -1;
            unlink(root.at("/var/run/UNIXSOCKET").c_str());
        }
    }
    void server_back()
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        copy_text(addr.sun_path, root.at("/var/run/UNIXSOCKET").c_str());
        server_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(server_, 0);
        ASSERT_EQ(bind(server_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }
    // FIFO lines read since the last call, one per entry, without line ends.
    std::vector<std::string> fifo_lines()
    {
        std::string all;
        char buf[4096];
        ssize_t n;
        while (reader_ >= 0 && (n = read(reader_, buf, sizeof buf)) > 0) {
            all.append(buf, static_cast<size_t>(n));
        }
        std::vector<std::string> out;
        for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
            out.push_back(all.substr(at, nl - at));
        }
        return out;
    }
    std::vector<std::string> datagrams()
    {
        std::vector<std::string> out;
        char buf[256];
        ssize_t n;
        while (server_ >= 0 && (n = recv(server_, buf, sizeof buf, 0)) >= 0) {
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // Main-loop passes a second apart until both peers have taken everything held (or a bound
    // of passes), collecting what they took.
    void drain(std::vector<std::string> &lines, std::vector<std::string> &grams)
    {
        for (int pass = 0; pass < 50; ++pass) {
            clock.advance_ms(1000);
            sendqueue_outbox_retry();
            for (auto &l : fifo_lines()) {
                lines.push_back(l);
            }
            for (auto &d : datagrams()) {
                grams.push_back(d);
            }
            if (modem_state.fifo_outbox.empty() && modem_state.server_outbox.empty()) {
                return;
            }
        }
    }
    static std::string line_of(unsigned id)
    {
        return "Msg_Modem:0:1:" + std::to_string(id);
    }
    static std::string datagram_of(unsigned id)
    {
        return "SMSGapi " + std::to_string(id) + " 0";
    }

    std::string fifo_path_;
    int reader_ = -1;
    int server_ = -1;
};

TEST_F(outbox_test, outcomes_held_while_the_peers_are_away_follow_in_order_within_the_bound)
{
    sendqueue_report_outcome(1, 1, 0);
    EXPECT_EQ(fifo_lines(), std::vector<std::string>{line_of(1)});
    EXPECT_EQ(datagrams(), std::vector<std::string>{datagram_of(1)});

    fifo_away();
    server_away();
    const unsigned held = outbox_slots + 6;
    for (unsigned id = 2; id < 2 + held; ++id) {
        sendqueue_report_outcome(id, 1, 0);
    }
    EXPECT_EQ(logs.count("Write FIFO Error"), 1) << "the first write finds the reader gone";
    EXPECT_EQ(modem_state.fifo_outbox.count, outbox_slots);
    EXPECT_EQ(modem_state.server_outbox.count, outbox_slots);
    // The six oldest of each went, each named once.
    for (unsigned id = 2; id < 2 + held; ++id) {
        SCOPED_TRACE(id);
        int dropped = id < 8 ? 1 : 0;
        EXPECT_EQ(logs.count("dropped the outcome of job " + std::to_string(id) + ": [" +
                             line_of(id) + "]"),
                  dropped);
        EXPECT_EQ(logs.count("dropped the outcome of job " + std::to_string(id) + ": [" +
                             datagram_of(id) + "]"),
                  dropped);
    }

    // Still away: tried every second, said once a minute.
    logs.clear();
    for (int s = 0; s < 130; ++s) {
        clock.advance_ms(1000);
        sendqueue_outbox_retry();
    }
    EXPECT_EQ(logs.count("Waiting for the load distributor to open /var/run/LD_FIFO"), 2)
        << logs.dump();
    EXPECT_EQ(logs.count("Invalid FIFO descriptor"), 0) << logs.dump();
    EXPECT_EQ(modem_state.fifo_outbox.count, outbox_slots);

    // Back: the FIFO takes all at once, the server's small queue may take a part per pass; a
    // job that ends meanwhile goes behind what is still held.
    fifo_back();
    server_back();
    std::vector<std::string> lines;
    std::vector<std::string> grams;
    clock.advance_ms(1000);
    sendqueue_outbox_retry();
    lines = fifo_lines();
    grams = datagrams();
    EXPECT_TRUE(logs.contains("The load distributor has opened /var/run/LD_FIFO"));
    unsigned last = 2 + held;
    sendqueue_report_outcome(last, 1, 0);
    for (auto &l : fifo_lines()) {
        lines.push_back(l);
    }
    drain(lines, grams);

    std::vector<std::string> want_lines;
    std::vector<std::string> want_grams;
    for (unsigned id = 8; id <= last; ++id) {
        if (id == last) {
            // The reader may be new: the modem's state follows what was held.
            want_lines.emplace_back("busy:0");
        }
        want_lines.push_back(line_of(id));
        want_grams.push_back(datagram_of(id));
    }
    EXPECT_EQ(lines, want_lines);
    EXPECT_EQ(grams, want_grams);
    // Nothing is written twice.
    clock.advance_ms(5000);
    sendqueue_outbox_retry();
    EXPECT_TRUE(fifo_lines().empty());
    EXPECT_TRUE(datagrams().empty());
}

TEST_F(outbox_test, a_job_that_ends_before_the_retry_goes_behind_what_is_held)
{
    enum class refusal { reader_gone, pipe_full };
    for (const refusal r : {refusal::reader_gone, refusal::pipe_full}) {
        SCOPED_TRACE(r == refusal::reader_gone ? "reader gone" : "pipe full");
        int filler = -1;
        if (r == refusal::reader_gone) {
            fifo_away();
        } else {
            // Another writer fills the pipe up to the last byte: the daemon's next line finds
            // no room.
            filler = open(fifo_path_.c_str(), O_WRONLY | O_NONBLOCK);
            ASSERT_GE(filler, 0);
            static const char fill[4096] = {};
            for (size_t chunk : {sizeof fill, size_t{1}}) {
                while (write(filler, fill, chunk) > 0) {
                }
            }
        }
        sendqueue_report_outcome(31, 1, 0);
        sendqueue_report_outcome(32, 0, 4);
        EXPECT_EQ(modem_state.fifo_outbox.count, 2) << logs.dump();
        sendqueue_outbox_retry();
        EXPECT_EQ(modem_state.fifo_outbox.count, 2) << "still refused";

        // The reader is back (or has read the pipe empty) within the second: the retry is not
        // due, and the next job to end finds both still held.
        if (r == refusal::reader_gone) {
            fifo_back();
        } else {
            std::vector<std::string> drained = fifo_lines();
            EXPECT_TRUE(drained.empty()) << "the filler has no line ends";
        }
        sendqueue_outbox_retry();
        EXPECT_EQ(modem_state.fifo_outbox.count, 2) << "the retry came within the second";
        sendqueue_report_outcome(33, 1, 0);

        std::vector<std::string> lines;
        for (auto &l : fifo_lines()) {
            if (!l.empty()) {
                lines.push_back(l);
            }
        }
        EXPECT_EQ(lines, (std::vector<std::string>{"Msg_Modem:0:1:31", "Msg_Modem:0:0:32",
                                                   "Msg_Modem:0:1:33"}))
            << logs.dump();
        EXPECT_TRUE(modem_state.fifo_outbox.empty());
        if (filler >= 0) {
            close(filler);
        }
        clock.advance_ms(1000);
        (void)datagrams();
    }
}

TEST_F(outbox_test, retries_come_once_a_second)
{
    fifo_away();
    sendqueue_report_outcome(5, 0, 4);
    fifo_back();
    sendqueue_outbox_retry();
    std::vector<std::string> first = fifo_lines();
    // The same second again: nothing is tried.
    fifo_away();
    sendqueue_report_outcome(6, 0, 4);
    fifo_back();
    sendqueue_outbox_retry();
    // Each time behind the outcome, the state for a reader that may be new.
    EXPECT_EQ(first, (std::vector<std::string>{"Msg_Modem:0:0:5", "busy:0"})) << logs.dump();
    EXPECT_TRUE(fifo_lines().empty()) << "tried again within the second";
    clock.advance_ms(1000);
    sendqueue_outbox_retry();
    EXPECT_EQ(fifo_lines(), (std::vector<std::string>{"Msg_Modem:0:0:6", "busy:0"})) << logs.dump();
}

TEST_F(outbox_test, the_shutdown_tries_once_more_and_names_what_it_loses)
{
    struct exit_case {
        bool back_before_exit;
        int lost_lines; // per peer
    };
    for (const exit_case c : {exit_case{true, 0}, exit_case{false, 1}}) {
        SCOPED_TRACE(c.back_before_exit);
        fifo_away();
        server_away();
        sendqueue_report_outcome(21, 1, 0);
        sendqueue_report_outcome(22, 0, 4);
        if (c.back_before_exit) {
            fifo_back();
            server_back();
        }
        logs.clear();
        sendqueue_outbox_flush_at_exit();
        for (const char *line :
             {"Msg_Modem:0:1:21]", "Msg_Modem:0:0:22]", "SMSGapi 21 0]", "SMSGapi 22 4]"}) {
            EXPECT_EQ(logs.count(std::string("lost at the shutdown, the ") +
                                 (line[0] == 'M' ? "load distributor" : "SMS server") +
                                 " is away: [" + line),
                      c.lost_lines)
                << line << "\n"
                << logs.dump();
        }
        EXPECT_EQ(logs.count("Outcome of job 21 lost"), 2 * c.lost_lines);
        EXPECT_TRUE(modem_state.fifo_outbox.empty());
        EXPECT_TRUE(modem_state.server_outbox.empty());
        if (!c.back_before_exit) {
            fifo_back();
            server_back();
        }
        std::vector<std::string> want_lines;
        std::vector<std::string> want_grams;
        if (c.back_before_exit) {
            want_lines = {"Msg_Modem:0:1:21", "Msg_Modem:0:0:22"};
            want_grams = {"SMSGapi 21 0", "SMSGapi 22 4"};
        }
        EXPECT_EQ(fifo_lines(), want_lines);
        EXPECT_EQ(datagrams(), want_grams);
    }
}

// What the load distributor knows of the modem's state after a FIFO that did not take a line:
// once it takes lines again, the state line follows whatever is held, once, unless the peer
// has it already.
struct status_case {
    const char *name;
    bool reader_gone; // else the reader keeps the FIFO open and stops reading: the pipe fills
    std::vector<std::string> before; // while the FIFO takes lines
    std::vector<std::string> during; // while it does not
    std::vector<std::string> after;  // once it takes lines again, before the passes
    std::vector<std::string> want;   // the lines it takes from then on
};

void PrintTo(const status_case &c, std::ostream *os)
{
    *os << c.name;
}

class status_again : public outbox_test, public ::testing::WithParamInterface<status_case>
{
  protected:
    void act(const std::string &what)
    {
        if (what == "start-up") {
            // The reset's ready indication, then the start-up's own announcement, taken as
            // made whatever the write did.
            update_sim_status("\r\n+WIND: 4\r\n");
            if (modem_state.free_announced == 0) {
                (void)send_to_ld_fifo("free:0\n", 7);
                modem_state.free_announced = 1;
            }
        } else if (what.starts_with("+WIND")) {
            update_sim_status(("\r\n" + what + "\r\n").c_str());
        } else if (what.starts_with("job ")) {
            sendqueue_report_outcome(static_cast<uint32_t>(std::stoul(what.substr(4))), 1, 0);
        } else if (what == "SIGUSR2") {
            sig_usr2(SIGUSR2);
            answer_sigusr2();
        } else if (what == "pass") {
            clock.advance_ms(1000);
            sendqueue_outbox_retry();
        } else {
            ADD_FAILURE() << "no such act: " << what;
        }
    }
    void stall(bool reader_gone)
    {
        if (reader_gone) {
            fifo_away();
            return;
        }
        ASSERT_GT(fcntl(reader_, F_SETPIPE_SZ, 4096), 0);
        int filler = open(fifo_path_.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(filler, 0);
        while (write(filler, "busy:9\n", 7) > 0) {
        }
        close(filler);
    }
    void stall_ends(bool reader_gone)
    {
        if (reader_gone) {
            fifo_back();
            return;
        }
        for (const auto &l : fifo_lines()) {
            EXPECT_EQ(l, "busy:9") << "taken while the pipe was full";
        }
    }
};

TEST_P(status_again, follows_what_is_held_once_the_fifo_takes_lines_again)
{
    const status_case &c = GetParam();
    for (const auto &a : c.before) {
        act(a);
    }
    (void)fifo_lines();
    stall(c.reader_gone);
    for (const auto &a : c.during) {
        act(a);
    }
    logs.clear();
    for (int pass = 0; pass < 3; ++pass) {
        act("pass");
    }
    EXPECT_EQ(logs.count("Invalid FIFO descriptor"), 0) << logs.dump();
    stall_ends(c.reader_gone);
    std::vector<std::string> lines;
    for (const auto &a : c.after) {
        act(a);
        for (auto &l : fifo_lines()) {
            lines.push_back(l);
        }
    }
    for (int pass = 0; pass < 6; ++pass) {
        act("pass");
        for (auto &l : fifo_lines()) {
            lines.push_back(l);
        }
    }
    EXPECT_EQ(lines, c.want) << logs.dump();
}

const status_case status_cases[] = {
    {"free_into_a_full_pipe_of_an_idle_modem", false, {}, {"start-up"}, {}, {"free:0"}},
    {"free_to_a_reader_gone_with_a_job_behind",
     true,
     {},
     {"start-up", "job 7"},
     {},
     {"Msg_Modem:0:1:7", "free:0"}},
    {"answer_into_a_full_pipe_between_held_outcomes",
     false,
     {"start-up"},
     {"job 7", "SIGUSR2", "job 8"},
     {},
     {"Msg_Modem:0:1:7", "Msg_Modem:0:1:8", "Msg_Modem:0:1:4294967295"}},
    {"only_an_outcome_into_a_full_pipe", false, {"start-up"}, {"job 7"}, {}, {"Msg_Modem:0:1:7"}},
    {"reader_back_after_the_sim_went",
     true,
     {"start-up"},
     {"+WIND: 1", "job 7"},
     {},
     {"Msg_Modem:0:1:7", "busy:0"}},
    {"state_answered_again_before_the_pass",
     false,
     {"start-up"},
     {"SIGUSR2"},
     {"SIGUSR2"},
     {"Msg_Modem:0:1:4294967295"}},
    {"free_taken_at_the_next_ready_indication", false, {}, {"+WIND: 4"}, {"+WIND: 4"}, {"free:0"}},
    {"free_lost_and_the_sim_gone_before_the_pipe_drains",
     false,
     {},
     {"start-up", "+WIND: 1"},
     {"pass", "+WIND: 4"},
     {"busy:0", "free:0"}},
};

INSTANTIATE_TEST_SUITE_P(fifo, status_again, ::testing::ValuesIn(status_cases),
                         [](const ::testing::TestParamInfo<status_case> &row) {
                             return std::string(row.param.name);
                         });

} // namespace
