// The modem link where what the modem says meets what the daemon did to it: texts framed in
// the character set the modem really shows, headers whose length cannot be framed, the
// "+WIND: 4" of a restart told from the answer to the daemon's own AT+WIND=9, and a text
// entry left open ended before a reset's first command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/modem/at_io.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/modem/reset.h"
#include "daemon/modem/sim_status.h"
#include "daemon/receive/receive_cmt_sms.h"
#include "daemon/state/modem_state.h"
#include "tests/receive/receive_harness.h"

namespace
{

sim_modem *wired_sim = nullptr;

// The board's reset line: it reboots the simulated modem when wired, else it fails.
int reset_line_to_sim(int, unsigned long, const int32_t *)
{
    if (wired_sim == nullptr) {
        return -1;
    }
    wired_sim->reset();
    return 0;
}

class link_integrity : public receive_fixture
{
  protected:
    link_integrity()
    {
        modem_state.number_of_modems = 1;
        modem_state.shm_status = status_byte;
        modem_state.shm_status_size = 1;
        modem_state.free_announced = 1;
        set_reset_request(reset_line_to_sim);
    }
    ~link_integrity() override
    {
        set_reset_request(nullptr);
        wired_sim = nullptr;
    }
    // Serves the port as the main loop does for the next seconds of virtual time.
    void serve_port(int seconds)
    {
        int64_t until = clock.now_ms() + seconds * 1000LL;
        while (clock.now_ms() < until) {
            receive_new_sms();
        }
    }
    std::vector<std::string> datagrams_with(const std::string &text)
    {
        std::vector<std::string> found;
        for (const auto &d : take_all()) {
            if (d.find(text) != std::string::npos) {
                found.push_back(d);
            }
        }
        return found;
    }
    void push(const std::string &text)
    {
        sim_sms sms;
        sms.from = "+4912345";
        sms.text = text;
        modem.push_cmt(sms);
    }
    char status_byte[2] = "0";
};

// ---- framing ------------------------------------------------------------------------------

struct unframeable_case {
    const char *name;
    const char *header;
};

const unframeable_case unframeable_cases[] = {
    {"pushed", "+CMT: \"+4912345\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145,99999"},
    {"read", "+CMGR: \"REC UNREAD\",\"+4912345\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\","
             "145,99999"},
    {"listed", "+CMGL: 1,\"REC UNREAD\",\"+4912345\",,\"24/01/02,10:11:12+04\",145,99999"},
};

TEST_F(link_integrity, a_length_that_cannot_be_framed_takes_the_next_line_as_an_unfinished_body)
{
    for (const auto &c : unframeable_cases) {
        SCOPED_TRACE(c.name);
        std::string text = std::string(c.header) + "\r\n+WIND: 0\r\nOK\r\n";
        modem_unit u;
        size_t used = frame_unit(text.data(), text.size(), false, &u);
        ASSERT_EQ(u.kind, unit_kind::message);
        EXPECT_EQ(std::string(u.head(), u.head_len), c.header);
        EXPECT_EQ(std::string(u.body(), u.body_len), "+WIND: 0");
        EXPECT_FALSE(u.complete) << "the body is not what the header announced";
        ASSERT_LT(used, text.size());
        (void)frame_unit(text.data() + used, text.size() - used, false, &u);
        EXPECT_EQ(u.kind, unit_kind::line);
        EXPECT_EQ(std::string(u.head(), u.head_len), "OK");
    }
}

TEST_F(link_integrity,
       a_pushed_message_with_an_impossible_length_is_malformed_and_its_text_stays_text)
{
    modem_state.modem_enabled = 1;
    check_response_for_events(
        ("\r\n" + std::string(unframeable_cases[0].header) + "\r\n+WIND: 0\r\n").c_str());
    EXPECT_EQ(modem_state.modem_enabled, 1) << "the body read as a SIM indication";
    EXPECT_FALSE(logs.contains("Received a +WIND: 0")) << logs.dump();
    EXPECT_TRUE(logs.contains("Error parsing +CMT: message.")) << logs.dump();
    EXPECT_EQ(count_sent("AT+CNMA"), 0);
    EXPECT_TRUE(take_all().empty());
}

// ---- the character set --------------------------------------------------------------------

struct charset_reset_case {
    const char *name;
    const char *command;
    bool line_wired; // the reset line reboots the modem (back to its own character set)
};

const charset_reset_case charset_reset_cases[] = {
    {"start-up reset, the modem rebooted", "AT+CFUN=0", true},
    {"start-up reset, the reset line dead", "AT+CFUN=0", false},
    {"requested reset, the modem rebooted", "AT+CFUN=1", true},
    {"requested reset, the reset line dead", "AT+CFUN=1", false},
};

TEST_F(link_integrity, texts_after_a_reset_are_framed_in_the_character_set_the_init_strings_chose)
{
    root.write_file("/var/config/mdm0_initstrings", "initstring1=AT+CSCS=\"HEX\"\n");
    for (const auto &c : charset_reset_cases) {
        SCOPED_TRACE(c.name);
        wired_sim = c.line_wired ? &modem : nullptr;
        resetmodem2(sim_tty_fd, c.command);
        ASSERT_EQ(modem.charset(), "HEX");
        (void)take_all();
        logs.clear();
        push("Hello");
        serve_port(3);
        EXPECT_EQ(datagrams_with("^|^Hello^|^0^|^").size(), 1u) << logs.dump();
        EXPECT_FALSE(logs.contains("message text is incomplete"));
        EXPECT_EQ(modem.unacknowledged(), 0);
        // The strings chose the set, not the coding: a UCS-2 job still sets its coding whole.
        EXPECT_EQ(modem_state.modem_enctype, -1);
    }
}

TEST_F(link_integrity, a_pushed_text_is_read_in_the_character_set_it_came_in)
{
    // A message pushed during a UCS-2 submission comes as hex and waits for the intake; the
    // modem is back in its plain set before the message is handled.
    ASSERT_EQ(set_modem_encoding(2), 0);
    modem_state.intake_allowed = 0;
    push("Hello");
    serve_port(2);
    ASSERT_EQ(queued_events(), 1);
    ASSERT_EQ(set_modem_encoding(0), 0);
    ASSERT_EQ(modem.charset(), "PCCP437");
    modem_state.intake_allowed = 1;
    dispatch_events();
    EXPECT_EQ(datagrams_with("^|^Hello^|^0^|^").size(), 1u) << logs.dump();
    EXPECT_EQ(modem.unacknowledged(), 0);
}

// ---- +WIND: 4 ----------------------------------------------------------------------------

TEST_F(link_integrity, every_ready_indication_that_answers_no_request_sets_the_modem_up_again)
{
    struct wind_case {
        const char *name;
        bool answers_every_request;
        int fast_dialogue;
    };
    const wind_case cases[] = {
        {"answers AT+WIND=9 only after a boot", false, 0},
        {"answers AT+WIND=9 only after a boot, fast dialogue", false, 1},
        {"answers every AT+WIND=9", true, 0},
        {"answers every AT+WIND=9, fast dialogue", true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        root.write_file("/var/config/api.conf", c.fast_dialogue == 1 ? "fast-dialogue=enable\n"
                                                                     : "fast-dialogue=disable\n");
        modem.set_wind_ready_once(!c.answers_every_request);
        command("AT+WIND=9"); // the boot's one answer, if the modem gives only that
        serve_port(2);
        modem_state.reinit_on_ready = 1;
        modem_state.ready_answer_owed = 0;
        logs.clear();
        int ate0_before = modem.count_commands("ATE0");
        for (int restart = 1; restart <= 3; ++restart) {
            // Another start of the modem, minutes after the last: its settings are gone.
            modem.push_wind(4);
            serve_port(120);
            EXPECT_EQ(logs.count("Issue init commands to modem."), restart) << logs.dump();
        }
        // The answers to the daemon's own AT+WIND=9 started nothing.
        EXPECT_EQ(modem.count_commands("ATE0") - ate0_before, 3);
    }
}

// ---- a text entry left open ---------------------------------------------------------------

TEST_F(link_integrity, a_reset_ends_an_open_text_entry_before_its_first_command)
{
    for (const char *command : {"AT+CFUN=0", "AT+CFUN=1"}) {
        SCOPED_TRACE(command);
        // A daemon stopped after the prompt: the modem takes whatever comes as the text.
        modem_command_offline(modem, clock, "AT+CMGS=\"+4912345\"");
        size_t from = modem.received_bytes().size();
        size_t submitted = modem.submission_attempts().size();
        int commands_before = modem.count_commands(command);
        resetmodem2(sim_tty_fd, command);
        std::string sent = modem.received_bytes().substr(from);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], '\x1b') << sent;
        ASSERT_EQ(modem.submission_attempts().size(), submitted + 1);
        EXPECT_EQ(modem.submission_attempts().back().body, "")
            << "the reset's commands became text";
        EXPECT_EQ(modem.count_commands(command) - commands_before, 1);
    }
}

} // namespace
