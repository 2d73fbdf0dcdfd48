#include "daemon/modem/reset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common-quillpost/text.h"
#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/state/modem_state.h"
#include "tests/modem/line_modem.h"
#include "tests/support/fixture.h"
#include "tests/support/peers.h"
#include "tools/modemsim/sim_modem.h"

namespace
{
constexpr int modem_fd = 1000;

struct reset_request_record {
    unsigned long request;
    // Needed beside the value: modem 0 of 4 passes an argument of 0, while a single modem passes
    // none, and both are stored as 0.
    bool has_argument;
    int32_t argument;
};
std::vector<reset_request_record> reset_requests;
// What the recorded request returns to the reset code; -1 makes it log the reset as unsuccessful.
int reset_request_result = 0;

// Keeps the value and not the pointer, since the argument need not outlive the call.
int record_reset_request(int, unsigned long request, const int32_t *argument)
{
    reset_requests.push_back({request, argument != nullptr, argument != nullptr ? *argument : 0});
    return reset_request_result;
}

// Answers like a modem that has just been reset: OK to everything, the SIM ready with the
// answer to AT+WIND=9. Until `answering` is set it stays silent.
std::string ready_modem(const std::string &command)
{
    if (command == "AT+WIND=9") {
        return "\r\nOK\r\n\r\n+WIND: 4\r\n";
    }
    return "\r\nOK\r\n";
}

class reset_test : public modem_fixture
{
  protected:
    reset_test()
    {
        // The records and the result are globals, so they would otherwise carry over from the test
        // before.
        reset_requests.clear();
        reset_request_result = 0;
        set_reset_request(record_reset_request);
        clock.attach(modem_fd, &modem);
        modem_state.ttyfd = modem_fd;
        modem_state.number_of_modems = 4;
        // Index 2 decides which status byte changes and makes mdm2_initstrings the file that is
        // read.
        modem_state.modem_index = 2;
        modem_state.shm_status = status_bytes;
        modem_state.shm_status_size = 4;
        modem.set_responder(ready_modem);
    }
    ~reset_test() override
    {
        // Null brings back the system request.
        set_reset_request(nullptr);
    }
    line_modem modem;
    // One byte for each of the four modems and a terminating zero, which shm_status_size leaves
    // out so that the bytes can be read as a string. The x shows which bytes were not written.
    char status_bytes[5] = "xxxx";
};

// A single modem uses a request without argument. With four modems the argument is twice the
// index, so modem 3 gives 6; with eight it is the index itself, so modem 5 gives 5.
TEST_F(reset_test, reset_request_form_follows_the_model)
{
    struct model_case {
        int modems;
        int index;
        unsigned long request;
        bool has_argument;
        int32_t argument;
    };
    const model_case cases[] = {
        {1, 0, 0x545F, false, 0}, {4, 0, 0x5462, true, 0}, {4, 1, 0x5462, true, 2},
        {4, 3, 0x5462, true, 6},  {8, 5, 0x5462, true, 5}, {8, 7, 0x5462, true, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.modems << " modems, modem " << c.index);
        reset_requests.clear();
        modem_state.number_of_modems = c.modems;
        modem_state.modem_index = static_cast<uint8_t>(c.index);
        resetmodem(modem_fd);
        ASSERT_EQ(reset_requests.size(), 1u);
        EXPECT_EQ(reset_requests[0].request, c.request);
        EXPECT_EQ(reset_requests[0].has_argument, c.has_argument);
        EXPECT_EQ(reset_requests[0].argument, c.argument);
    }
    EXPECT_TRUE(logs.contains("livelog: [SEND] : Modem Reset successful"));
}

TEST_F(reset_test, refused_reset_request_is_logged_and_the_reset_goes_on)
{
    // A refused request does not end the reset: it goes on to initialise the modem and sets
    // reinit_on_ready at the end.
    reset_request_result = -1;
    resetmodem(modem_fd);
    EXPECT_TRUE(logs.contains("livelog: [SEND] : Modem Reset unsuccessful"));
    EXPECT_EQ(modem_state.reinit_on_ready, 1);
}

TEST_F(reset_test, the_system_request_on_a_descriptor_without_it_fails_harmlessly)
{
    // Uses the system request instead of the recorder. A pipe has no such request, so the call
    // fails without touching a device.
    set_reset_request(nullptr);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    clock.attach(p[1], &modem); // the modem bytes still go to the fake
    modem_state.ttyfd = p[1];
    modem_state.number_of_modems = 8;
    resetmodem(p[1]);
    EXPECT_TRUE(logs.contains("Modem Reset unsuccessful"));
    close(p[0]);
    close(p[1]);
}

TEST_F(reset_test, successful_reset_marks_the_modem_and_hands_over)
{
    modem_state.reinit_on_ready = 1;
    root.write_file("/var/config/mdm2_initstrings", "initstring1=AT+CSCS=\"GSM\"\n");
    resetmodem2(modem_fd, "AT+CFUN=1");
    const auto &sent = modem.commands();
    ASSERT_FALSE(sent.empty());
    // ESC first: a text entry left open would take the command as text.
    EXPECT_EQ(sent.front(), "\x1b"
                            "AT+CFUN=1");
    EXPECT_EQ(std::string(status_bytes), "xx1x");
    EXPECT_EQ(modem_state.tty_busy, 0);
    EXPECT_EQ(modem_state.reinit_on_ready, 1);
    EXPECT_EQ(sent.back(), "AT+CSCS=\"GSM\"");
    EXPECT_EQ(modem_state.user_enctype, 1);
    // The strings set the character set but not its coding: the encoding is set whole before use.
    EXPECT_EQ(modem_state.modem_enctype, -1);
    // The +WIND: 4 seen while the reset ran did not start the working-time list.
    EXPECT_FALSE(logs.contains("Issue init commands to modem."));
    EXPECT_TRUE(logs.contains("cmd:[AT+CFUN=1], modem_index:2"));
}

TEST_F(reset_test, empty_or_missing_command_means_cfun_zero)
{
    for (const char *command : {"", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(command != nullptr ? "empty" : "null");
        line_modem m(ready_modem);
        clock.attach(modem_fd, &m);
        resetmodem2(modem_fd, command);
        ASSERT_FALSE(m.commands().empty());
        EXPECT_EQ(m.commands().front(), "\x1b"
                                        "AT+CFUN=0");
    }
}

TEST_F(reset_test, reset_repeats_until_the_modem_initialises)
{
    // Silent through three rounds; answers from the fourth reset request on.
    modem.set_responder([&](const std::string &command) -> std::string {
        return reset_requests.size() >= 4 ? ready_modem(command) : "";
    });
    resetmodem(modem_fd);
    EXPECT_EQ(reset_requests.size(), 4u);
    // Each round: the command three times, the first after the ESC that begins every round
    // (the fourth round's command goes out before its reset request, to a silent modem), then
    // init_modem's ATE0 three times, the first after the ESC that begins every run.
    EXPECT_EQ(modem.count("\x1b"
                          "AT+CFUN=0"),
              4);
    EXPECT_EQ(modem.count("AT+CFUN=0"), 4 * 2);
    EXPECT_EQ(modem.count("\x1b"
                          "ATE0"),
              4);
    EXPECT_EQ(modem.count("ATE0"), 3 * 2);
    EXPECT_EQ(logs.count("livelog: [SEND] : Modem Reset successful"), 4);
    EXPECT_EQ(std::string(status_bytes), "xx1x");
}

// Delivers a "signal" at every pause and wait, as the real platform does when one is pending:
// the signal hook runs there, so a hook that ends the process ends even an endless reset.
class signalling_platform : public fake_platform
{
  public:
    void sleep_s(unsigned seconds) override
    {
        fake_platform::sleep_s(seconds);
        platform_run_signal_hook();
    }
    int wait_readable(const int *fds, int n, long timeout_ms, bool *ready, long *left_ms) override
    {
        // The wait is finished first and its result handed on unchanged; the hook only runs in
        // between.
        int r = fake_platform::wait_readable(fds, n, timeout_ms, ready, left_ms);
        platform_run_signal_hook();
        return r;
    }
};

int hook_calls = 0;
bool modem_answers = false;
// High enough for the silent time to span more than three reset requests, which the test checks.
constexpr int hook_calls_before_answer = 200;

void counting_hook()
{
    if (++hook_calls == hook_calls_before_answer) {
        modem_answers = true;
    }
}

// Uses no fixture because the platform has to be the signalling one, so it sets up the state, file
// root and log capture itself.
TEST(reset_signal, every_pause_of_an_endless_reset_reaches_the_signal_hook)
{
    reset_modem_state();
    signalling_platform clock;
    scoped_fake_platform installed(clock);
    temp_root root;
    log_capture logs;
    reset_requests.clear();
    set_reset_request(record_reset_request);
    hook_calls = 0;
    modem_answers = false;
    int cfun_writes = 0;
    line_modem modem([&](const std::string &command) -> std::string {
        // Counted whether or not the modem answers, so the writes of the silent rounds are
        // included.
        cfun_writes += command == "AT+CFUN=0" ? 1 : 0;
        return modem_answers ? ready_modem(command) : "";
    });
    clock.attach(modem_fd, &modem);
    modem_state.ttyfd = modem_fd;
    modem_state.number_of_modems = 1;
    // Installed last, so that hook_calls counts only the pauses and waits of the reset.
    platform_set_signal_hook(counting_hook);

    resetmodem(modem_fd);

    // Hook and request are global and have to be taken out before the next test runs.
    platform_set_signal_hook(nullptr);
    set_reset_request(nullptr);
    // The modem only answered because the hook ran often enough: every round of the reset
    // paused through the platform.
    EXPECT_GE(hook_calls, hook_calls_before_answer);
    EXPECT_GT(reset_requests.size(), 3u);
    // Each round writes its command at least once, so there cannot be fewer writes than requests.
    EXPECT_GE(cfun_writes, static_cast<int>(reset_requests.size()));
    EXPECT_EQ(modem_state.reinit_on_ready, 1);
}

TEST_F(reset_test, command_without_ok_is_written_three_times_a_second_apart)
{
    modem.set_responder([](const std::string &) { return "\r\nERROR\r\n"; });
    logs.clear();
    issue_command_to_modem("AT+CSCS=\"HEX\"");
    EXPECT_EQ(modem.count("AT+CSCS=\"HEX\""), 3);
    const auto &t = modem.command_times_ms();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1] - t[0], 1000);
    EXPECT_EQ(t[2] - t[1], 1000);
    EXPECT_EQ(logs.count("debug: bolm: issue_command_to_modem: Sent cmd:[AT+CSCS=\"HEX\"]"), 3);
    // The response line is logged for an answer with OK, not for ERROR.
    EXPECT_FALSE(logs.contains("modem response:["));
    EXPECT_EQ(modem_state.tty_busy, 0);
}

TEST_F(reset_test, command_exchange_stops_at_ok_and_respects_a_held_port)
{
    int answers = 0;
    modem.set_responder(
        [&](const std::string &) { return ++answers == 1 ? "\r\nERROR\r\n" : "\r\nOK\r\n"; });
    // The port is already held by the caller, so it must still be held after the call. In the test
    // before, tty_busy started free and ended free.
    modem_state.tty_busy = 1;
    issue_command_to_modem("AT+CSMP=1,167,0,0");
    EXPECT_EQ(modem.count("AT+CSMP=1,167,0,0"), 2);
    EXPECT_TRUE(
        logs.contains("debug: bolm: issue_command_to_modem: modem response:[\r\nOK\r\n], tty:[]"));
    EXPECT_EQ(modem_state.tty_busy, 1);
}

TEST_F(reset_test, failed_writes_are_retried_at_once)
{
    // Two failed writes cost one attempt. The next one reaches the modem, and the single 1 s pause
    // belongs to it.
    clock.fail_writes(modem_fd, 2);
    issue_command_to_modem("ATZ");
    EXPECT_EQ(modem.count("ATZ"), 1);                      // the first attempt's bytes never left
    EXPECT_EQ(clock.sleeps(), (std::vector<unsigned>{1})); // no pause after a failed write
}

TEST_F(reset_test, init_strings_file_sets_the_character_set_it_selects)
{
    struct strings_case {
        const char *name;
        const char *content; // null: no file
        int user_before;
        std::vector<std::string> sent;
        int user_after;
        int modem_after; // -1: not one encoding, set whole before use
    };
    // Where a file exists, modem_enctype ends at 0 if user_enctype ends at 0, and at -1 if it ends
    // at 1 or 2. Without a file both keep the values set before the call, so the 7 stays.
    const strings_case cases[] = {
        {"hex line",
         "sim_number=+4912345\ninitstring2=AT+CSCS=\"HEX\"\n",
         0,
         {"AT+CSCS=\"HEX\""},
         2,
         -1},
        {"last line without line feed",
         "initstring2=AT+CSCS=\"HEX\"",
         1,
         {"AT+CSCS=\"HEX\""},
         1,
         -1},
        {"crlf line", "initstring1=AT+CSCS=\"PCCP437\"\r\n", 1, {"AT+CSCS=\"PCCP437\""}, 1, -1},
        {"empty init string skipped", "initstring3=\ninitstring4=ATS0=1\n", 0, {"ATS0=1"}, 0, 0},
        {"gsm then pccp437",
         "initstring1=AT+CSCS=\"GSM\"\ninitstring2=AT+CSCS=\"PCCP437\"\n",
         2,
         {"AT+CSCS=\"GSM\"", "AT+CSCS=\"PCCP437\""},
         0,
         0},
        {"lines without the word", "at=AT+CSCS=\"GSM\"\ninitstring AT\n", 2, {}, 2, -1},
        {"no file", nullptr, 1, {}, 1, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        line_modem m(ready_modem);
        clock.attach(modem_fd, &m);
        // Takes away the file of the case before, so that the case without content really finds
        // none.
        std::remove(root.at("/var/config/mdm2_initstrings").c_str());
        if (c.content != nullptr) {
            root.write_file("/var/config/mdm2_initstrings", c.content);
        }
        modem_state.user_enctype = c.user_before;
        // No case with a file expects 7, so a 7 left afterwards means the field was not touched.
        modem_state.modem_enctype = 7;
        issue_modem_init_strings();
        EXPECT_EQ(m.commands(), c.sent);
        EXPECT_EQ(modem_state.user_enctype, c.user_after);
        EXPECT_EQ(modem_state.modem_enctype, c.modem_after);
    }
}

TEST_F(reset_test, init_strings_are_two_seconds_apart_and_their_answers_dispatched)
{
    root.write_file("/var/config/mdm2_initstrings", "initstring1=ATS0=1\ninitstring2=AT+X\n");
    modem.set_responder([](const std::string &command) {
        return command == "AT+X" ? "\r\nERROR\r\n\r\n+WIND: 4\r\n" : "\r\nOK\r\n";
    });
    issue_modem_init_strings();
    const auto &t = modem.command_times_ms();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1] - t[0], 2000);
    EXPECT_EQ(modem.count("AT+X"), 1); // no retry on ERROR
    EXPECT_EQ(modem_state.modem_enabled, 1);
    // The refusal names the file, its line and the string, with the modem's answer.
    EXPECT_EQ(logs.count("/var/config/mdm2_initstrings line 2: the modem refused the init string "
                         "AT+X: ERROR"),
              1)
        << logs.dump();
    EXPECT_EQ(logs.count("the modem refused the init string ATS0=1"), 0) << logs.dump();
}

// A refused AT+CSCS leaves the modem in the set it was in, which a daemon started on a modem
// whose reset line did not reboot it cannot know: it asks, and frames texts by the answer.
TEST_F(reset_test, a_refused_character_set_string_is_followed_by_a_question)
{
    struct refusal_case {
        const char *name;
        const char *query_answer; // to AT+CSCS?
        int before;
        int after;
    };
    const refusal_case cases[] = {
        {"still hex from an earlier life", "\r\n+CSCS: \"HEX\"\r\n\r\nOK\r\n", 0, 2},
        {"in its own set", "\r\n+CSCS: \"PCCP437\"\r\n\r\nOK\r\n", 2, 0},
        {"the question refused too", "\r\nERROR\r\n", 1, 1},
    };
    root.write_file("/var/config/mdm2_initstrings", "initstring1=AT+CSCS=\"HEX\"\n");
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        line_modem m([&c](const std::string &command) -> std::string {
            if (command == "AT+CSCS?") {
                return c.query_answer;
            }
            return command == "AT+CSCS=\"HEX\"" ? "\r\n+CME ERROR: 515\r\n" : "\r\nOK\r\n";
        });
        clock.attach(modem_fd, &m);
        modem_state.modem_charset = c.before;
        issue_modem_init_strings();
        EXPECT_GE(m.count("AT+CSCS?"), 1);
        EXPECT_EQ(modem_state.modem_charset, c.after);
    }
    line_modem taken(ready_modem);
    clock.attach(modem_fd, &taken);
    modem_state.modem_charset = 0;
    issue_modem_init_strings();
    EXPECT_EQ(taken.count("AT+CSCS?"), 0) << "a set the modem took needs no question";
    EXPECT_EQ(modem_state.modem_charset, 2);
}

// Numbers 2, 3 and 4 send the same two commands but are recorded under their own number. A number
// outside 0 to 4 sends nothing, returns -1 and leaves the field at 9. The last value of AT+CSMP is
// the data coding scheme.
TEST_F(reset_test, character_set_commands_by_number)
{
    struct encoding_case {
        int number;
        std::vector<std::string> sent;
        int result;
        int modem_enctype;
    };
    const encoding_case cases[] = {
        {0, {"AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\""}, 0, 0},
        {1, {"AT+CSMP=1,167,0,4", "AT+CSCS=\"GSM\""}, 0, 1},
        {2, {"AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\""}, 0, 2},
        {3, {"AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\""}, 0, 3},
        {4, {"AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\""}, 0, 4},
        {5, {}, -1, 9},
        {-1, {}, -1, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        line_modem m(ready_modem);
        clock.attach(modem_fd, &m);
        modem_state.modem_enctype = 9;
        EXPECT_EQ(set_modem_encoding(c.number), c.result);
        EXPECT_EQ(m.commands(), c.sent);
        EXPECT_EQ(modem_state.modem_enctype, c.modem_enctype);
    }
}

TEST_F(reset_test, character_set_is_recorded_even_when_the_modem_refuses)
{
    modem.set_responder([](const std::string &) { return "\r\nERROR\r\n"; });
    EXPECT_EQ(set_modem_encoding(1), 0);
    EXPECT_EQ(modem_state.modem_enctype, 1);
    // Two commands of three attempts each: the refusal of the first does not keep the second from
    // being sent.
    EXPECT_EQ(modem.commands().size(), 6u);
}
// Against the simulated modem, the serial driver's request pulses its reset line.
sim_modem *pulsed_modem = nullptr;

// The parameters do not say which modem is meant, so it is reached through pulsed_modem, which
// must be set before the first reset. Request number and argument are ignored.
int pulse_simulated_modem(int, unsigned long, const int32_t *)
{
    pulsed_modem->reset();
    return 0;
}

class reset_on_simulated_modem : public modem_fixture
{
  protected:
    reset_on_simulated_modem()
    {
        pulsed_modem = &modem;
        set_reset_request(pulse_simulated_modem);
        clock.attach(modem_fd, &modem);
        modem_state.ttyfd = modem_fd;
        modem_state.number_of_modems = 1;
        modem_state.shm_status = status_bytes;
        modem_state.shm_status_size = 1;
    }
    ~reset_on_simulated_modem() override
    {
        // Put back so that a later test cannot pulse a modem that no longer exists.
        set_reset_request(nullptr);
    }
    sim_modem modem{clock};
    char status_bytes[2] = "x";
};

TEST_F(reset_on_simulated_modem, reset_leaves_the_modem_as_the_daemon_needs_it)
{
    modem.set_ipr_auto(true);
    resetmodem(modem_fd);
    EXPECT_FALSE(modem.echo());
    EXPECT_TRUE(modem.text_mode());
    EXPECT_TRUE(modem.full_headers());
    EXPECT_EQ(modem.cmee(), 1);
    EXPECT_EQ(modem.cnmi(), "2,2,0,0,0");
    EXPECT_EQ(modem.ipr(), 115200);
    EXPECT_GE(modem.profile_saves(), 1);
    EXPECT_EQ(modem_state.modem_enabled, 1);
    EXPECT_STREQ(modem_state.sim_status, "Enabled");
    EXPECT_STREQ(status_bytes, "1");
    EXPECT_EQ(modem_state.reinit_on_ready, 1);
    EXPECT_GE(modem.reset_count(), 1);
    EXPECT_FALSE(logs.contains("restarted while the reset")) << "its own reboot is no restart";
}

// A modem that reboots on its own while the reset sets it up (its +WIND: 1 and +WIND: 4 come
// inside the reset, which does not re-initialise on them) lost what the reset set: the reset
// sets it up again, from its first command and soon, not after the rest of its list.
TEST_F(reset_on_simulated_modem, a_modem_that_reboots_inside_the_setup_is_set_up_again)
{
    struct reboot_case {
        const char *before; // the daemon's command that the reboot follows
        int64_t after_ms;   // how long after that command
        int64_t within_ms;  // from the reboot to the first command of the new set-up
    };
    // Right after the first command was taken (the restart is announced in its answer, once
    // the reset's own restart has said the SIM is ready) and during the init commands: the
    // list starts again as soon as the answer shows the restart. During the storage selection
    // after them: once the exchange whose command the booting modem lost has given up.
    const reboot_case cases[] = {
        {"ATE0", 50, 10000}, {"AT+CNMI=2,2,0,0,0", 1, 10000}, {"AT+CPMS", 1, 75000}};
    for (const reboot_case &c : cases) {
        SCOPED_TRACE(c.before);
        int64_t rebooted_at = -1;
        int64_t set_up_again_at = -1;
        modem.on_event([&](const sim_event &e) {
            if (e.from_modem || e.note) {
                return;
            }
            if (rebooted_at < 0 && e.text.rfind(c.before, 0) == 0) {
                rebooted_at = e.at_ms + c.after_ms;
                clock.at(rebooted_at, [this] { modem.power_cycle(); });
            } else if (rebooted_at >= 0 && set_up_again_at < 0 && e.at_ms > rebooted_at &&
                       e.text.rfind("ATE0", 0) == 0) {
                set_up_again_at = e.at_ms;
            }
        });
        logs.clear();
        resetmodem(modem_fd);
        modem.on_event(nullptr);
        ASSERT_GE(rebooted_at, 0);
        EXPECT_TRUE(logs.contains("The modem restarted while the reset set it up")) << logs.dump();
        ASSERT_GE(set_up_again_at, 0) << "never set up again";
        EXPECT_LE(set_up_again_at - rebooted_at, c.within_ms);
        EXPECT_FALSE(modem.echo());
        EXPECT_TRUE(modem.text_mode());
        EXPECT_TRUE(modem.full_headers());
        EXPECT_EQ(modem.cmee(), 1);
        EXPECT_EQ(modem.cnmi(), "2,2,0,0,0");
        EXPECT_EQ(modem_state.modem_enabled, 1);
    }
}

TEST_F(reset_on_simulated_modem, a_modem_mute_for_ten_minutes_is_reset_until_it_answers)
{
    modem.silence_for_ms(600000);
    int64_t start = clock.now_ms();
    resetmodem(modem_fd);
    // Measured on the fake clock: the reset cannot return before the silence is over, and more
    // than two resets fall within it.
    EXPECT_GE(clock.now_ms() - start, 600000);
    EXPECT_GT(modem.reset_count(), 2);
    EXPECT_EQ(modem.cnmi(), "2,2,0,0,0");
    EXPECT_STREQ(status_bytes, "1");
}

TEST_F(reset_on_simulated_modem, a_sim_removed_later_disables_the_modem)
{
    resetmodem(modem_fd);
    ASSERT_EQ(modem_state.modem_enabled, 1);
    modem.set_sim_present(false);
    // The removal reaches modem_state through this call, which also takes the status byte from 1
    // back to 0.
    receive_new_sms();
    EXPECT_EQ(modem_state.modem_enabled, 0);
    EXPECT_STREQ(modem_state.sim_status, "Disabled - No SIM");
    EXPECT_STREQ(status_bytes, "0");
}
TEST_F(reset_on_simulated_modem, a_reset_with_the_sim_out_leaves_the_byte_at_0)
{
    modem.set_sim_present(false);
    // Starts at 1, so the 0 expected below must have been written by the reset. The call returns
    // although no SIM ever gets ready.
    status_bytes[0] = '1';
    resetmodem(modem_fd);
    EXPECT_EQ(modem_state.modem_enabled, 0);
    EXPECT_STREQ(status_bytes, "0") << "a modem that will not send is not marked enabled";
}
} // namespace

namespace
{
// AT+CFUN=0 only switches the radio off: on a board whose reset line does not reach the
// modem, the reset itself must bring the modem back to full functionality, soon and routed.
TEST_F(reset_on_simulated_modem, a_dead_reset_line_still_leaves_the_modem_working)
{
    sms_server_socket server(root);
    // Both rounds use the same modem, so its counters go on from the first to the second and are
    // compared as differences.
    for (bool wired : {true, false}) {
        SCOPED_TRACE(wired ? "reset line wired" : "reset line dead");
        modem.set_reset_line_wired(wired);
        const int resets_before = modem.reset_count();
        const int64_t start = clock.now_ms();
        resetmodem(modem_fd);
        // The limit lies far below the 21 polls of 20 s, 420 s in all, that init_modem spends on a
        // SIM that does not get ready.
        EXPECT_LT(clock.now_ms() - start, 120000) << "no long wait for the SIM";
        EXPECT_EQ(modem.reset_count() - resets_before, wired ? 1 : 0);
        EXPECT_EQ(modem.functionality(), 1);
        EXPECT_EQ(modem.cnmi(), "2,2,0,0,0");
        EXPECT_EQ(modem_state.modem_enabled, 1);
        EXPECT_STREQ(status_bytes, "1");
        sim_sms sms;
        sms.text = "after the reset";
        modem.deliver(sms);
        // The message has been pushed but not yet acknowledged; receive_new_sms below acknowledges
        // it and passes it to the server.
        EXPECT_EQ(modem.unacknowledged(), 1) << "the radio is on: the message was pushed";
        const int acks_before = modem.acknowledgements();
        receive_new_sms();
        EXPECT_EQ(modem.acknowledgements(), acks_before + 1);
        EXPECT_EQ(server.take().size(), 1u);
    }
}

// The re-register request's own command already asks for full functionality.
TEST_F(reset_on_simulated_modem, a_reset_with_cfun_one_sends_it_once)
{
    // With the line dead, full functionality can only come from the command itself, and a count of
    // 1 shows that no second AT+CFUN follows it.
    modem.set_reset_line_wired(false);
    resetmodem2(modem_fd, "AT+CFUN=1");
    EXPECT_EQ(modem.count_commands("AT+CFUN"), 1);
    EXPECT_EQ(modem.functionality(), 1);
}

// Answers cut at random points of what has arrived are still read whole: one reset suffices.
TEST_F(reset_on_simulated_modem, a_reset_whose_answers_arrive_in_pieces_resets_once)
{
    // Fixed seeds keep the splits the same from run to run, so a failure can be repeated with the
    // seed shown in the trace.
    for (unsigned seed : {1u, 7u, 42u, 1234u}) {
        SCOPED_TRACE(seed);
        modem.set_read_splits(seed);
        int resets_before = modem.reset_count();
        resetmodem(modem_fd);
        // An answer misread because it came in pieces would fail the initialisation and start
        // another round, which would show here as a second reset.
        EXPECT_EQ(modem.reset_count() - resets_before, 1);
        EXPECT_TRUE(modem.text_mode());
        EXPECT_EQ(modem.cnmi(), "2,2,0,0,0");
        EXPECT_EQ(modem_state.modem_enabled, 1);
        EXPECT_STREQ(status_bytes, "1");
    }
}
} // namespace
