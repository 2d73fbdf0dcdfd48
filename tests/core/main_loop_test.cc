#include "daemon/core/main_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common-quillpost/text.h"
#include "daemon/core/signals.h"
#include "daemon/modem/reset.h"
#include "daemon/platform/platform.h"
#include "daemon/state/modem_state.h"
#include "tests/support/fixture.h"
#include "tools/modemsim/sim_modem.h"

namespace
{
// No file is opened under this number; the fake clock links it to the simulated modem. It lies far
// above the small numbers that the sockets and pipes get.
constexpr int modem_fd = 1000;

// Takes the place of the reset request and does nothing, so that a modem reset in a test touches
// no hardware.
int no_reset_line(int, unsigned long, const int32_t *)
{
    return 0;
}

// An enabled, idle modem on the serial port, a command socket pair, and a pipe standing in
// for the load-distributor FIFO. Every timer starts "just now".
class main_loop_test : public modem_fixture
{
  protected:
    main_loop_test() : modem(clock)
    {
        clock.attach(modem_fd, &modem);
        modem.set_echo(false);
        copy_text(modem_state.global_ttySX, "/dev/ttyMU1a");
        set_reset_request(no_reset_line);
        modem_state.ttyfd = modem_fd;
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
        // The descriptor is kept twice: the loop uses the copy in modem_state, which a test may
        // overwrite with -1, and the destructor closes the fixture's own.
        comm_end = modem_state.commfd = sv[0];
        server_end = sv[1];
        int p[2];
        // The write end stays open during the test, so a blocking read would never see an end.
        // Without blocking, fifo_lines stops as soon as the pipe is empty.
        EXPECT_EQ(pipe2(p, O_NONBLOCK), 0);
        fifo_read = p[0];
        fifo_write = modem_state.ld_fifo_fd = p[1];
        modem_state.modem_enabled = 1;
        modem_state.last_sweep_time = clock.now_s();
        modem_state.last_rate_update_time = clock.now_s();
        modem_state.disabled_since = clock.now_s();
    }
    ~main_loop_test() override
    {
        close(comm_end);
        close(server_end);
        close(fifo_read);
        close(fifo_write);
        set_reset_request(nullptr);
    }

    // Reading empties the pipe, so a second call returns only what was written since the first.
    std::string fifo_lines()
    {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(fifo_read, buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    // The moment at which the next pass checks its timers: after its one-second wait.
    time_t check_time()
    {
        // For a timer to be 119 s old at the check, its start is set to now + 1 - 119; the wait
        // then supplies the missing second.
        return clock.now_s() + 1;
    }

    sim_modem modem;
    int comm_end = -1;
    int server_end = -1;
    int fifo_read = -1;
    int fifo_write = -1;
};

TEST(update_rates, divides_by_whole_minutes)
{
    struct rate_case {
        uint32_t sent, received;
        unsigned minutes;
        int send_rate, recv_rate;
    };
    // Rates are rounded down to whole messages per minute: 5 / 2 gives 2 and 1 / 2 gives 0. The
    // count must be divided as an unsigned number, since 4294967295 / 2 just fits an int as
    // 2147483647, while read as signed it would be -1.
    const rate_case cases[] = {
        {5, 3, 2, 2, 1},
        {0, 0, 2, 0, 0},
        {120, 7, 3, 40, 2},
        {1, 1, 2, 0, 0},
        {4294967295u, 10, 2, 2147483647, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        reset_modem_state();
        modem_state.sent_in_period = c.sent;
        modem_state.recv_in_period = c.received;
        update_rates(c.minutes);
        EXPECT_EQ(modem_state.send_rate, c.send_rate);
        EXPECT_EQ(modem_state.recv_rate, c.recv_rate);
    }
    modem_state.send_rate = 9;
    // Zero minutes must leave the old rate in place, not divide by zero.
    update_rates(0);
    EXPECT_EQ(modem_state.send_rate, 9);
}

// The timers and log stamps read the system platform's clock: it must be the wall clock
// itself, so that setting the board's clock after start-up moves it too.
TEST(system_clock, follows_the_wall_clock_when_it_is_set)
{
    // Static, because the lambda below captures nothing and could not reach an ordinary local
    // variable.
    static time_t wall_s = 1000000000;
    set_platform(nullptr);
    platform_set_realtime_source([](struct timespec *ts) {
        ts->tv_sec = wall_s;
        ts->tv_nsec = 250000000;
    });
    EXPECT_EQ(plat().now_s(), 1000000000);
    struct timeval tv {
    };
    plat().now_tv(&tv);
    EXPECT_EQ(tv.tv_sec, 1000000000);
    // The 250000000 ns of the source are 250000 microseconds.
    EXPECT_EQ(tv.tv_usec, 250000);
    // The source jumps by 700000000 s at once. A clock that counted on from its start-up value
    // would not follow.
    wall_s = 1700000000;
    EXPECT_EQ(plat().now_s(), 1700000000);
    platform_set_realtime_source(nullptr);
}

namespace
{
// Kept at namespace scope so that the hook, a lambda without captures, can count its runs here.
int system_hook_runs = 0;
}

// A statistics poller's SIGUSR1 in the middle of a wait of the system platform: the hook runs
// and the wait goes on for the time it had left.
TEST(system_wait, a_signal_is_acted_on_and_the_wait_goes_on)
{
    set_platform(nullptr);
    system_hook_runs = 0;
    platform_set_signal_hook([] { ++system_hook_runs; });
    struct sigaction sa {
    };
    sa.sa_handler = [](int) { platform_wake_from_signal(); };
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pthread_t waiter = pthread_self();
    std::thread poller([waiter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The signal is aimed at the waiting thread. Sent to the process as a whole, it could be
        // handled in the poller's thread and leave the wait undisturbed.
        pthread_kill(waiter, SIGUSR1);
    });
    auto start = std::chrono::steady_clock::now();
    bool ready = false;
    long left_ms = -1;
    // Nothing is written to the pipe, so only the end of the 300 ms can finish this wait; about 50
    // of them have passed when the signal comes.
    int r = plat().wait_readable(&p[0], 1, 300, &ready, &left_ms);
    auto spent = std::chrono::steady_clock::now() - start;
    poller.join();
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(ready);
    EXPECT_EQ(left_ms, 0);
    EXPECT_EQ(system_hook_runs, 1);
    // A wait that ended at the signal would take only about 50 ms. There is no upper bound, as a
    // busy machine may wake the thread late.
    EXPECT_GE(spent, std::chrono::milliseconds(295));
    // The default action of SIGUSR1 ends the process, so the handler is given up only after the
    // poller has been joined and can send no more.
    signal(SIGUSR1, SIG_DFL);
    platform_set_signal_hook(nullptr);
    close(p[0]);
    close(p[1]);
}

TEST_F(main_loop_test, idle_pass_waits_one_second)
{
    int64_t start = clock.now_ms();
    main_loop_pass();
    EXPECT_EQ(clock.now_ms() - start, 1000);
    EXPECT_TRUE(modem.commands().empty()) << modem.transcript_text();
}

// An announcement taken in during the last pass: with the fast dialogue its message is read
// at once, by default after the pass's second; without one, both wait the second.
TEST_F(main_loop_test, announced_message_is_read_without_the_wait_only_with_the_fast_dialogue)
{
    struct announce_case {
        int fast;
        bool announced;
        bool waits;
    };
    const announce_case cases[] = {
        {0, true, true}, {1, true, false}, {1, false, true}, {0, false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.fast) + (c.announced ? " announced" : " idle"));
        modem.clear_transcript();
        modem_state.fast_dialogue = c.fast;
        // Marks where this case's commands begin, so that a read from an earlier case is not taken
        // for one of this case.
        size_t commands = modem.commands().size();
        if (c.announced) {
            sim_sms sms;
            sms.text = "announced";
            // The message must be in the modem before its index goes into the queue, because the
            // pass reads it from there by that index.
            int index = modem.store(sms);
            (void)snprintf(modem_state.cmti_queue, sizeof modem_state.cmti_queue, "%d,", index);
        }
        int64_t start = clock.now_ms();
        main_loop_pass();
        const auto &sent = modem.commands();
        bool read = false;
        for (size_t i = commands; i < sent.size(); ++i) {
            // rfind with position 0 matches only at the start of the command.
            read = read || sent[i].rfind("AT+CMGR=", 0) == 0;
        }
        EXPECT_EQ(read, c.announced) << modem.transcript_text();
        // An entry left in the queue would have the same index read again in a later pass.
        EXPECT_EQ(modem_state.cmti_queue[0], '\0');
        if (c.waits) {
            // Only a lower bound, since the dialogue that reads a message can add time of its own
            // to the wait.
            EXPECT_GE(clock.now_ms() - start, 1000);
        } else {
            EXPECT_LT(clock.now_ms() - start, 1000);
        }
    }
}

// One age of the last rate update at the moment of the check, whether an update is due at that
// age, and the send rate expected after the pass.
struct rate_edge_case {
    long elapsed_s;
    bool updates;
    int send_rate;
};

TEST_F(main_loop_test, rate_update_edges)
{
    // Five messages are sent in each case. At 120 and 121 s two whole minutes count, 5 / 2 = 2; at
    // 300 s it is 5 / 5 = 1. At 119 s nothing is due and the preset 9 stays.
    const rate_edge_case cases[] = {
        {119, false, 9}, {120, true, 2}, {121, true, 2}, {300, true, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.elapsed_s);
        modem_state.last_rate_update_time = check_time() - c.elapsed_s;
        // Keeps the sweep out of this pass, as it would send commands of its own.
        modem_state.last_sweep_time = check_time();
        time_t before = modem_state.last_rate_update_time;
        modem_state.sent_in_period = 5;
        modem_state.recv_in_period = 3;
        modem_state.send_rate = 9;
        int csq_before = modem.count_commands("AT+CSQ");
        main_loop_pass();
        EXPECT_EQ(modem_state.send_rate, c.send_rate);
        if (c.updates) {
            EXPECT_EQ(modem.count_commands("AT+CSQ"), csq_before + 1);
            EXPECT_EQ(modem_state.sent_in_period, 0u);
            EXPECT_EQ(modem_state.recv_in_period, 0u);
            EXPECT_EQ(modem_state.last_rate_update_time, clock.now_s());
        } else {
            EXPECT_EQ(modem.count_commands("AT+CSQ"), csq_before);
            EXPECT_EQ(modem_state.sent_in_period, 5u);
            EXPECT_EQ(modem_state.last_rate_update_time, before);
        }
    }
}

TEST_F(main_loop_test, sweep_edges)
{
    // The sweep is due only beyond 1200 s, unlike the rate update, which is already due at exactly
    // 120 s.
    for (long elapsed_s : {1200L, 1201L}) {
        SCOPED_TRACE(elapsed_s);
        modem_state.last_sweep_time = check_time() - elapsed_s;
        modem_state.last_rate_update_time = check_time();
        time_t before = modem_state.last_sweep_time;
        size_t commands_before = modem.commands().size();
        main_loop_pass();
        if (elapsed_s == 1200) {
            EXPECT_EQ(modem_state.last_sweep_time, before);
            EXPECT_EQ(modem.commands().size(), commands_before);
        } else {
            EXPECT_EQ(modem_state.last_sweep_time, clock.now_s());
            EXPECT_GE(modem.count_commands("AT+CMGL"), 1) << modem.transcript_text();
        }
    }
}

TEST_F(main_loop_test, each_sigusr2_owes_one_fifo_line)
{
    install_early_signal_handlers();
    struct sigusr2_case {
        uint8_t enabled;
        uint8_t index;
        const char *line;
    };
    // An enabled modem answers with a Msg_Modem line and a disabled one with busy; both carry the
    // modem's index.
    const sigusr2_case cases[] = {
        {1, 0, "Msg_Modem:0:1:4294967295\n"},
        {0, 0, "busy:0\n"},
        {1, 5, "Msg_Modem:5:1:4294967295\n"},
        {0, 5, "busy:5\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        modem_state.modem_enabled = c.enabled;
        modem_state.modem_index = c.index;
        // raise returns only after the handler has run, so the two signals are counted one by one
        // and cannot merge into a single pending one. The pass then owes two lines.
        raise(SIGUSR2);
        raise(SIGUSR2);
        main_loop_pass();
        EXPECT_EQ(fifo_lines(), std::string(c.line) + c.line);
        EXPECT_EQ(take_sigusr2_count(), 0);
        EXPECT_EQ(logs.count("sigusr2 was triggered. Preempt current send job."), 2);
        logs.clear();
        main_loop_pass();
        EXPECT_EQ(fifo_lines(), "") << "answered twice";
    }
    signal(SIGUSR2, SIG_DFL);
}

TEST_F(main_loop_test, reregister_file_is_consumed_only_by_its_own_modem)
{
    struct reregister_case {
        uint8_t daemon_index;
        bool consumed;
    };
    // The case that leaves the file alone comes first: logs is not cleared in between, so the
    // message of a reset would still be there for a later case that expects none.
    const reregister_case cases[] = {{2, false}, {3, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.daemon_index);
        root.write_file("/var/run/reregister_now.3", "");
        modem_state.modem_index = c.daemon_index;
        int before = modem.count_commands("AT+CFUN=1");
        main_loop_pass();
        EXPECT_EQ(root.exists("/var/run/reregister_now.3"), !c.consumed);
        EXPECT_EQ(modem.count_commands("AT+CFUN=1"), before + (c.consumed ? 1 : 0));
        EXPECT_EQ(logs.contains("Re-register modem. Call reset modem."), c.consumed);
    }
    EXPECT_FALSE(root.exists("/var/run/reregister_now"));
}

// A request that appears while the daemon waits is taken in that same pass; a file another
// modem or program makes in the folder neither ends the wait nor re-registers.
TEST_F(main_loop_test, reregister_file_made_during_the_wait_is_taken_in_that_pass)
{
    struct made_case {
        const char *name;
        bool consumed;
    };
    const made_case cases[] = {
        {"/var/run/reregister_now.3", true},
        {"/var/run/reregister_now.4", false},
        {"/var/run/reregister_now.33", false},
        {"/var/run/unrelated", false},
    };
    modem_state.modem_index = 3;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        int before = modem.count_commands("AT+CFUN=1");
        int64_t start = clock.now_ms();
        std::string name = c.name;
        clock.at(start + 400, [this, name] { root.write_file(name, ""); });
        main_loop_pass();
        EXPECT_EQ(root.exists(c.name), !c.consumed);
        EXPECT_EQ(modem.count_commands("AT+CFUN=1"), before + (c.consumed ? 1 : 0));
        EXPECT_EQ(logs.contains("Re-register modem. Call reset modem."), c.consumed);
        if (c.consumed) {
            int64_t reset_at = -1;
            for (const auto &e : modem.transcript()) {
                if (!e.from_modem && e.at_ms >= start && e.text.rfind("AT+CFUN=1", 0) == 0) {
                    reset_at = e.at_ms;
                    break;
                }
            }
            // Right after the ESC that ends any text entry and the quiet that follows it.
            EXPECT_GE(reset_at, start + 400) << "taken when it appeared";
            EXPECT_LE(reset_at, start + 400 + 200) << "taken when it appeared";
        } else {
            EXPECT_EQ(clock.now_ms() - start, 1000) << "the wait must go on";
        }
    }
    // The next request is seen as well, once.
    int before = modem.count_commands("AT+CFUN=1");
    clock.at(clock.now_ms() + 100, [this] { root.write_file("/var/run/reregister_now.3", ""); });
    main_loop_pass();
    main_loop_pass();
    EXPECT_FALSE(root.exists("/var/run/reregister_now.3"));
    EXPECT_EQ(modem.count_commands("AT+CFUN=1"), before + 1);
}

// The folder taken away under the watch: the daemon goes back to looking for the file every
// pass, so a request made once the folder is back is still taken, once.
TEST_F(main_loop_test, reregister_file_is_taken_after_its_folder_went_away)
{
    modem_state.modem_index = 3;
    // Writing a file makes sure that the folder exists during the first pass, before it is
    // removed.
    root.write_file("/var/run/placeholder", "");
    main_loop_pass();
    std::filesystem::remove_all(root.at("/var/run"));
    // Two passes run without the folder, and neither may mistake its removal for a request.
    main_loop_pass();
    main_loop_pass();
    EXPECT_EQ(modem.count_commands("AT+CFUN=1"), 0);
    std::filesystem::create_directories(root.at("/var/run"));
    root.write_file("/var/run/reregister_now.3", "");
    ASSERT_TRUE(root.exists("/var/run/reregister_now.3"));
    main_loop_pass();
    EXPECT_FALSE(root.exists("/var/run/reregister_now.3"));
    EXPECT_EQ(modem.count_commands("AT+CFUN=1"), 1);
    // Another pass shows that the request was used up and causes no second reset.
    main_loop_pass();
    EXPECT_EQ(modem.count_commands("AT+CFUN=1"), 1);
}

// The folder replaced under a live watch (renamed away and made anew, or a file system
// mounted over it): the watch would stay on the old folder, so a request in the new one must
// still be taken within a pass or two.
TEST_F(main_loop_test, reregister_file_is_taken_after_its_folder_was_replaced)
{
    struct replace_case {
        const char *name;
        bool mount;
    };
    for (const replace_case c :
         {replace_case{"renamed and made anew", false}, replace_case{"mounted over", true}}) {
        SCOPED_TRACE(c.name);
        if (c.mount && geteuid() != 0) {
            continue; // mounting needs root
        }
        // In a child: the mount goes into a mount namespace of its own.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            modem_state.modem_index = 3;
            main_loop_pass(); // the watch is set up on the folder of now
            std::string run = root.at("/var/run");
            if (c.mount) {
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", run.c_str(), "tmpfs", 0, "size=64k") != 0) {
                    _exit(3);
                }
            } else if (rename(run.c_str(), (run + ".old").c_str()) != 0 ||
                       mkdir(run.c_str(), 0755) != 0) {
                _exit(3);
            }
            root.write_file("/var/run/reregister_now.3", "");
            main_loop_pass();
            main_loop_pass();
            bool taken =
                !root.exists("/var/run/reregister_now.3") && modem.count_commands("AT+CFUN=1") == 1;
            _exit(taken ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 3) << "could not replace the folder";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the request in the new folder was not taken";
        std::filesystem::remove_all(root.at("/var/run.old"));
        std::filesystem::remove(root.at("/var/run/reregister_now.3"));
    }
}

TEST_F(main_loop_test, command_datagram_is_read_in_the_pass)
{
    // Starting from 0, the value 12 can come only from the command.
    modem_state.max_dial_digits = 0;
    std::string cmd = "cmd set_international_num_dial 12";
    ASSERT_EQ(send(server_end, cmd.data(), cmd.size(), 0), static_cast<ssize_t>(cmd.size()));
    int64_t start = clock.now_ms();
    main_loop_pass();
    EXPECT_EQ(modem_state.max_dial_digits, 12);
    EXPECT_LT(clock.now_ms() - start, 1000) << "a ready socket must end the wait";
}

// A burst waits in the socket: one pass takes all of it, so nothing waits behind the pass's
// submission for the kernel to drop.
TEST_F(main_loop_test, every_waiting_datagram_is_taken_in_one_pass)
{
    modem_state.modem_enabled = 0; // nothing is submitted: the queue shows what was taken
    for (int id = 1; id <= 20; ++id) {
        std::string text = "job " + std::to_string(id);
        std::string cmd = "message " + std::to_string(id) + "^|^+4912345^|^0^|^" +
                          std::to_string(text.size()) + "^|^" + text;
        ASSERT_EQ(send(server_end, cmd.data(), cmd.size(), 0), static_cast<ssize_t>(cmd.size()));
    }
    main_loop_pass();
    EXPECT_EQ(modem_state.sendqueue_jobs, 20) << logs.dump();
    char left[16];
    EXPECT_LT(recv(modem_state.commfd, left, sizeof left, MSG_DONTWAIT), 0) << "one was left";
}

TEST_F(main_loop_test, interrupted_wait_goes_on_for_the_rest_of_the_second)
{
    // A wait that fails with EINTR, and one that acts on the signal and waits on.
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "EINTR" : "signal acted on inside the wait");
        logs.clear();
        if (fails) {
            clock.inject_eintr(1);
        } else {
            clock.inject_signal_in_waits(1);
        }
        int64_t start = clock.now_ms();
        main_loop_pass();
        // The interruption is logged once, whether the wait reports it as an error or deals with
        // it inside.
        EXPECT_EQ(logs.count("Select was interupted."), 1);
        EXPECT_EQ(clock.now_ms() - start, 1000);
    }
}

TEST_F(main_loop_test, a_clock_set_back_restarts_every_period_from_now)
{
    // The clock stepped back 1200 s: every period began "in the future".
    time_t ahead = check_time() + 1200;
    modem_state.last_sweep_time = ahead;
    modem_state.last_rate_update_time = ahead;
    modem_state.modem_enabled = 1;
    // Taken before the pass, because the same call afterwards would already give a second more.
    time_t checked = check_time();
    main_loop_pass();
    EXPECT_EQ(modem_state.last_sweep_time, checked);
    EXPECT_EQ(modem_state.last_rate_update_time, checked);

    // From then on the periods run as usual: the update 120 s later, the sweep 1201 s later.
    int csq_before = modem.count_commands("AT+CSQ");
    // With the second that the pass itself waits, the update is 121 s old at the check, while the
    // sweep is still far from due.
    clock.advance_ms(120 * 1000);
    main_loop_pass();
    EXPECT_EQ(modem.count_commands("AT+CSQ"), csq_before + 1);
    // Since the restart at least 120 + 1 + 1080 + 1 = 1202 s have passed at this check, which is
    // more than the 1200 s of the sweep.
    clock.advance_ms(1080 * 1000);
    main_loop_pass();
    EXPECT_GE(modem.count_commands("AT+CMGL"), 1) << modem.transcript_text();
}

TEST_F(main_loop_test, format_and_character_set_follow_the_configuration)
{
    // Text mode is both configured and in force, so no format change interferes. The wanted
    // character set 2 differs from the modem's 0, which calls for exactly one AT+CSCS.
    modem_state.pdu_mode_status_config = 0;
    modem_state.pdu_mode_status = 0;
    modem_state.user_enctype = 2;
    modem_state.modem_enctype = 0;
    main_loop_pass();
    EXPECT_EQ(modem.count_commands("AT+CSCS"), 1) << modem.transcript_text();
    EXPECT_EQ(modem_state.modem_enctype, 2);
    main_loop_pass();
    EXPECT_EQ(modem.count_commands("AT+CSCS"), 1) << "set again though already in force";

    // In PDU mode the character set is left alone.
    modem_state.pdu_mode_status_config = 1;
    modem_state.pdu_mode_status = 1;
    // Asks for yet another character set, so that a missing command is due to PDU mode and not to
    // a set already in force.
    modem_state.user_enctype = 1;
    main_loop_pass();
    EXPECT_EQ(modem.count_commands("AT+CSCS"), 1);

    // A format that differs from the configured one re-runs the init commands.
    modem_state.pdu_mode_status = 0;
    int cmgf_before = modem.count_commands("AT+CMGF");
    main_loop_pass();
    EXPECT_GT(modem.count_commands("AT+CMGF"), cmgf_before) << modem.transcript_text();
}

TEST_F(main_loop_test, negative_descriptors_stay_out_of_the_wait)
{
    modem_state.ttyfd = -1;
    modem_state.commfd = -1;
    int64_t start = clock.now_ms();
    main_loop_pass();
    // If -1 made the wait fail or counted as ready, the pass would end before its second was over.
    EXPECT_EQ(clock.now_ms() - start, 1000);
}
TEST_F(main_loop_test, a_closed_port_is_tried_again_every_30_seconds_meanwhile_busy)
{
    // The port went away and nothing is at its path yet.
    modem_state.port_closed = 1;
    modem_state.port_reopen_tried = clock.now_s();
    modem_state.modem_enabled = 0;
    size_t commands_before = modem.commands().size();
    // Each pass takes a second, so 65 of them cover the tries at 30 and 60 s and end well before
    // the one at 90 s.
    for (int pass = 0; pass < 65; ++pass) {
        main_loop_pass();
    }
    EXPECT_EQ(logs.count("Error Opening"), 2) << "one try at 30 s, one at 60 s";
    EXPECT_EQ(logs.count("/dev/ttyMU1a: No such file or directory"), 2) << logs.dump();
    EXPECT_EQ(modem.commands().size(), commands_before) << "nothing goes to a closed port";
    EXPECT_EQ(modem_state.port_closed, 1);

    install_early_signal_handlers();
    raise(SIGUSR2);
    // The modem is still disabled while its port is closed, so the signal is answered with the
    // busy line and not left without one.
    main_loop_pass();
    EXPECT_EQ(fifo_lines(), "busy:0\n");
    signal(SIGUSR2, SIG_DFL);
}
} // namespace

namespace
{
// The modem family answers every AT+WIND=9 with a fresh +WIND: 4 once its SIM is up, and the
// daemon re-initialises on +WIND: 4 (its list holds AT+WIND=9): one indication must lead to
// one re-initialisation, not to a circle.
TEST_F(main_loop_test, a_ready_indication_after_every_wind_command_is_no_circle)
{
    // Two answers come sooner than a pass's one-second wait would end and one takes longer, so it
    // reaches the daemon in a later pass.
    for (int64_t answer_ms : {10, 600, 3000}) {
        SCOPED_TRACE(answer_ms);
        modem.set_command_delay_ms("AT+WIND", answer_ms);
        modem_state.reinit_on_ready = 1;
        const int before = modem.count_commands("AT+WIND=9");
        // Only this indication comes from the test. Further ones are the modem's answers to the
        // daemon's own AT+WIND=9.
        modem.push_wind(4);
        // Ten minutes of fake time let a circle show itself: with 3 s per answer it could send up
        // to 200 commands, and more with the shorter delays, against the 2 allowed.
        const int64_t end = clock.now_ms() + 600000;
        while (clock.now_ms() < end) {
            main_loop_pass();
        }
        EXPECT_LE(modem.count_commands("AT+WIND=9") - before, 2) << modem.transcript_text();
        // Without this lower bound a daemon that ignored the indication altogether would pass too.
        EXPECT_GE(modem.count_commands("AT+WIND=9") - before, 1);
    }
}
} // namespace
