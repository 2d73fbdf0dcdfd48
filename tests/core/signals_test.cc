#include "daemon/core/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "common-quillpost/log.h"
#include "common-quillpost/text.h"
#include "daemon/core/smsserver.h"
#include "daemon/core/stats.h"
#include "daemon/modem/reset.h"
#include "daemon/modem/signal_pacing.h"
#include "daemon/modem/sim_status.h"
#include "daemon/peers/smsserver_out.h"
#include "daemon/sendqueue/job_intake.h"
#include "daemon/state/modem_state.h"
#include "tests/support/fixture.h"
#include "tools/modemsim/sim_modem.h"

namespace
{
constexpr int modem_fd = 1000;
// What a shutdown writes for the state set in the constructor: the signal value goes from -71 to 0
// and the SIM status from Enabled to inactive, while the count of 12 is kept.
const char *const shutdown_stats =
    "sigVal=0\nsmsCount=12\nsend_rate=0\nrecv_rate=0\nsim_status=Disabled - SIM Inactive\n";

// Answers any request with 0 and touches no device, so a reset can run without hardware.
int no_reset_line(int, unsigned long, const int32_t *)
{
    return 0;
}

// The shutdown paths run in a death-test child; the files they leave are checked here.
class signals_test : public modem_fixture
{
  protected:
    signals_test()
    {
        copy_text(modem_state.global_ttySX, "/dev/ttyMU1c");
        // Index 2 goes with the letter c of the tty, and selects both the statistics file
        // sms_stats_modem2 and the third byte of the status segment.
        modem_state.modem_index = 2;
        modem_state.smsCount = 12;
        copy_text(modem_state.sigVal, "-71");
        copy_text(modem_state.sim_status, "Enabled");
    }
    // A private status segment of 4 bytes standing in for the appliance's.
    void attach_status_segment()
    {
        modem_state.shm_status_id = shmget(IPC_PRIVATE, 4, IPC_CREAT | 0600);
        ASSERT_GE(modem_state.shm_status_id, 0);
        modem_state.shm_status = static_cast<char *>(shmat(modem_state.shm_status_id, nullptr, 0));
        ASSERT_NE(modem_state.shm_status, reinterpret_cast<char *>(-1));
        // One byte for each of the four modems, all set to '1', so that a write to the wrong
        // position shows.
        memcpy(modem_state.shm_status, "1111", 4);
        modem_state.number_of_modems = 4;
        modem_state.shm_status_size = 4;
    }
    std::string status_bytes() const
    {
        // The length is given because the segment has no terminator.
        return std::string(modem_state.shm_status, 4);
    }
    // A System V segment outlives the process that made it, so a test that attaches one has to
    // remove it after its last look at the bytes.
    void remove_status_segment()
    {
        (void)shmdt(modem_state.shm_status);
        (void)shmctl(modem_state.shm_status_id, IPC_RMID, nullptr);
    }
};

// The missing statistics file after SIGUSR1 proves that the handler postponed the work; the file
// appears once act_on_signals has run, which also clears the pending flag.
TEST_F(signals_test, handlers_only_record)
{
    sig_usr1(SIGUSR1);
    EXPECT_TRUE(sigusr1_pending());
    EXPECT_FALSE(root.exists("/var/run/sms_stats_modem2")) << "the handler did the work itself";
    sig_usr2(SIGUSR2);
    sig_usr2(SIGUSR2);
    sig_usr2(SIGUSR2);
    // Three signals count as three, not as one flag, and taking the count sets it back to 0.
    EXPECT_EQ(take_sigusr2_count(), 3);
    EXPECT_EQ(take_sigusr2_count(), 0);
    act_on_signals();
    EXPECT_FALSE(sigusr1_pending());
    EXPECT_NE(root.read_file("/var/run/sms_stats_modem2").find("sigVal=-71\n"), std::string::npos);
}

TEST_F(signals_test, sigterm_runs_the_shutdown_sequence)
{
    attach_status_segment();
    EXPECT_EXIT(
        {
            install_signal_handlers();
            raise(SIGTERM);
            act_on_signals();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(root.read_file("/var/run/sms_stats_modem2"), shutdown_stats);
    // The child works on the same shared memory, so its write is visible here: index 2 turns
    // "1111" into "1101".
    EXPECT_EQ(status_bytes(), "1101") << "only this modem's byte becomes 0";
    remove_status_segment();
}

// The shutdown reports the queued jobs; a wait inside that report (a stalled SMS server) sees
// SIGTERM again, which must not start a second shutdown that cuts the first report short.
TEST_F(signals_test, sigterm_seen_again_inside_the_shutdown_lets_it_finish)
{
    EXPECT_EXIT(
        {
            log_set_stderr_enabled(true);
            int server = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            copy_text(addr.sun_path, root.at("/var/run/UNIXSOCKET").c_str());
            if (bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
                _exit(3);
            }
            modem_state.unix_sockfd = start_unix_domain("/var/run/UNIXSOCKET");
            while (sendto(modem_state.unix_sockfd, "x", 1, MSG_DONTWAIT,
                          reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 1) {
            }
            char first[] = "message 1^|^+4912345^|^0^|^2^|^hi";
            char second[] = "message 2^|^+4912345^|^0^|^2^|^hi";
            sendqueue_jobs_process_cmd(first);
            sendqueue_jobs_process_cmd(second);
            install_early_signal_handlers();
            install_signal_handlers();
            raise(SIGTERM);
            clock.inject_signal_in_waits(1);
            act_on_signals();
        },
        ::testing::ExitedWithCode(0),
        "Job 1 not listed.*SMSGapi 1 4.*Message to SMS Server failed.*Job 2 not listed.*"
        "SMSGapi 2 4.*Outcome of job 2 kept until the SMS server is back.*"
        "Outcome of job 1 lost at the shutdown.*Outcome of job 2 lost at the shutdown.*"
        "calling exit");
}

TEST_F(signals_test, sigterm_ends_a_reset_that_never_finishes)
{
    sim_modem modem(clock);
    clock.attach(modem_fd, &modem);
    // The modem gives no answers, so the reset is still busy when the signal arrives.
    modem.silence_for_ms(-1);
    modem_state.ttyfd = modem_fd;
    set_reset_request(no_reset_line);
    // The signal arrives five virtual minutes into the reset; the wait or pause it interrupts
    // runs the hook.
    clock.at(clock.now_ms() + 300000, [this] {
        raise(SIGTERM);
        clock.inject_eintr(1);
        clock.inject_signal_in_pauses(1);
    });
    EXPECT_EXIT(
        {
            install_early_signal_handlers();
            install_signal_handlers();
            resetmodem(modem_fd);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(root.read_file("/var/run/sms_stats_modem2"), shutdown_stats);
    // The reset request is global and would otherwise stay replaced for later tests.
    set_reset_request(nullptr);
}

// Nothing calls act_on_signals here: the handler has to do the shutdown itself, since the program
// cannot carry on after a segment violation. The pattern fixes the order of its two log lines, the
// cause first and the exit second.
TEST_F(signals_test, sigsegv_shuts_down_with_its_own_line)
{
    attach_status_segment();
    EXPECT_EXIT(
        {
            log_set_stderr_enabled(true);
            install_signal_handlers();
            raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(0),
        "\\[[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]+:[0-9]{2}:[0-9]+\\.[0-9]{3}\\] "
        "bolm: [0-9]+: sig_segv: tty\\[/dev/ttyMU1c\\]: segment violation\n\n"
        "\\[[^]]*\\] bolm: [0-9]+: sig_segv: tty\\[/dev/ttyMU1c\\]: calling exit\\(0\\)\n\n");
    EXPECT_EQ(root.read_file("/var/run/sms_stats_modem2"), shutdown_stats);
    EXPECT_EQ(status_bytes(), "1101");
    remove_status_segment();
}
} // namespace
