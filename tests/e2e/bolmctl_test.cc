// The operator tool against the simulated appliance: what it shows of every modem, the
// commands it hands the real daemons, the outcome of a message it sends, its checks of the
// configuration, and its errors for modems that do not run.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tools/appliance/appliance.h"

namespace
{

constexpr double ready_s = 90;
constexpr double step_s = 30;

struct tool_result {
    int status = -1;
    std::string out; // standard output and standard error, interleaved
};

// Runs bolmctl with BOLM_ROOT=root (unset when empty) and waits for it.
tool_result run_tool(const std::string &root, const std::vector<std::string> &args)
{
    int pipefd[2];
    tool_result r;
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        return r;
    }
    std::vector<std::string> store = {BOLMCTL_BINARY};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : store) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        if (root.empty()) {
            unsetenv("BOLM_ROOT");
        } else {
            setenv("BOLM_ROOT", root.c_str(), 1);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) {
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    }
    return r;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The block of "bolmctl status" output that belongs to one modem.
std::string modem_block(const std::string &out, int modem)
{
    std::string head = "modem " + std::to_string(modem) + "  ";
    size_t start = out.find(head);
    if (start == std::string::npos) {
        return "";
    }
    size_t end = out.find("\nmodem ", start + 1);
    return out.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

class bolmctl_on_appliance : public ::testing::Test
{
  protected:
    void start(int modems, bool daemons = true)
    {
        std::string modemsim = std::string(BOLM_BUILD_DIR) + "/modemsim_pty";
        if (access(modemsim.c_str(), X_OK) != 0) {
            GTEST_SKIP() << "no simulated modem program at " << modemsim;
        }
        simapp::options o;
        o.modems = modems;
        o.echo = false;
        o.start_daemons = daemons;
        o.bolm_binary = BOLM_BINARY;
        o.modemsim_binary = modemsim;
        app = std::make_unique<simapp::appliance>(o);
        ASSERT_TRUE(app->start()) << app->error();
        if (!daemons) {
            return;
        }
        for (int m = 0; m < modems; ++m) {
            ASSERT_GE(app->wait_for(0, "fifo free:" + std::to_string(m), ready_s), 0) << tail();
            ASSERT_GE(app->wait_for(0, "at:" + std::to_string(m) + " <- AT+CSQ", ready_s), 0)
                << tail();
        }
    }
    void TearDown() override
    {
        if (!app) {
            return;
        }
        for (int m = 0; m < app->modems(); ++m) {
            if (app->daemon_running(m)) {
                EXPECT_EQ(app->stop_daemon(m), 0);
            }
        }
    }
    tool_result tool(const std::vector<std::string> &args)
    {
        return run_tool(app->root(), args);
    }
    std::string tail(size_t n = 60) const
    {
        return app->tail(n);
    }
    std::unique_ptr<simapp::appliance> app;
};

// Every modem of a four-modem board as the daemons publish it, then one daemon stopped.
TEST_F(bolmctl_on_appliance, status_and_watch_show_every_modem)
{
    start(4);
    tool_result r = tool({"status"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "board: 4 modem(s)")) << r.out;
    for (int m = 0; m < 4; ++m) {
        SCOPED_TRACE(m);
        std::string block = modem_block(r.out, m);
        ASSERT_FALSE(block.empty()) << r.out;
        EXPECT_TRUE(contains(block, simapp::tty_path(m) + "  port " +
                                        std::to_string(simapp::command_port_of_modem(m))))
            << block;
        EXPECT_TRUE(contains(block, "status byte:  1 (enabled)")) << block;
        std::string pid = std::to_string(app->daemon_pid(m));
        EXPECT_TRUE(contains(block, "daemon:       running, pid " + pid + "\n")) << block;
        EXPECT_TRUE(contains(block, "pid record:   " + simapp::tty_path(m) + " pid " +
                                        std::to_string(app->daemon_pid(m) & 0xffff)))
            << block;
        // SIGUSR1 made the daemon write its file, so it exists although nothing else asked.
        EXPECT_TRUE(contains(block, "statistics:   fresh (after SIGUSR1)")) << block;
        EXPECT_TRUE(contains(block, "    sim_status=Enabled")) << block;
        EXPECT_TRUE(contains(block, "  state:        serving (serving, 0 jobs queued)\n")) << block;
        // The file as the daemon wrote it, line by line.
        std::string stats = app->read_file("/var/run/sms_stats_modem" + std::to_string(m));
        std::string shown;
        for (size_t at = 0, nl = 0; (nl = stats.find('\n', at)) != std::string::npos; at = nl + 1) {
            shown += "    " + stats.substr(at, nl + 1 - at);
        }
        EXPECT_FALSE(stats.empty());
        EXPECT_TRUE(contains(block, shown)) << shown << "\n" << block;
    }
    // One modem alone, by its tty name.
    r = tool({"status", "ttyMU1c"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(modem_block(r.out, 2).empty()) << r.out;
    EXPECT_TRUE(modem_block(r.out, 0).empty()) << r.out;

    // The watch table: one row per modem with its signal and counts from the fresh file.
    r = tool({"watch", "--count", "1", "--interval", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (int m = 0; m < 4; ++m) {
        std::string stats = app->read_file("/var/run/sms_stats_modem" + std::to_string(m));
        std::string sig = stats.substr(7, stats.find('\n') - 7);
        char row[128];
        snprintf(row, sizeof row, "%-5d %-13s %-6s %-8s %-8s", m, simapp::tty_path(m).c_str(), "1",
                 "running", sig.c_str());
        EXPECT_TRUE(contains(r.out, row)) << row << "\n" << r.out;
    }

    // The machine-readable form: a header, then one line per modem.
    r = tool({"watch", "--count", "1", "--csv"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("time,modem,tty,status_byte,daemon,state,queue,signal,sent,", 0), 0u)
        << r.out;
    for (int m = 0; m < 4; ++m) {
        std::string fields =
            "," + std::to_string(m) + "," + simapp::tty_path(m) + ",1,running,serving,0,";
        EXPECT_TRUE(contains(r.out, fields)) << fields << "\n" << r.out;
    }
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;

    // A SIM taken out shows as such, not as a modem that is merely disabled.
    ASSERT_TRUE(app->modem_control(1, "sim out"));
    ASSERT_GE(app->wait_for(0, "status:1 0", step_s), 0) << tail();
    r = tool({"status", "1"});
    EXPECT_TRUE(contains(r.out, "  state:        sim-missing (SIM missing, 0 jobs queued)\n"))
        << r.out;

    ASSERT_EQ(app->stop_daemon(2), 0);
    r = tool({"status"});
    EXPECT_EQ(r.status, 1) << r.out;
    std::string block = modem_block(r.out, 2);
    EXPECT_TRUE(contains(block, "status byte:  0 (disabled)")) << block;
    EXPECT_TRUE(contains(block, "daemon:       not running")) << block;
    EXPECT_TRUE(contains(block, "state:        stopped (no bolm process serves it)")) << block;
    EXPECT_TRUE(contains(block, "statistics:   as last written")) << block;
    EXPECT_TRUE(contains(block, "    sim_status=Disabled - SIM Inactive")) << block;
    EXPECT_TRUE(contains(modem_block(r.out, 3), "daemon:       running")) << r.out;
}

// The control commands reach the daemon as its own datagrams and it acts on them.
TEST_F(bolmctl_on_appliance, commands_reach_the_running_daemon)
{
    start(1);
    struct row {
        std::vector<std::string> args;
        std::string effect; // an event the daemon's action causes
    };
    const row rows[] = {
        {{"reset", "0"}, "at:0 <- AT+CFUN=0"},
        {{"signal-cmd", "a", "AT+CSQ?"}, "at:0 <- AT+CSQ?"},
        {{"reregister", "/dev/ttyMU1a"}, "at:0 <- AT+CFUN=1"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.args[0]);
        size_t from = app->event_count();
        tool_result t = tool(r.args);
        EXPECT_EQ(t.status, 0) << t.out;
        EXPECT_TRUE(contains(t.out, "modem 0: ")) << t.out;
        EXPECT_GE(app->wait_for(from, r.effect, step_s), 0) << tail();
    }
    EXPECT_FALSE(std::filesystem::exists(app->at("/var/run/reregister_now.0")));
}

// A message sent with bolmctl on a running board: the outcome comes from the daemon's state
// file while both peers still get theirs; a text beyond 7 bits goes as UCS-2; a failure names
// the modem's answer.
TEST_F(bolmctl_on_appliance, send_learns_the_outcome_without_taking_it_from_the_peers)
{
    start(1);
    tool_result r = tool({"send", "--id", "71", "0", "+4912345", "both", "peers"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "job 71 handed to modem 0 (7-bit text)")) << r.out;
    EXPECT_TRUE(contains(r.out, "job 71: sent")) << r.out;
    EXPECT_GE(app->wait_for(0, "server SMSGapi 71 0", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(0, "fifo Msg_Modem:0:1:71", step_s), 0) << tail();

    // No SMS server: bolmctl leaves its socket alone, so that messages received meanwhile stay
    // with the modem for the server instead of reaching bolmctl.
    ASSERT_EQ(unlink(app->at("/var/run/UNIXSOCKET").c_str()), 0);
    r = tool({"send", "--id", "72", "0", "+4912345", "hello", "there"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "job 72: sent")) << r.out;
    EXPECT_GE(app->wait_for(0, "at:0 <- hello there", step_s), 0) << tail();
    EXPECT_GE(app->wait_for(0, "fifo Msg_Modem:0:1:72", step_s), 0) << tail();
    EXPECT_FALSE(std::filesystem::exists(app->at("/var/run/UNIXSOCKET")))
        << "bolmctl took the SMS server's socket";

    // Letters the 7-bit alphabet cannot carry go as UCS-2, whole.
    r = tool({"send", "--id", "75", "0", "+4912345", "Gr\xC3\xBC\xC3\x9F\x65", "\xE2\x82\xAC"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "(UCS-2: the text is not 7-bit)")) << r.out;
    EXPECT_TRUE(contains(r.out, "job 75: sent")) << r.out;
    EXPECT_GE(app->wait_for(0, "at:0 <- 0047007200FC00DF0065002020AC", step_s), 0) << tail();
    // Beyond UCS-2: refused before anything is sent.
    size_t before = app->event_count();
    r = tool({"send", "--id", "76", "0", "+4912345", "smile \xF0\x9F\x98\x80"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(
        contains(r.out, "U+1F600 fits neither the 7-bit alphabet nor UCS-2; nothing was sent"))
        << r.out;
    EXPECT_LT(app->wait_for(before, "at:0 <- AT+CMGS", 2), 0) << tail();

    // The modem refuses every attempt: bolmctl names its answer.
    ASSERT_TRUE(app->modem_control(0, "submit-fail 20 \\r\\n+CMS ERROR: 38\\r\\n"));
    r = tool({"send", "--id", "73", "0", "+4912345", "refused"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "job 73: failed: +CMS ERROR: 38")) << r.out;
    ASSERT_TRUE(app->modem_control(0, "clear-faults"));
}

// A modem without a running daemon is refused by every verb that talks to it.
TEST_F(bolmctl_on_appliance, modem_not_running_is_a_clear_error)
{
    start(1, false);
    const std::vector<std::string> rows[] = {
        {"reset", "0"},
        {"reregister", "0"},
        {"signal-cmd", "0", "AT+CSQ"},
        {"dialing-limit", "0", "10"},
        {"send", "0", "+4912345", "hello"},
    };
    for (const auto &args : rows) {
        SCOPED_TRACE(args[0]);
        tool_result r = tool(args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.out, "bolmctl: modem 0 (/dev/ttyMU1a) is not running")) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(app->at("/var/run/reregister_now.0")));
    EXPECT_TRUE(app->grep("udp:0").empty()) << tail();

    tool_result r = tool({"reset", "3"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "modem 3 is not on this board")) << r.out;
    r = tool({"status"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "daemon:       not running")) << r.out;
}

// The example configuration files are what the daemon takes: every value valid, the init
// string sent, no comment line mistaken for a setting.
TEST_F(bolmctl_on_appliance, example_configuration_is_valid_and_taken_as_written)
{
    start(1, false);
    for (const char *name :
         {"general_conf", "api.conf", "mdm0_initstrings", "international_dialing", "mung.conf"}) {
        std::filesystem::copy_file(std::string(BOLM_SOURCE_DIR) + "/examples/" + name,
                                   app->at(std::string("/var/config/") + name),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    tool_result r = tool({"check-config"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "valid: at most 15 digits")) << r.out;
    ASSERT_TRUE(app->start_daemon(0));
    ASSERT_GE(app->wait_for(0, "at:0 <- AT+CSCS=\"PCCP437\"", ready_s), 0) << tail();
    ASSERT_GE(app->wait_for(0, "fifo free:0", ready_s), 0) << tail();
    EXPECT_TRUE(app->grep("at:0 <- #").empty()) << tail();
    // The digit limit of the example holds: sixteen digits are one too many.
    ASSERT_TRUE(app->send_udp(0, simapp::message_command(81, "+1234567890123456", 0, "x")));
    EXPECT_GE(app->wait_for(0, "fifo Msg_Modem:0:0:81", step_s), 0) << tail();
    EXPECT_TRUE(app->grep("at:0 <- AT+CMGS=+1234567890123456").empty()) << tail();
}

TEST(bolmctl_usage, every_verb_has_help_and_refuses_bad_arguments)
{
    const char *verbs[] = {"status",     "send",          "reset",        "reregister",
                           "signal-cmd", "dialing-limit", "check-config", "watch"};
    for (const char *v : verbs) {
        SCOPED_TRACE(v);
        tool_result r = run_tool("", {v, "--help"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.rfind(std::string("usage: bolmctl ") + v, 0), 0u) << r.out;
        EXPECT_GT(r.out.size(), 40u + strlen(v)) << "no description: " << r.out;
    }
    struct row {
        std::vector<std::string> args;
        std::string says;
    };
    const row bad[] = {
        {{}, "usage: bolmctl VERB"},
        {{"frobnicate"}, "unknown verb: frobnicate"},
        {{"reset"}, "needs MODEM"},
        {{"reset", "9"}, "not a modem: 9"},
        {{"signal-cmd", "0", "CSQ"}, "not an AT command: CSQ"},
        {{"signal-cmd", "0", "AT+" + std::string(47, 'X')}, "longer than 49 characters"},
        {{"dialing-limit", "0", "ten"}, "N is a whole number"},
        {{"send", "0", "+49"}, "needs MODEM, NUMBER and TEXT"},
        {{"send", "0", "nodigits", "hi"}, "not a phone number"},
        {{"send", "--id", "0", "0", "+4912345", "hi"}, "--id needs a whole number"},
        {{"watch", "--interval", "x"}, "--interval needs a number"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.says);
        tool_result r = run_tool("/nonexistent-bolm-root", b.args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(contains(r.out, b.says)) << r.out;
    }
    tool_result r = run_tool("", {"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *v : verbs) {
        EXPECT_TRUE(contains(r.out, std::string("  ") + v + " ")) << r.out;
    }
}

// check-config on a root of configuration files: the appliance's defaults are valid; each
// kind of bad value is named with what the daemon falls back to.
TEST(bolmctl_check_config, names_invalid_values_and_their_fallbacks)
{
    char tmpl[] = "/tmp/bolmctl-conf-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/var/config");
    std::filesystem::create_directories(root + "/var/run");
    auto write = [&](const std::string &name, const std::string &text) {
        std::ofstream(root + "/var/config/" + name) << text;
    };
    write("general_conf", "log_level=4\r\n"); // a carriage return is harmless here
    write("api.conf", "pdu-status=enable\npdu-combinesend=disable\nsevenbit-charset=3gpp\n"
                      "pdu-combinereceive=enable\npdu-combinereceive-timeout=900\n");
    write("mdm0_initstrings", "initstring1=AT+CSCS=\"GSM\"\nsim_number=+4912345\n");
    write("international_dialing", "max-digits=12\n");
    write("mung.conf", "mung_incoming_sms_plus=43\n");
    tool_result r = run_tool(root, {"check-config"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "every value is valid and every line is read")) << r.out;
    EXPECT_TRUE(contains(r.out, "valid: at most 12 digits")) << r.out;
    EXPECT_TRUE(contains(r.out, "valid: loop-back message at start-up")) << r.out;
    EXPECT_TRUE(contains(r.out, "pdu-combinereceive-timeout 900  valid: parts missing after 900 s"))
        << r.out;

    write("general_conf", "log_level=verbose\n");
    write("api.conf",
          "pdu-status=enabled\nsevenbit-charset=utf8\npdu-combinereceive-timeout=soon\n");
    write("mdm0_initstrings", "initstring1=CSCS\n");
    write("international_dialing", "max-digits=ten\n");
    write("mung.conf", "mung_incoming_sms_plus=plus\n");
    r = run_tool(root, {"check-config"});
    EXPECT_EQ(r.status, 1) << r.out;
    const char *expected[] = {
        "log_level               verbose  INVALID (not a number): default 3",
        "pdu-status              enabled  INVALID (neither enable nor disable): text mode",
        "sevenbit-charset        utf8  INVALID (neither 3gpp nor pccp437): default pccp437",
        "pdu-combinesend         -  not set:",
        "pdu-combinereceive      -  not set: each part of a long received message handed on",
        ("pdu-combinereceive-timeout soon  INVALID (not a number of seconds from 1 to 86400): "
         "default 600 s"),
        "initstring1             CSCS  INVALID (not an AT command)",
        "sim_number              -  not set: no time-setting loop-back message",
        "max-digits              ten  INVALID (not a number 0 or more): no digit limit",
        "mung_incoming_sms_plus  plus  INVALID (not a character code 1-255): taken as code 0",
        "7 problem(s): values the daemon warns about, lines it does not read",
    };
    for (const char *e : expected) {
        EXPECT_TRUE(contains(r.out, e)) << e << "\n" << r.out;
    }

    // What a file edited by hand or elsewhere holds: each case fails the check, and the line
    // says what the daemon does with it.
    struct near_miss {
        const char *file;
        const char *text;
        const char *shown;
    };
    const near_miss misses[] = {
        {"api.conf", "fast-dialogue=on\n",
         "fast-dialogue           on  INVALID (neither enable nor disable): the full pauses"},
        {"api.conf", "pdu-status=enable\r\n",
         "pdu-status              \"enable\\r\"  INVALID (neither enable nor disable): text mode"},
        {"general_conf", "log_level = 4\n",
         "line 1: log_level = 4 is not read as log_level (the line must begin with log_level= "
         "exactly); the daemon goes without it"},
        {"general_conf", " log_level=4\n", "line 1: \" log_level=4\" is not read as log_level"},
        {"api.conf", "# PDU mode\nPDU-STATUS=enable\n",
         "line 2: PDU-STATUS=enable is not read as pdu-status"},
        {"api.conf", "pdu-status=enable\npdu-status=disable\n",
         "line 2: pdu-status=disable is not read: an earlier line sets pdu-status"},
        {"mung.conf", "mung_incoming_sms_plus=43\nmung_incoming_sms_plus=44\n",
         "line 2: mung_incoming_sms_plus=44 is not read: an earlier line sets"},
        {"international_dialing", "max-digits=12\nmax-digits=9\n",
         "line 2: max-digits=9 is not read: an earlier line holds the setting"},
        {"mdm0_initstrings", "InitString1=ATS0=1\n",
         "line 1: InitString1=ATS0=1 is not sent: only lines holding \"initstring\" in lower case"},
    };
    auto write_good = [&] {
        write("general_conf", "log_level=4\n");
        write("api.conf", "pdu-status=enable\n");
        write("mdm0_initstrings", "initstring1=AT+CSCS=\"GSM\"\n");
        write("international_dialing", "max-digits=12\n");
        write("mung.conf", "mung_incoming_sms_plus=43\n");
    };
    for (const auto &m : misses) {
        SCOPED_TRACE(m.text);
        write_good();
        ASSERT_EQ(run_tool(root, {"check-config"}).status, 0);
        write(m.file, m.text);
        r = run_tool(root, {"check-config"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.out, m.shown)) << m.shown << "\n" << r.out;
    }
    // A file that is there but cannot be read is not the same as a missing one.
    write_good();
    std::filesystem::remove(root + "/var/config/api.conf");
    std::filesystem::create_directory(root + "/var/config/api.conf");
    r = run_tool(root, {"check-config"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "/var/config/api.conf  CANNOT BE READ: Is a directory")) << r.out;
    std::filesystem::remove(root + "/var/config/api.conf");
    std::filesystem::remove(root + "/var/config/api.conf");
    r = run_tool(root, {"check-config"});
    EXPECT_TRUE(contains(r.out, "/var/config/api.conf  (missing)")) << r.out;
    std::filesystem::remove_all(root);
}

} // namespace
