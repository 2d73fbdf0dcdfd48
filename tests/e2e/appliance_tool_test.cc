// The simulated appliance itself: what it creates for the daemons, what it sees of them, how it
// handles the processes it starts, and its command language. A shell script stands in for the
// daemon here, so these tests need neither the daemon nor the simulated modem.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/appliance/appliance.h"
#include "tools/appliance/script.h"

namespace
{

using simapp::appliance;
using simapp::options;

// Upper limit in seconds for an event that must arrive. Checks that expect no event pass a much
// shorter limit of their own, such as 0.3, because they can only succeed by letting the time run
// out.
constexpr double wait_s = 5;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller. Binary mode and the stream copy keep zero bytes, which the check of
// the pid file relies on.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sends one datagram from a fresh, unbound socket. The assertions leave only this helper: a
// failure marks the test as failed, but the calling test goes on to its next line.
void send_datagram(const std::string &path, const std::string &text)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the copy below also takes the terminating zero, which has to fit into
    // sun_path.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ssize_t n =
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    // The result is held in n so that the socket is closed before the assertion can leave the
    // function.
    close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(text.size())) << strerror(errno);
}

// A stand-in daemon: reports its command line, environment and open descriptors on stderr,
// answers SIGUSR1, and ends with status 7 on SIGTERM.
class fake_daemon
{
  public:
    // Writes the script into a folder of its own, so several test processes can run side by side
    // without sharing a path.
    fake_daemon()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/bolm-fake-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/fake_bolm";
        std::ofstream f(path_);
        // The order of the script's lines matters: descriptors are listed first, then the traps
        // are set, then "ready" is printed. A test that has seen "ready" therefore knows that the
        // listing is complete and that a signal will be caught. The shell runs a trap only after
        // its foreground command ends, so the short sleep keeps the answer to a signal within
        // about 0.05 seconds.
        f << "#!/bin/sh\n"
             "echo \"args=$* root=$BOLM_ROOT scale=$BOLM_TIME_SCALE\" >&2\n"
             "for fd in /proc/$$/fd/*; do echo \"fd $(readlink $fd)\" >&2; done\n"
             "trap 'echo got-usr1 >&2' USR1\n"
             "trap 'echo got-term >&2; exit 7' TERM\n"
             "echo ready >&2\n"
             "while :; do sleep 0.05; done\n";
        // Closed before anyone runs it: the text must be flushed to disk, and executing a file
        // that is still open for writing can fail with ETXTBSY.
        f.close();
        chmod(path_.c_str(), 0755);
    }
    ~fake_daemon()
    {
        // The overload with an error code does not report a failed removal by throwing, which
        // would end the program from inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string &path() const
    {
        return path_;
    }

  private:
    std::string dir_;
    std::string path_;
};

// Settings for an appliance without modem or daemon processes. The binary named here is only a
// filler; a test that wants daemons has to set both bolm_binary and start_daemons, as the process
// test below does.
options quiet_options(int modems)
{
    options o;
    o.modems = modems;
    o.echo = false;
    o.start_modems = false;
    o.start_daemons = false;
    o.bolm_binary = "/bin/true";
    return o;
}

TEST(appliance_identity, ports_identities_and_models)
{
    struct row {
        int modem;
        int port;
        const char *tty;
        const char *ident;
    };
    // The rows cover the irregular spots. Modem 0 logs without a number in its identity, and the
    // ports are not consecutive: modem 6 has 40409 but modem 7 has 40411, so adding the modem
    // number to 40403 is wrong for the last one.
    const row rows[] = {
        {0, 40403, "/dev/ttyMU1a", "modem"},
        {1, 40404, "/dev/ttyMU1b", "bolm1-modem"},
        {6, 40409, "/dev/ttyMU1g", "bolm6-modem"},
        {7, 40411, "/dev/ttyMU1h", "bolm7-modem"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.modem);
        EXPECT_EQ(simapp::command_port_of_modem(r.modem), r.port);
        EXPECT_EQ(simapp::tty_path(r.modem), r.tty);
        EXPECT_EQ(simapp::syslog_identity(r.modem), r.ident);
        EXPECT_EQ(simapp::modem_of_identity(r.ident), r.modem);
    }
    // Modem numbers end at 7. Out of range, a port lookup gives 0 and an identity lookup gives -1;
    // a bare "bolm" belongs to no modem either.
    EXPECT_EQ(simapp::command_port_of_modem(8), 0);
    EXPECT_EQ(simapp::modem_of_identity("bolm"), -1);
    EXPECT_EQ(simapp::modem_of_identity("bolm8-modem"), -1);
    EXPECT_EQ(simapp::model_identifier(1), "LM-A01Z");
    EXPECT_EQ(simapp::model_identifier(4), "LM-D04Z");
    EXPECT_EQ(simapp::model_identifier(8), "LM-H08Z");
    EXPECT_EQ(simapp::model_identifier(2), "");
}

TEST(appliance_formats, syslog_records)
{
    struct row {
        const char *datagram;
        bool ok;
        int priority;
        const char *ident;
        const char *message;
    };
    // The identity ends at the first colon after the timestamp, so later colons stay in the
    // message: "bolm: a: b" gives "bolm" and "a: b". A day below 10 is padded with a space. The
    // refused rows lack the opening bracket, have a letter in the priority, have no colon after
    // the identity, or are too short to hold a timestamp.
    const row rows[] = {
        {"<135>Dec 20 22:57:15 modem: [12/20/26 22:57:15.123] hello", true, 135, "modem",
         "[12/20/26 22:57:15.123] hello"},
        {"<134>Jan  2 01:02:03 bolm7-modem: livelog: [SEND] : AT", true, 134, "bolm7-modem",
         "livelog: [SEND] : AT"},
        {"<135>Jan  2 01:02:03 bolm: a: b", true, 135, "bolm", "a: b"},
        {"135>Jan  2 01:02:03 modem: x", false, 0, "", ""},
        {"<1x5>Jan  2 01:02:03 modem: x", false, 0, "", ""},
        {"<135>Jan  2 01:02:03 modem x", false, 0, "", ""},
        {"<135>short", false, 0, "", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.datagram);
        simapp::syslog_record rec;
        ASSERT_EQ(simapp::parse_syslog_record(r.datagram, rec), r.ok);
        // For a refused record only the return value is checked; what the fields hold then is left
        // open.
        if (r.ok) {
            EXPECT_EQ(rec.priority, r.priority);
            EXPECT_EQ(rec.ident, r.ident);
            EXPECT_EQ(rec.message, r.message);
        }
    }
}

TEST(appliance_formats, message_command_and_printable)
{
    // The fields are id, number, encoding, length and text. In the second call the text "a^|^b"
    // counts 1 + 3 + 1 = 5 bytes.
    EXPECT_EQ(simapp::message_command(12, "+4912345", 0, "hello"),
              "message 12^|^+4912345^|^0^|^5^|^hello");
    // The length is the text's byte count, so a text holding the separator stays whole.
    EXPECT_EQ(simapp::message_command(3, "1", 2, "a^|^b"), "message 3^|^1^|^2^|^5^|^a^|^b");
    // The length 8 is passed explicitly to match the eight bytes written. Line ends become
    // backslash escapes, 0x1a and 0x1b become ^Z and ^[, and other bytes outside printable ASCII
    // become hexadecimal.
    EXPECT_EQ(simapp::printable(std::string("\r\nOK\x1a\x1b\x01\xe4", 8)),
              "\\r\\nOK^Z^[\\x01\\xe4");
}

TEST(appliance_formats, job_file_layout)
{
    // Sixty digits, longer than the 50 characters a number field can hold, to force the cut.
    std::string long_number(60, '7');
    std::string bytes = simapp::job_file_bytes(2, "hey", {"+4912345", long_number});
    // Three 32-bit integers make 12 bytes, the text adds 3, and each recipient takes a fixed 51
    // bytes: 12 + 3 + 102 = 117. The first recipient therefore starts at offset 15 and the second
    // at 66.
    ASSERT_EQ(bytes.size(), 12u + 3u + 2u * 51u);
    // The header is copied out in the machine's own byte order; the format has no fixed one, so
    // writer and reader must run on the same kind of machine.
    int32_t v[3];
    memcpy(v, bytes.data(), sizeof v);
    EXPECT_EQ(v[0], 2); // recipients
    EXPECT_EQ(v[1], 2); // encoding
    EXPECT_EQ(v[2], 3); // text length
    EXPECT_EQ(bytes.substr(12, 3), "hey");
    std::string first = bytes.substr(15, 51);
    EXPECT_EQ(std::string(first.c_str()), "+4912345");
    EXPECT_EQ(first.find_first_not_of('\0', 8), std::string::npos) << "zero padded";
    EXPECT_EQ(bytes.substr(66, 50), std::string(50, '7')) << "cut to the field";
    // Offset 66 + 50 = 116 is the last byte of the file; even a number that was cut keeps its
    // terminating zero.
    EXPECT_EQ(bytes[116], '\0');
}

// A segment left by a run that died at a key a new folder reuses is replaced; one still
// attached is never taken.
TEST(appliance_setup, a_stale_segment_at_the_key_is_replaced_an_attached_one_refused)
{
    const key_t key = 0x2a5e9d01;
    std::string why;
    // Created but never attached, which is the state a dead process leaves behind: System V
    // segments outlive their creator until they are removed.
    int stale = shmget(key, 4, IPC_CREAT | 0600);
    ASSERT_GE(stale, 0) << strerror(errno);
    int fresh = simapp::create_fresh_segment(key, 8, 0600, why);
    ASSERT_GE(fresh, 0) << why;
    // A different id shows that the old segment was removed and a new one made. Merely looking up
    // the key with size 8 would fail, since the old segment has only 4 bytes.
    EXPECT_NE(fresh, stale);
    struct shmid_ds ds {
    };
    ASSERT_EQ(shmctl(fresh, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 8u);

    // The attachment is what marks the segment as in use. The second call asks for the same key
    // and size, so the refusal can only come from the attachment.
    void *at = shmat(fresh, nullptr, 0);
    ASSERT_NE(reinterpret_cast<intptr_t>(at), -1) << strerror(errno);
    EXPECT_EQ(simapp::create_fresh_segment(key, 8, 0600, why), -1);
    EXPECT_NE(why.find("in use"), std::string::npos) << why;
    shmdt(at);
    // Without this removal the segment would stay in the system after the test process ends.
    shmctl(fresh, IPC_RMID, nullptr);
}

TEST(appliance_setup, creates_what_the_peers_provide_and_removes_it)
{
    // Kept outside the inner block, because the checks after it run once the appliance has been
    // destroyed and need the path and keys it used.
    std::string root;
    key_t status_key = -1;
    key_t aux_key = -1;
    {
        appliance app(quiet_options(4));
        ASSERT_TRUE(app.start()) << app.error();
        root = app.root();
        EXPECT_EQ(slurp(root + "/var/run/model-no"), "LM-D04Z\n");
        // One record of 20 zero bytes per modem: 4 * 20 = 80.
        EXPECT_EQ(slurp(root + "/var/run/bolm_pid_file"), std::string(80, '\0'));
        EXPECT_EQ(slurp(root + "/var/config/general_conf"), "log_level=3\n");
        EXPECT_NE(slurp(root + "/var/config/api.conf").find("pdu-status=disable\n"),
                  std::string::npos);
        for (int m = 0; m < 4; ++m) {
            EXPECT_TRUE(std::filesystem::exists(root + "/var/config/mdm" + std::to_string(m) +
                                                "_initstrings"));
        }
        EXPECT_TRUE(std::filesystem::exists(root + "/var/config/international_dialing"));
        EXPECT_TRUE(std::filesystem::exists(root + "/var/config/mung.conf"));
        struct stat st {
        };
        ASSERT_EQ(stat((root + "/var/run/LD_FIFO").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        ASSERT_EQ(stat((root + "/var/run/UNIXSOCKET").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        ASSERT_EQ(stat((root + "/dev/log").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));

        // The segments as the daemon asks for them: without creating, size and mode given.
        status_key = ftok(root.c_str(), 99);
        aux_key = ftok(root.c_str(), 9);
        int status_id = shmget(status_key, 4, 0666);
        ASSERT_GE(status_id, 0) << strerror(errno);
        // The kernel refuses a lookup that asks for more bytes than the segment has, so this pins
        // the size from above.
        EXPECT_LT(shmget(status_key, 5, 0666), 0) << "a bigger request must not fit";
        int aux_id = shmget(aux_key, 5, 0444);
        ASSERT_GE(aux_id, 0) << strerror(errno);
        struct shmid_ds ds {
        };
        ASSERT_EQ(shmctl(status_id, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_segsz, 4u);
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
        ASSERT_EQ(shmctl(aux_id, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_segsz, 5u);
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0444u);
        for (int m = 0; m < 4; ++m) {
            EXPECT_EQ(app.status_byte(m), '0');
        }
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    // Size 0 without flags is a pure lookup that matches a segment of any size. ENOENT then means
    // that the segment is gone, not that the size or the permissions were wrong.
    EXPECT_LT(shmget(status_key, 0, 0), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LT(shmget(aux_key, 0, 0), 0);
}

TEST(appliance_setup, given_folder_keeps_its_own_files)
{
    char tmpl[] = "/tmp/bolm-given-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/var/config");
    std::filesystem::create_directories(root + "/var/run");
    {
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // before the appliance starts.
        std::ofstream(root + "/var/config/api.conf") << "pdu-status=enable\n";
    }
    {
        options o = quiet_options(1);
        o.root = root;
        appliance app(o);
        ASSERT_TRUE(app.start()) << app.error();
        EXPECT_EQ(app.root(), root);
        EXPECT_EQ(slurp(root + "/var/config/api.conf"), "pdu-status=enable\n");
        // What a daemon leaves behind is not the appliance's to remove.
        std::ofstream(root + "/var/run/sms_stats_modem0") << "sigVal=0\n";
    }
    // From here on the appliance is destroyed. What existed before it and what others wrote during
    // the run must remain, while the files it created itself must be gone.
    EXPECT_EQ(slurp(root + "/var/config/api.conf"), "pdu-status=enable\n");
    EXPECT_TRUE(std::filesystem::exists(root + "/var/run/sms_stats_modem0"));
    EXPECT_FALSE(std::filesystem::exists(root + "/var/run/model-no"));
    EXPECT_FALSE(std::filesystem::exists(root + "/var/run/UNIXSOCKET"));
    EXPECT_FALSE(std::filesystem::exists(root + "/var/config/general_conf"));
    EXPECT_FALSE(std::filesystem::exists(root + "/dev")) << "made by the appliance, left empty";
    // A root given by the caller is not removed by the appliance, so the test does it.
    std::filesystem::remove_all(root);
}

TEST(appliance_setup, refuses_models_that_do_not_exist)
{
    // Constructing with a bad count is allowed; it is start() that refuses and leaves the reason
    // in error().
    appliance app(quiet_options(2));
    EXPECT_FALSE(app.start());
    EXPECT_NE(app.error().find("1, 4 or 8"), std::string::npos);
}

TEST(appliance_events, what_the_peers_receive_becomes_event_lines)
{
    appliance app(quiet_options(4));
    ASSERT_TRUE(app.start()) << app.error();
    // All waits below search from this index, so the events of the start-up cannot satisfy them.
    size_t from = app.event_count();

    send_datagram(app.at("/var/run/UNIXSOCKET"), "SMSGapi 12 0");
    EXPECT_GE(app.wait_for(from, "server SMSGapi 12 0", wait_s), 0);

    // The priority is facility * 8 + severity: 135 = 16 * 8 + 7 is shown as debug, and 134 = 16 *
    // 8 + 6 as info. The line break inside the message is escaped, so one record stays one event
    // line.
    send_datagram(app.at("/dev/log"), "<135>Dec 20 22:57:15 bolm3-modem: hello\r\nthere");
    EXPECT_GE(app.wait_for(from, "log:3 debug bolm3-modem: hello\\r\\nthere", wait_s), 0);
    send_datagram(app.at("/dev/log"), "<134>Dec 20 22:57:15 modem: sentlog: [SENT TO] : 1");
    EXPECT_GE(app.wait_for(from, "log:0 info modem: sentlog", wait_s), 0);

    // Without O_NONBLOCK, opening a FIFO for writing blocks until a reader exists; with it, a
    // missing reader fails at once with ENXIO.
    int w = open(app.at("/var/run/LD_FIFO").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0) << strerror(errno);
    // Two lines in one write and a line in two writes are each one event.
    ASSERT_EQ(write(w, "free:2\nMsg_Modem:2:1:12\nbu", 26), 26);
    // Completes the "bu" that ended the first write, which gives the single line "busy:2".
    ASSERT_EQ(write(w, "sy:2\n", 5), 5);
    close(w);
    // wait_for returns the position of the matching event, so comparing the three results checks
    // that the FIFO's lines kept their order.
    long a = app.wait_for(from, "fifo free:2", wait_s);
    long b = app.wait_for(from, "fifo Msg_Modem:2:1:12", wait_s);
    long c = app.wait_for(from, "fifo busy:2", wait_s);
    EXPECT_GE(a, 0);
    EXPECT_GT(b, a);
    EXPECT_GT(c, b);

    app.set_status_byte(2, '1');
    EXPECT_GE(app.wait_for(from, "status:2 1", wait_s), 0);

    // A statistics file is reported once it is whole, and again when it changes.
    std::string stats = app.at("/var/run/sms_stats_modem1");
    // This file is already closed when the appliance looks at it, but it lacks the last three of
    // the five lines. Completeness therefore has to be judged by the content.
    std::ofstream(stats) << "sigVal=-71\nsmsCount=12\n";
    EXPECT_LT(app.wait_for(from, "stats:1", 0.3), 0) << "a file being written is not reported";
    std::ofstream(stats)
        << "sigVal=-71\nsmsCount=12\nsend_rate=3\nrecv_rate=1\nsim_status=Enabled\n";
    EXPECT_GE(app.wait_for(from,
                           "stats:1 sigVal=-71 smsCount=12 send_rate=3 recv_rate=1 "
                           "sim_status=Enabled",
                           wait_s),
              0);
    std::ofstream(stats)
        << "sigVal=-60\nsmsCount=13\nsend_rate=3\nrecv_rate=1\nsim_status=Enabled\n";
    EXPECT_GE(app.wait_for(from, "stats:1 sigVal=-60 smsCount=13", wait_s), 0);
    // Two complete contents were written, so two reports: the partial file added none, and an
    // unchanged file is not reported again.
    EXPECT_EQ(app.grep("stats:1").size(), 2u);
}

TEST(appliance_events, closed_fifo_has_no_reader_until_reopened)
{
    appliance app(quiet_options(1));
    ASSERT_TRUE(app.start()) << app.error();
    std::string fifo = app.at("/var/run/LD_FIFO");
    // Opened while the reader is still there, so that the writer outlives it.
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    app.fifo_close();
    // A writer that was open sees a broken pipe, a new one finds no reader.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(w, "free:0\n", 7), -1);
    EXPECT_EQ(errno, EPIPE);
    close(w);
    // A writer that arrives after the close fails already at open, with ENXIO, whereas the earlier
    // one failed at write, with EPIPE.
    EXPECT_LT(open(fifo.c_str(), O_WRONLY | O_NONBLOCK), 0);
    EXPECT_EQ(errno, ENXIO);
    ASSERT_TRUE(app.fifo_open());
    w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    size_t from = app.event_count();
    ASSERT_EQ(write(w, "busy:0\n", 7), 7);
    close(w);
    EXPECT_GE(app.wait_for(from, "fifo busy:0", wait_s), 0);
}

TEST(appliance_processes, daemon_started_signalled_and_stopped_by_pid)
{
    fake_daemon fake;
    options o = quiet_options(4);
    o.bolm_binary = fake.path();
    o.start_daemons = true;
    o.check_ports = false; // the stand-in binds no port
    o.time_scale = 30;
    appliance app(o);
    ASSERT_TRUE(app.start()) << app.error();
    for (int m = 0; m < 4; ++m) {
        EXPECT_TRUE(app.daemon_running(m));
        EXPECT_GT(app.daemon_pid(m), 0);
    }
    // Modem 2 maps to the third tty letter, c. The root and the time scale reach the process
    // through its environment, not as arguments.
    std::string args = "err:2 args=/dev/ttyMU1c root=" + app.root() + " scale=30";
    EXPECT_GE(app.wait_for(0, args, wait_s), 0) << args;
    // This wait has to come before the descriptor checks and the signal: "ready" is printed after
    // the listing and after the traps are set. An earlier SIGUSR1 would end the shell by its
    // default action.
    ASSERT_GE(app.wait_for(0, "err:2 ready", wait_s), 0);
    // No daemon may hold a reader of the FIFO: closing the load distributor's end must leave
    // the FIFO without one.
    EXPECT_TRUE(app.grep("LD_FIFO").empty());
    EXPECT_TRUE(app.grep("UNIXSOCKET").empty());

    ASSERT_TRUE(app.signal_daemon(2, SIGUSR1));
    EXPECT_GE(app.wait_for(0, "err:2 got-usr1", wait_s), 0);
    EXPECT_TRUE(app.grep("err:1 got-usr1").empty()) << "only the daemon asked";

    // Saved now, because the exit line and the comparison after the restart both need the old pid.
    pid_t pid = app.daemon_pid(2);
    // The 7 is the exit status set by the script's TERM trap, so it shows that the daemon ended by
    // its own handler and was not killed.
    EXPECT_EQ(app.stop_daemon(2), 7);
    EXPECT_FALSE(app.daemon_running(2));
    EXPECT_FALSE(app.signal_daemon(2, SIGUSR1));
    EXPECT_GE(app.wait_for(0, "daemon:2 pid " + std::to_string(pid) + " exited status 7", wait_s),
              0);
    EXPECT_TRUE(app.daemon_running(1));

    // A restart is a new process on the same tty.
    ASSERT_TRUE(app.start_daemon(2));
    EXPECT_FALSE(app.start_daemon(2)) << "one daemon per modem";
    EXPECT_NE(app.daemon_pid(2), pid);
    size_t from = app.event_count();
    EXPECT_GE(app.wait_for(from, "err:2 ready", wait_s), 0);
}

// The program: a script's outcome is its exit status, and it removes the folder it made.
TEST(appliance_program, exit_status_is_the_script_outcome)
{
    std::string program = std::string(BOLM_BUILD_DIR) + "/appliance";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    char tmpl[] = "/tmp/bolm-script-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    struct row {
        const char *script;
        int status;
    };
    // A failed wait ends the script with status 1, and the lines after it do not run. "quit" ends
    // it with status 0, so the wait behind it, which would fail, does not count.
    const row rows[] = {
        {"echo hello\nwait 2 note hello\n", 0},
        {"echo hello\nwait 0.3 note goodbye\necho not reached\n", 1},
        {"frobnicate\n", 1},
        {"quit\nwait 0.3 note never\n", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.script);
        std::string script = dir + "/s";
        std::ofstream(script) << r.script;
        std::string cmd = program + " --no-daemons " + script + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        // Reads to the end of the output before pclose, so the program cannot block on a full pipe
        // or lose its reader while it still writes.
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        int st = pclose(p);
        ASSERT_TRUE(WIFEXITED(st)) << out;
        EXPECT_EQ(WEXITSTATUS(st), r.status) << out;
        EXPECT_EQ(out.find("not reached"), std::string::npos) << out;
        size_t at = out.find("appliance root ");
        ASSERT_NE(at, std::string::npos) << out;
        // "appliance root " is 15 characters long; the path runs from there to the next comma.
        std::string root = out.substr(at + 15, out.find(',', at) - at - 15);
        // Checked in every row, so the folder must also go away when the script fails or quits
        // early.
        EXPECT_FALSE(std::filesystem::exists(root)) << root;
    }
    std::string cmd = program + " --no-such-option >/dev/null 2>&1";
    int st = system(cmd.c_str());
    // A wrong option gives 2, which a caller can tell from the 1 of a failed script.
    EXPECT_EQ(WEXITSTATUS(st), 2);
    std::filesystem::remove_all(dir);
}

class interpreter_test : public ::testing::Test
{
  protected:
    interpreter_test() : app(quiet_options(8)), interp(app)
    {
        // An ASSERT cannot be used in a constructor, so the result is stored and each test checks
        // it first.
        started = app.start();
        interp.set_output([this](const std::string &s) { said += s + "\n"; });
    }
    // A refused command and a quit both count as false here; a test that cares about the
    // difference calls interp.run itself.
    bool ok(const std::string &line)
    {
        return interp.run(line) == simapp::command_result::COMMAND_OK;
    }
    // Declared before interp, which is constructed from it: members are built in this order and
    // destroyed in reverse, so the interpreter goes first.
    appliance app;
    simapp::interpreter interp;
    bool started = false;
    std::string said;
};

TEST_F(interpreter_test, waits_consume_events_in_order)
{
    ASSERT_TRUE(started) << app.error();
    EXPECT_TRUE(ok("echo first"));
    EXPECT_TRUE(ok("echo second"));
    // A successful wait moves the cursor behind the event it matched, here over "first" as well.
    EXPECT_TRUE(ok("wait 1 note second"));
    // The cursor is past "second": "first" is behind it.
    EXPECT_FALSE(ok("wait 0.1 note first"));
    EXPECT_NE(interp.last_error().find("not seen"), std::string::npos);
    EXPECT_TRUE(ok("echo third"));
    EXPECT_TRUE(ok("wait-re 1 note th[aeiou]rd$"));
    EXPECT_TRUE(ok("echo fourth"));
    EXPECT_TRUE(ok("mark"));
    // The mark has moved the start of the search behind "fourth", so that event no longer counts
    // as present. "fifth" comes after the mark and makes the next absent fail.
    EXPECT_TRUE(ok("absent 0.1 note fourth"));
    EXPECT_TRUE(ok("echo fifth"));
    EXPECT_FALSE(ok("absent 0.5 note fifth"));
    EXPECT_NE(interp.last_error().find("note fifth"), std::string::npos);
}

TEST_F(interpreter_test, order_is_kept_within_a_kind_of_line_only)
{
    ASSERT_TRUE(started) << app.error();
    int w = open(app.at("/var/run/LD_FIFO").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, "free:0\nMsg_Modem:0:1:12\n", 24), 24);
    close(w);
    // Matches the second FIFO line and so skips "free:0", which the checks below try to find
    // again.
    ASSERT_TRUE(ok("wait 2 fifo Msg_Modem:0:1:12"));
    send_datagram(app.at("/var/run/UNIXSOCKET"), "SMSGapi 12 0");
    // A datagram and a FIFO line reach the appliance on different paths: their order is
    // not asserted, so the FIFO's earlier line is still found after a later datagram.
    EXPECT_TRUE(ok("wait 2 server SMSGapi 12 0"));
    EXPECT_FALSE(ok("wait 0.2 fifo free:0")) << "behind the matched FIFO line";
    EXPECT_TRUE(ok("saw 0.2 fifo free:0")) << "saw looks from the last mark";
    EXPECT_TRUE(ok("mark"));
    // The new mark lies behind "free:0", so now even saw does not find it.
    EXPECT_FALSE(ok("saw 0.2 fifo free:0"));
    // A pattern that does not compile fails the command like any other error and does not escape
    // as an exception.
    EXPECT_FALSE(ok("wait-re 1 ([unclosed"));
}

TEST_F(interpreter_test, peers_commands_reach_the_right_modem)
{
    ASSERT_TRUE(started) << app.error();
    EXPECT_TRUE(ok("message 3 12 +4912345 hello world"));
    EXPECT_TRUE(ok("wait 1 udp:3 :40406 message 12^|^+4912345^|^0^|^11^|^hello world"));
    // The modem may also be given by its tty letter: h is the eighth, modem 7. The arguments after
    // it are encoding 2, id 5, number and text. The length counts the text as typed, so "0041" is
    // 4.
    EXPECT_TRUE(ok("message-enc h 2 5 +1 0041"));
    EXPECT_TRUE(ok("wait 1 udp:7 :40411 message 5^|^+1^|^2^|^4^|^0041"));
    EXPECT_TRUE(ok("cmd 6 set_international_num_dial 12"));
    EXPECT_TRUE(ok("wait 1 udp:6 :40409 cmd set_international_num_dial 12"));

    EXPECT_TRUE(ok("job 1 17 5 +111,+222 two numbers"));
    // The id and the last number of the command appear in the file name around a random middle
    // part, hence the regular expression.
    ASSERT_TRUE(ok("wait-re 1 udp:1 :40404 api /tmp/sms-17-[a-z0-9]+-5$"));
    auto lines = app.grep("udp:1 :40404 api ");
    ASSERT_EQ(lines.size(), 1u);
    std::string path = lines[0].substr(lines[0].find("api ") + 4);
    EXPECT_EQ(slurp(path), simapp::job_file_bytes(0, "two numbers", {"+111", "+222"}));
    // The bare form sends the path without the word "api" in front, and its file name carries 0 in
    // place of an id.
    EXPECT_TRUE(ok("bare-job 1 3 +333 bare"));
    EXPECT_TRUE(ok("wait-re 1 udp:1 :40404 /tmp/sms-0-[a-z0-9]+-3$"));

    EXPECT_TRUE(ok("reregister 3"));
    EXPECT_TRUE(std::filesystem::exists(app.at("/var/run/reregister_now.3")));
    EXPECT_FALSE(std::filesystem::exists(app.at("/var/run/reregister_now.2")));
    EXPECT_TRUE(ok("wait-file 1 /var/run/reregister_now.3"));
    EXPECT_FALSE(ok("wait-gone 0.2 /var/run/reregister_now.3"));
    // No daemon runs here to consume the request, so the test removes the file in its place.
    std::filesystem::remove(app.at("/var/run/reregister_now.3"));
    EXPECT_TRUE(ok("wait-gone 1 /var/run/reregister_now.3"));
    // The backslash and n reach the interpreter as two characters and are turned into a line break
    // there. The extra "more" is not in the file, so this fails while the next line passes.
    EXPECT_FALSE(ok("wait-file 0.2 /var/run/model-no LM-H08Z\\nmore"));
    EXPECT_TRUE(ok("wait-file 0.2 /var/run/model-no LM-H08Z\\n"));

    // write turns the escapes into real line breaks on disk, and file prints them escaped again,
    // so the output stays on one line.
    EXPECT_TRUE(ok("write /var/config/api.conf pdu-status=enable\\npdu-combinesend=enable\\n"));
    EXPECT_EQ(slurp(app.at("/var/config/api.conf")), "pdu-status=enable\npdu-combinesend=enable\n");
    EXPECT_TRUE(ok("file /var/config/api.conf"));
    EXPECT_NE(said.find("pdu-status=enable\\npdu-combinesend=enable\\n"), std::string::npos);
}

TEST_F(interpreter_test, refuses_bad_commands)
{
    ASSERT_TRUE(started) << app.error();
    const char *bad[] = {
        "message 9 12 +1 hi",   // no modem 9
        "message 0 x +1 hi",    // id not a number
        "message 0 12",         // no number, no text
        "signal 0 USR1",        // no daemon runs
        "signal 0 FOO",         //
        "wait x note",          //
        "wait 1",               // nothing to wait for
        "write ../etc/x y",     // outside the root
        "write /var/../../x y", //
        "frobnicate",           //
        "fifo sideways",        //
    };
    for (const char *line : bad) {
        SCOPED_TRACE(line);
        // Every refusal must also leave a reason, since a failing script shows last_error to its
        // user.
        EXPECT_FALSE(ok(line));
        EXPECT_FALSE(interp.last_error().empty());
    }
    EXPECT_TRUE(app.grep("udp").empty()) << "nothing was sent";
    EXPECT_TRUE(ok("# a comment"));
    EXPECT_TRUE(ok("   "));
    // quit is only reported through the result; stopping is up to the caller, and the interpreter
    // still accepts the line after it.
    EXPECT_EQ(interp.run("quit"), simapp::command_result::COMMAND_QUIT);
    EXPECT_TRUE(ok("help"));
    EXPECT_NE(said.find("wait SECONDS TEXT"), std::string::npos);
}

} // namespace
