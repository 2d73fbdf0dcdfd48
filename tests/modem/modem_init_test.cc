/*
 * Runs the modem initialisation code against a scripted modem on a fake clock and checks the
 * commands written, their order and times, the log lines and the fields of the global modem_state.
 * A test sets entries in `answers` or writes config files, then calls the code; every command the
 * modem receives passes through answer(), which counts it in `seen` and picks the reply. The
 * counts last for the whole test, so a second run in the same test goes on from where the first
 * stopped.
 */
#include "daemon/modem/modem_init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/state/modem_state.h"
#include "tests/modem/line_modem.h"
#include "tests/support/fixture.h"

namespace
{
// The expected log text "ttyfd:1000" depends on this value.
constexpr int modem_fd = 1000;
using commands = std::vector<std::string>;

// The run begins with ESC, which ends a text entry the modem may have been left in.
const commands init_modem_list_text = {
    "\x1b"
    "ATE0",
    "AT+WIND=9",
    "AT+CMEE=1",
    "AT+IPR?",
    "AT+CMGF=1",
    "AT+CSDH=1",
    "AT+WUSS=1",
    "AT+CSMS=1",
    "AT+CNMI=2,2,0,0,0",
};

// A modem that answers OK to everything and reports its SIM ready with the answer to
// AT+WIND=9; special answers per command override that.
class init_modem_test : public modem_fixture
{
  protected:
    // The modem has to be attached before the tested code writes to modem_fd. The responder
    // captures this and looks into `answers` at each command, so a test may change the replies
    // between two runs.
    init_modem_test()
    {
        clock.attach(modem_fd, &modem);
        modem_state.ttyfd = modem_fd;
        modem.set_responder([this](const std::string &command) { return answer(command); });
    }

    std::string answer(const std::string &command)
    {
        // Counted before the lookup, so a special answer gets nth == 1 the first time its command
        // is sent.
        ++seen[command];
        auto special = answers.find(command);
        if (special != answers.end()) {
            return special->second(seen[command]);
        }
        // The ready line follows the OK within one reply, so the run need not poll for it. With
        // sim_ready_with_wind false the command gets a bare OK, and the SIM stays unready unless
        // the test sends the line itself.
        if (command == "AT+WIND=9" && sim_ready_with_wind) {
            return "\r\nOK\r\n\r\n+WIND: 4\r\n";
        }
        return "\r\nOK\r\n";
    }

    // Pauses are told apart by length alone: the tests look for 20 s in the SIM poll, 10 s after a
    // busy answer, and 5 s or 3 s around the speed fix.
    int sleeps_of(unsigned seconds) const
    {
        const auto &s = clock.sleeps();
        return static_cast<int>(std::count(s.begin(), s.end(), seconds));
    }

    line_modem modem;
    bool sim_ready_with_wind = true;
    // Keyed by the exact command text. An entry here wins over the ready line that answer() would
    // give to AT+WIND=9.
    std::map<std::string, std::function<std::string(int nth)>> answers;
    std::map<std::string, int> seen;
};

TEST_F(init_modem_test, sends_the_whole_list_in_order)
{
    // Starts at 1 so that the 0 expected below must have been written by the run.
    modem_state.pdu_mode_status = 1;
    EXPECT_EQ(init_modem(modem_fd), 1);
    EXPECT_EQ(modem.commands(), init_modem_list_text);
    EXPECT_EQ(modem_state.pdu_mode_status, 0);
    EXPECT_EQ(modem_state.modem_enabled, 1); // the +WIND: 4 was dispatched
    EXPECT_FALSE(logs.contains("Waiting for +WIND: 4"));
    // Compares addresses, not text: entry 4 has to point at the buffer that holds the chosen
    // message format. The nine commands fill entries 0 to 8, and the null in entry 9 ends the
    // list.
    EXPECT_EQ(modem_state.init_modem_commands[4], modem_state.init_modem_cmgf_command);
    EXPECT_EQ(modem_state.init_modem_commands[9], nullptr);
    EXPECT_TRUE(logs.contains("debug: utilities: init_modem(ttyfd:1000)"));
    EXPECT_TRUE(logs.contains("livelog: [SEND] : AT+CNMI=2,2,0,0,0"));
}

// Only the exact word "enable" selects PDU mode, which is AT+CMGF=0. "Enable" and "enabled" fall
// back to text mode with a warning; a missing key or file does so silently.
TEST_F(init_modem_test, pdu_setting_selects_the_message_format_of_both_lists)
{
    struct pdu_case {
        const char *api_conf;
        const char *cmgf;
        int config;
        bool warned; // a value that is neither "enable" nor "disable" is named
    };
    const pdu_case cases[] = {
        {"pdu-status=enable\n", "AT+CMGF=0", 1, false},
        {"pdu-status=disable\n", "AT+CMGF=1", 0, false},
        {"pdu-status=Enable\n", "AT+CMGF=1", 0, true},
        {"pdu-status=enabled\n", "AT+CMGF=1", 0, true},
        {"other=1\n", "AT+CMGF=1", 0, false},
        {nullptr, "AT+CMGF=1", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.api_conf != nullptr ? c.api_conf : "(no file)");
        if (c.api_conf != nullptr) {
            root.write_file("/var/config/api.conf", c.api_conf);
        } else {
            // Files written by earlier cases stay in the root, so the case without a file has to
            // delete the last one.
            std::remove(root.at("/var/config/api.conf").c_str());
        }
        modem.clear_written();
        logs.clear();
        EXPECT_EQ(init_modem(modem_fd), 1);
        // The carriage return is part of the search, so the command is matched up to its very end.
        EXPECT_NE(modem.written().find(std::string(c.cmgf) + "\r"), std::string::npos);
        EXPECT_EQ(modem_state.pdu_mode_status, c.config);
        EXPECT_EQ(logs.count("/var/config/api.conf: pdu-status="), c.warned ? 1 : 0) << logs.dump();
        if (c.warned) {
            EXPECT_TRUE(logs.contains("is not valid; using the default (text mode)."));
        }
        // Cleared again, otherwise the second list could pass on the bytes the first one wrote.
        modem.clear_written();
        EXPECT_EQ(issue_init_commands(modem_fd), 0);
        EXPECT_NE(modem.written().find(std::string(c.cmgf) + "\r"), std::string::npos);
    }
}

// In PDU mode the field follows the file, and a missing key counts as disabled. In text mode the
// key is ignored and the field keeps its old value, which is why the same file is tried with 1 and
// with 0 before the call.
TEST_F(init_modem_test, combine_send_is_read_only_in_pdu_mode)
{
    struct combine_case {
        const char *api_conf;
        int before;
        int after;
        const char *line;
    };
    const combine_case cases[] = {
        {"pdu-status=enable\npdu-combinesend=enable\n", 0, 1,
         "Concatenate Multipart PDU Send messages is enabled."},
        {"pdu-status=enable\npdu-combinesend=no\n", 1, 0,
         "Concatenate Multipart PDU Send messages is disabled."},
        {"pdu-status=enable\n", 1, 0, "Error reading PDU status setting. Default to disabled."},
        {"pdu-status=disable\npdu-combinesend=enable\n", 1, 1, "PDU Mode is disabled."},
        {"pdu-status=disable\npdu-combinesend=enable\n", 0, 0, "PDU Mode is disabled."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.api_conf);
        root.write_file("/var/config/api.conf", c.api_conf);
        modem_state.pdu_combine_send = c.before;
        logs.clear();
        get_pdu_mode();
        EXPECT_EQ(modem_state.pdu_combine_send, c.after);
        EXPECT_TRUE(logs.contains(c.line)) << logs.dump();
    }
}

TEST_F(init_modem_test, automatic_speed_is_fixed_before_the_message_format)
{
    answers["AT+IPR?"] = [](int) { return "\r\n+IPR: 0\r\n\r\nOK\r\n"; };
    EXPECT_EQ(init_modem(modem_fd), 1);
    commands expected = init_modem_list_text;
    // Index 4 is the place of AT+CMGF=1, directly after AT+IPR?. The two inserted commands make
    // the expected list 11 long.
    expected.insert(expected.begin() + 4, {"AT+IPR=115200", "AT&W"});
    EXPECT_EQ(modem.commands(), expected);
    EXPECT_EQ(sleeps_of(5), 1);
}

TEST_F(init_modem_test, fixed_speed_answer_leaves_the_speed_alone)
{
    answers["AT+IPR?"] = [](int) { return "\r\n+IPR: 115200\r\n\r\nOK\r\n"; };
    EXPECT_EQ(init_modem(modem_fd), 1);
    EXPECT_EQ(modem.commands(), init_modem_list_text);
}

TEST_F(init_modem_test, failing_speed_fix_fails_the_run)
{
    answers["AT+IPR?"] = [](int) { return "\r\n+IPR: 0\r\n\r\nOK\r\n"; };
    answers["AT+IPR=115200"] = [](int) { return "\r\nERROR\r\n"; };
    EXPECT_EQ(init_modem(modem_fd), -1);
    EXPECT_EQ(modem.count("AT+IPR=115200"), 3 * 4); // three tries of four attempts
    // Saving comes after setting the speed, so a refused speed is not saved, and the run ends
    // before it reaches the message format.
    EXPECT_EQ(modem.count("AT&W"), 0);
    EXPECT_EQ(modem.count("AT+CMGF=1"), 0);
}

TEST_F(init_modem_test, waits_for_the_sim_before_the_third_command)
{
    sim_ready_with_wind = false;
    answers["AT+WIND=9"] = [this](int) {
        // The OK goes out at once, while the ready line is queued for 45 s later on the fake
        // clock, so the two arrive apart.
        modem.reply_at(clock.now_ms() + 45000, "\r\n+WIND: 4\r\n");
        return "\r\nOK\r\n";
    };
    EXPECT_EQ(init_modem(modem_fd), 1);
    EXPECT_EQ(modem.commands(), init_modem_list_text);
    EXPECT_EQ(logs.count("Waiting for +WIND: 4"), 3); // read at 0, 20 and 40 s; found at 60 s
    EXPECT_EQ(sleeps_of(20), 3);
}

TEST_F(init_modem_test, a_sim_that_never_gets_ready_delays_the_run_by_21_polls)
{
    // The SIM never reports ready, yet the run still returns 1: the wait is bounded and running
    // out of polls is not a failure.
    sim_ready_with_wind = false;
    EXPECT_EQ(init_modem(modem_fd), 1);
    EXPECT_EQ(logs.count("Waiting for +WIND: 4"), 21);
    // The poll is a step of init_modem, and its line says so.
    EXPECT_EQ(logs.count(": init_modem: tty[]: Waiting for +WIND: 4"), 21) << logs.dump();
    EXPECT_EQ(sleeps_of(20), 21);
    const auto &times = modem.command_times_ms();
    ASSERT_EQ(times.size(), init_modem_list_text.size());
    // times[1] is AT+WIND=9 and times[2] is AT+CMEE=1. The polls take 21 * 20000 = 420000 ms, and
    // with the other 3000 ms the gap is 423000 ms.
    EXPECT_EQ(times[2] - times[1], 3000 + 21 * 20000);
    EXPECT_EQ(modem_state.modem_enabled, 0);
}

TEST_F(init_modem_test, three_errors_to_one_command_end_the_run)
{
    answers["AT+WUSS=1"] = [](int) { return "\r\nERROR\r\n"; };
    EXPECT_EQ(init_modem(modem_fd), -1);
    EXPECT_EQ(modem.count("AT+WUSS=1"), 3);
    EXPECT_EQ(modem.count("AT+CSMS=1"), 0);
    EXPECT_EQ(modem.commands().back(), "AT+WUSS=1");
}

TEST_F(init_modem_test, two_errors_then_ok_go_on)
{
    // The third try is the last one allowed: nth 1 and 2 get ERROR, nth 3 gets OK.
    answers["AT+CSDH=1"] = [](int nth) { return nth < 3 ? "\r\nERROR\r\n" : "\r\nOK\r\n"; };
    EXPECT_EQ(init_modem(modem_fd), 1);
    EXPECT_EQ(modem.count("AT+CSDH=1"), 3);
}

TEST_F(init_modem_test, silent_modem_fails_the_first_command)
{
    modem.set_responder(nullptr);
    EXPECT_EQ(init_modem(modem_fd), -1);
    // Only the first try carries the ESC. The literal is split after \x1b because a hex escape
    // takes in every hex digit that follows, and the A of ATE0 is one.
    EXPECT_EQ(modem.commands(), (commands{"\x1b"
                                          "ATE0",
                                          "ATE0", "ATE0"}));
}

TEST_F(init_modem_test, failed_writes_count_as_failures)
{
    // Six failing writes are enough to use up the tries of ATE0. The modem would have answered OK,
    // so the failure comes from the writes alone.
    clock.fail_writes(modem_fd, 6);
    EXPECT_EQ(init_modem(modem_fd), -1);
    EXPECT_TRUE(logs.contains("Sent at command: [ATE0], i: 0"));
}

TEST_F(init_modem_test, busy_modem_is_given_thirty_answers)
{
    answers["AT+CMEE=1"] = [](int) { return "\r\n+CME ERROR: 515\r\n"; };
    EXPECT_EQ(init_modem(modem_fd), -1);
    EXPECT_EQ(modem.count("AT+CMEE=1"), 30);
    // One pause fewer than answers, since nothing is waited for after the thirtieth.
    EXPECT_EQ(sleeps_of(10), 29);
    EXPECT_TRUE(logs.contains("Modem Busy. Retry: 29"));

    answers["AT+CMEE=1"] = [](int nth) {
        // The count already stands at 30 from the first run, so nth 31 to 59 are busy and nth 60,
        // the thirtieth answer of this run, is OK.
        return nth < 60 ? "\r\n+CME ERROR: 515\r\n" : "\r\nOK\r\n";
    };
    EXPECT_EQ(init_modem(modem_fd), 1); // 29 busy answers, then OK

    // The SMS form of busy is busy too, not a failure.
    answers["AT+CMEE=1"] = [](int nth) {
        // The count stands at 60 now, so nth 61 to 64 are busy. Four such answers are more than
        // the three errors a command may have, so the run would fail if they counted as errors.
        return nth < 65 ? "\r\n+CMS ERROR: 515\r\n" : "\r\nOK\r\n";
    };
    EXPECT_EQ(init_modem(modem_fd), 1);
}

class issue_init_commands_test : public init_modem_test
{
};

// Unlike the list of init_modem, this one starts without ESC and has AT+WIND=9 second to last
// instead of second.
const commands init_list_text = {
    "ATE0",      "AT+CMEE=1", "AT+IPR?",   "AT+CMGF=1",         "AT+CSDH=1",
    "AT+WUSS=1", "AT+CSMS=1", "AT+WIND=9", "AT+CNMI=2,2,0,0,0",
};

TEST_F(issue_init_commands_test, goes_through_the_whole_list_whatever_fails)
{
    root.write_file("/var/config/mdm0_initstrings", "initstring1=AT+CSCS=\"GSM\"\n");
    answers["AT+WUSS=1"] = [](int) { return "\r\nERROR\r\n"; };
    answers["AT+CPMS?"] = [](int) {
        return "\r\n+CPMS: \"SM\",1,30,\"SM\",1,30,\"SM\",1,30\r\n\r\nOK\r\n";
    };
    EXPECT_EQ(issue_init_commands(modem_fd), -1);
    const commands &sent = modem.commands();
    ASSERT_GE(sent.size(), init_list_text.size());
    commands list_part;
    for (const auto &c : sent) {
        // Folds the repeated tries of the failing command into one entry, so that the order can be
        // compared with the plain list.
        if (c != "AT+WUSS=1" || list_part.empty() || list_part.back() != "AT+WUSS=1") {
            list_part.push_back(c);
        }
    }
    // Cuts off what is sent after the list: the storage check and the user's strings.
    list_part.resize(init_list_text.size());
    EXPECT_EQ(list_part, init_list_text);
    // A failing command gets four attempts here, against three in init_modem.
    EXPECT_EQ(modem.count("AT+WUSS=1"), 4);
    // Then the storage check and the user's strings.
    auto cnmi = std::find(sent.begin(), sent.end(), "AT+CNMI=2,2,0,0,0");
    auto cpms = std::find(sent.begin(), sent.end(), "AT+CPMS?");
    auto cscs = std::find(sent.begin(), sent.end(), "AT+CSCS=\"GSM\"");
    // find gives end() for a missing command, so the two comparisons and the check against end()
    // together also prove that all three were sent.
    EXPECT_LT(cnmi, cpms);
    EXPECT_LT(cpms, cscs);
    EXPECT_NE(cscs, sent.end());
    EXPECT_EQ(modem_state.init_commands[3], modem_state.init_cmgf_command);
}

TEST_F(issue_init_commands_test, all_ok_gives_zero_and_fixes_automatic_speed)
{
    answers["AT+IPR?"] = [](int) { return "\r\n+IPR: 0\r\n\r\nOK\r\n"; };
    EXPECT_EQ(issue_init_commands(modem_fd), 0);
    const commands &sent = modem.commands();
    auto ipr = std::find(sent.begin(), sent.end(), "AT+IPR?");
    ASSERT_NE(ipr, sent.end());
    // ASSERT ends the test here if fewer than three commands follow, before ipr + 3 is read.
    ASSERT_LT(ipr + 3, sent.end());
    EXPECT_EQ(*(ipr + 1), "AT+IPR=115200");
    EXPECT_EQ(*(ipr + 2), "AT&W");
    EXPECT_EQ(*(ipr + 3), "AT+CMGF=1");
}

TEST_F(issue_init_commands_test, failed_speed_query_still_looks_at_the_answer)
{
    // The query fails all four attempts and makes the result -1, but the 0 in its answer still
    // leads to one speed fix.
    answers["AT+IPR?"] = [](int) { return "\r\n+IPR: 0\r\n\r\nERROR\r\n"; };
    EXPECT_EQ(issue_init_commands(modem_fd), -1);
    EXPECT_EQ(modem.count("AT+IPR?"), 4);
    EXPECT_EQ(modem.count("AT+IPR=115200"), 1);
}

TEST_F(init_modem_test, message_format_is_recorded_whatever_the_modem_says)
{
    answers["AT+CMGF=0"] = [](int) { return "\r\nERROR\r\n"; };
    // The argument is the PDU status and runs opposite to the command: 1 sends AT+CMGF=0, 0 sends
    // AT+CMGF=1. The status is stored even though all four attempts get ERROR.
    set_message_format(modem_fd, 1);
    EXPECT_EQ(modem_state.pdu_mode_status, 1);
    EXPECT_EQ(modem.count("AT+CMGF=0"), 4);
    EXPECT_STREQ(modem_state.message_format_command, "AT+CMGF=0");

    set_message_format(modem_fd, 0);
    EXPECT_EQ(modem_state.pdu_mode_status, 0);
    EXPECT_EQ(modem.commands().back(), "AT+CMGF=1");
}

TEST_F(init_modem_test, fixed_baud_rate_gives_each_command_three_tries)
{
    answers["AT&W"] = [](int) { return "\r\nERROR\r\n"; };
    EXPECT_EQ(set_fixed_baud_rate(modem_fd), -1);
    EXPECT_EQ(modem.count("AT+IPR=115200"), 1);
    // Three tries of four attempts make 12. The accepted speed command is not repeated with them,
    // and the two 3 s pauses lie between the three tries.
    EXPECT_EQ(modem.count("AT&W"), 12);
    EXPECT_EQ(sleeps_of(3), 2);

    answers.erase("AT&W");
    EXPECT_EQ(set_fixed_baud_rate(modem_fd), 1);
}
} // namespace
