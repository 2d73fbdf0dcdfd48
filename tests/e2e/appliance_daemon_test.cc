// Whole daemons on a simulated appliance: the real binary, one per modem, against simulated
// modems on pseudo-terminals, with the peers played by the appliance. Time runs scaled, so the
// protocol's pauses take a fraction of their length.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/appliance_daemons.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/script.h"

namespace
{

// Eight daemons at once: each on its own port, status byte, pid slot and log identity; each
// sends and receives; each answers SIGUSR1, SIGUSR2 and SIGTERM.
TEST_F(appliance_daemons, eight_modems_each_send_receive_and_answer_signals)
{
    start(8);
    // Status bytes 0..7.
    for (int m = 0; m < 8; ++m) {
        ASSERT_GE(app->wait_for(0, "status:" + std::to_string(m) + " 1", quick_s), 0) << tail();
    }
    // Pid records: slot m holds the tty path and the low 16 bits of the daemon's pid.
    std::string pids = app->read_file("/var/run/bolm_pid_file");
    ASSERT_EQ(pids.size(), 160u);
    for (int m = 0; m < 8; ++m) {
        SCOPED_TRACE(m);
        std::string rec = pids.substr(static_cast<size_t>(m) * 20, 20);
        EXPECT_EQ(std::string(rec.c_str()), simapp::tty_path(m));
        uint16_t pid16 = 0;
        memcpy(&pid16, rec.data() + 16, 2);
        EXPECT_EQ(pid16, static_cast<uint16_t>(app->daemon_pid(m) & 0xffff));
        EXPECT_EQ(rec[18], '\0');
        EXPECT_EQ(rec[19], '\0');
    }
    // System-log identities: every daemon logs under its own.
    for (int m = 0; m < 8; ++m) {
        std::string ident = "log:" + std::to_string(m) + " ";
        EXPECT_GT(count(ident), 0u) << "nothing logged as " << simapp::syslog_identity(m);
        for (const auto &l : app->grep(ident)) {
            ASSERT_NE(l.find(" " + simapp::syslog_identity(m) + ": "), std::string::npos) << l;
        }
    }

    // Each modem sends one job: its own port, its own dialogue, its own outcome line.
    for (int m = 0; m < 8; ++m) {
        std::string id = std::to_string(100 + m);
        std::string number = "+49170000" + std::to_string(m);
        run({"message " + std::to_string(m) + " " + id + " " + number + " hello modem " +
             std::to_string(m)});
    }
    for (int m = 0; m < 8; ++m) {
        std::string id = std::to_string(100 + m);
        std::string number = "+49170000" + std::to_string(m);
        EXPECT_GE(app->wait_for(0, "at:" + std::to_string(m) + " <- AT+CMGS=" + number, step_s), 0)
            << tail();
        EXPECT_GE(app->wait_for(0, "fifo Msg_Modem:" + std::to_string(m) + ":1:" + id, step_s), 0)
            << tail();
        EXPECT_GE(app->wait_for(0, "server SMSGapi " + id + " 0", step_s), 0) << tail();
    }
    // No daemon sent another modem's message.
    for (int m = 0; m < 8; ++m) {
        for (int other = 0; other < 8; ++other) {
            if (other != m) {
                EXPECT_EQ(count("at:" + std::to_string(other) + " <- AT+CMGS=+49170000" +
                                std::to_string(m)),
                          0u);
            }
        }
    }

    // Each modem receives one message, handed on with its own modem number.
    for (int m = 0; m < 8; ++m) {
        ASSERT_TRUE(app->modem_control(
            m, simapp::sim_control_line("push", "+1555000" + std::to_string(m), "to modem")));
    }
    for (int m = 0; m < 8; ++m) {
        EXPECT_GE(app->wait_for(0,
                                "server SMSG" + std::to_string(m) + "^|^+1555000" +
                                    std::to_string(m) + "^|^",
                                step_s),
                  0)
            << tail();
    }

    // SIGUSR1: a current statistics file; the sent message is counted.
    size_t from = app->event_count();
    run({"signal all USR1"});
    for (int m = 0; m < 8; ++m) {
        EXPECT_GE(app->wait_for(from, "stats:" + std::to_string(m) + " sigVal=", quick_s), 0)
            << tail();
        std::string stats = app->read_file("/var/run/sms_stats_modem" + std::to_string(m));
        EXPECT_NE(stats.find("smsCount=1\n"), std::string::npos) << stats;
        EXPECT_NE(stats.find("sim_status=Enabled\n"), std::string::npos) << stats;
    }

    // SIGUSR2: one line per signal, of the enabled form.
    from = app->event_count();
    run({"signal all USR2"});
    for (int m = 0; m < 8; ++m) {
        EXPECT_GE(
            app->wait_for(from, "fifo Msg_Modem:" + std::to_string(m) + ":1:4294967295", quick_s),
            0)
            << tail();
    }

    // SIGTERM: status byte "0", final statistics, exit status 0.
    for (int m = 0; m < 8; ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(app->stop_daemon(m, quick_s), 0) << tail();
        EXPECT_EQ(app->status_byte(m), '0');
        std::string stats = app->read_file("/var/run/sms_stats_modem" + std::to_string(m));
        EXPECT_NE(stats.find("sigVal=0\n"), std::string::npos) << stats;
        EXPECT_NE(stats.find("sim_status=Disabled - SIM Inactive\n"), std::string::npos) << stats;
        for (int later = m + 1; later < 8; ++later) {
            EXPECT_TRUE(app->daemon_running(later)) << "stopping one stopped " << later;
        }
    }
}

// The load distributor goes away while jobs finish: the daemons go on, report the job to the
// SMS server, and log that the FIFO cannot be written.
TEST_F(appliance_daemons, fifo_reader_gone_while_jobs_finish)
{
    start(4);
    run({"fifo close"});
    for (int m = 0; m < 4; ++m) {
        run({"message " + std::to_string(m) + " " + std::to_string(200 + m) + " +4912345 bye"});
    }
    for (int m = 0; m < 4; ++m) {
        std::string n = std::to_string(m);
        EXPECT_GE(app->wait_for(0, "server SMSGapi " + std::to_string(200 + m) + " 0", step_s), 0)
            << tail();
        // Standard error carries every log line; the system log may drop some under load.
        EXPECT_GE(
            app->wait_for(0, "^err:" + n + " .*send_to_ld_fifo: .*Write FIFO Error", quick_s, true),
            0)
            << "modem " << m << " did not log the failed write\n"
            << tail();
    }
    // Still running, still serving: a second job goes through with the FIFO still closed.
    for (int m = 0; m < 4; ++m) {
        EXPECT_TRUE(app->daemon_running(m)) << tail();
    }
    run({"message 2 299 +4912345 still here", "wait 45 server SMSGapi 299 0"});
    EXPECT_EQ(count("daemon:"), 4u) << "only the four start lines, no exit\n" << tail();
    EXPECT_TRUE(app->grep("fifo Msg_Modem:").empty());
}

// A re-register request file is consumed by its own modem's daemon only.
TEST_F(appliance_daemons, reregister_request_reaches_one_modem_only)
{
    start(4);
    size_t from = app->event_count();
    run({"reregister 2", "mark"});
    EXPECT_GE(app->wait_for(from, "at:2 <- AT+CFUN=1", step_s), 0) << tail();
    // The reset runs its initialisation again before the daemon serves anything else.
    EXPECT_GE(app->wait_for(from, "at:2 <- AT+CNMI=2,2,0,0,0", step_s), 0) << tail();
    EXPECT_FALSE(std::filesystem::exists(app->at("/var/run/reregister_now.2")));
    for (int m : {0, 1, 3}) {
        EXPECT_EQ(app->wait_for(from, "at:" + std::to_string(m) + " <- AT+CFUN", 0), -1)
            << "modem " << m << " was re-registered too\n"
            << tail();
    }
    // Modem 2 still sends after its re-registration.
    run({"message 2 31 +4912345 after reregister", "wait 45 server SMSGapi 31 0"});
}

// A job file whose job was not finished when the daemon stopped is sent after the restart,
// and its line leaves the unfinished-jobs file only then.
TEST_F(appliance_daemons, restart_resumes_job_files)
{
    start(1);
    // Without a SIM the modem is disabled and the job waits at the front of the queue.
    run({"modem 0 sim out", "wait 30 at:0 -> +WIND: 0", "wait 10 status:0 0"});
    // Disabled, the daemon answers SIGUSR2 with the busy line.
    run({"signal 0 USR2", "wait 10 fifo busy:0"});
    run({"job 0 77 3 +4911111,+4922222 resumed after a restart"});
    std::string path;
    for (const auto &l : app->grep("udp:0 :40403 api ")) {
        path = l.substr(l.find("api ") + 4);
    }
    ASSERT_FALSE(path.empty());
    // Taken in: listed for a restart, not sent.
    ASSERT_TRUE(eventually([&] {
        return app->read_file("/var/run/unfinished_jobs").find(path + "\n") != std::string::npos;
    })) << tail();
    EXPECT_EQ(app->stop_daemon(0, quick_s), 0) << tail();
    EXPECT_EQ(count("AT+CMGS"), 0u) << tail();
    EXPECT_TRUE(std::filesystem::exists(path)) << "the job file belongs to the daemon until sent";
    EXPECT_NE(app->read_file("/var/run/unfinished_jobs").find(path + "\n"), std::string::npos);

    size_t from = app->event_count();
    run({"modem 0 sim in"});
    ASSERT_TRUE(app->start_daemon(0));
    EXPECT_GE(app->wait_for(from, "at:0 <- AT+CMGS=+4911111", ready_s), 0) << tail();
    EXPECT_GE(app->wait_for(from, "at:0 <- AT+CMGS=+4922222", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(from, "fifo Msg_Modem:0:1:77", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(from, "server SMSGapi 77 0", step_s), 0) << tail();
    // The datagram goes out just before the job leaves the queue with its line and file.
    EXPECT_TRUE(eventually([&] {
        return app->read_file("/var/run/unfinished_jobs").find(path) == std::string::npos &&
               !std::filesystem::exists(path);
    })) << app->read_file("/var/run/unfinished_jobs");
}

// The demo's script, step by step: it must keep passing as the daemon changes.
TEST_F(appliance_daemons, demo_script_passes)
{
    std::filesystem::path script_path =
        std::filesystem::path(__FILE__).parent_path() / "../../tools/appliance/demo.script";
    std::ifstream in(script_path);
    ASSERT_TRUE(in) << script_path;
    start(1);
    std::string line;
    int steps = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(script->run(line), simapp::command_result::COMMAND_OK)
            << line << ": " << script->last_error() << "\n"
            << tail();
        steps += line.rfind("wait", 0) == 0 || line.rfind("saw", 0) == 0;
    }
    EXPECT_GT(steps, 20) << "the script lost its assertions";
}

// The daemon starts only once the load distributor reads the FIFO, and says so with its free
// line then.
TEST_F(appliance_daemons, startup_waits_for_the_fifo_reader)
{
    start(1, false);
    run({"fifo close", "start 0", "absent 3 fifo free:0"});
    EXPECT_TRUE(app->daemon_running(0));
    EXPECT_EQ(count("at:0 <- AT+CFUN=0"), 0u) << "the modem is reset only after the FIFO opened";
    run({"fifo open", "wait 30 at:0 <- AT+CFUN=0", "wait 30 fifo free:0"});
}

} // namespace
