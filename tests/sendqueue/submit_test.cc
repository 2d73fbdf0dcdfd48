// Text-mode and PDU-mode submission of one span against the simulated modem, on virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/modem/reset.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/pdumode_submit.h"
#include "daemon/sendqueue/scheduler.h"
#include "daemon/sendqueue/textmode_submit.h"
#include "daemon/state/modem_state.h"
#include "tests/sendqueue/send_harness.h"

namespace
{

// One node serves a whole test: job() refills it, and textmode_sendsms() or PDU_sendsms() takes it
// together with send_tty_fd.
class submit_test : public send_fixture
{
  protected:
    ~submit_test() override
    {
        // job() clears the node before it fills it, so what the last job of a test left is cleared
        // here.
        sendqueue_node_clear(&node);
    }
    // A record as intake leaves it: text, number, spans computed.
    void job(const std::string &text, int enctype = 0, const char *number = "+4912345")
    {
        // Looping tests call this again on the same node, and the marker test leaves span and
        // span_pos set, so the node is cleared before each refill.
        sendqueue_node_clear(&node);
        node.enctype = enctype;
        (void)node.sms_text.assign(text.c_str());
        node.sms_len = static_cast<int32_t>(text.size()); // as the fillers set it
        copy_text(node.send_number, number);
        // This stays last because the span count is worked out from the node filled above. A
        // failed ASSERT in a helper returns from the helper alone, so the calling test would still
        // go on.
        ASSERT_EQ(sendqueue_node_calc_spans(&node), 1);
    }
    // Modem and daemon have to agree on the format: the command switches the simulated modem, and
    // the daemon's current and configured values are set by hand to match.
    void pdu_mode()
    {
        command("AT+CMGF=0");
        modem_state.pdu_mode_status = 1;
        modem_state.pdu_mode_status_config = 1;
    }
    // The count covers everything in received_bytes(), not just the latest submission, so
    // text_mode_retries subtracts a count taken before its call.
    int count_bytes(char b) const
    {
        int n = 0;
        for (char c : modem.received_bytes()) {
            n += c == b ? 1 : 0;
        }
        return n;
    }
    // The division drops the fraction: 59,999 ms reads as 59 and fails a lower limit of 60, while
    // 60,900 ms still reads as 60.
    int64_t elapsed_s(int64_t start_ms) const
    {
        return (clock.now_ms() - start_ms) / 1000;
    }
    sendqueue_node node{};
};

TEST_F(submit_test, one_span_goes_out_without_marker)
{
    job("hello");
    ASSERT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
    ASSERT_EQ(modem.submitted().size(), 1u);
    EXPECT_EQ(modem.submitted()[0].number, "+4912345");
    EXPECT_EQ(modem.submitted()[0].body, "hello");
    EXPECT_EQ(modem.count_commands("AT+CMGS=+4912345"), 1);
    // With a single span no marker takes up room, so the length is the 5 letters of "hello".
    EXPECT_EQ(node.last_span_len, 5);
    EXPECT_EQ(modem_state.sent_in_period, 1u);
    // Both flags must be back at these values when the call returns; the retry test checks the
    // same after failures.
    EXPECT_EQ(modem_state.tty_busy, 0);
    EXPECT_EQ(modem_state.intake_allowed, 1);
    EXPECT_TRUE(logs.contains("sentlog: [SENT TO] : +4912345 : [MSG] : hello"));
    EXPECT_EQ(count_bytes(submit_abort_byte), 0);
}

// span counts from 1. span_len is the part of the text that goes into the span, without the
// marker, in characters of the input, which are hex digits for enctype 2.
struct marker_case {
    const char *name;
    int enctype;
    int units;
    int span;
    const char *marker;
    int span_len;
};

// The marker is paid for out of the span's room. "(1of3)" takes 6 of 160 and leaves 154, so 400
// characters split into 154 + 154 + 92. "(02of10)" takes 8 and leaves 152, so 1400 characters make
// nine full spans and one of 32. In HEX the marker takes 24 of 280 digits, which leaves 256.
const marker_case marker_cases[] = {
    {"first of three 7-bit spans", 0, 400, 1, "(1of3)", 154},
    {"last of three 7-bit spans", 0, 400, 3, "(3of3)", 400 - 2 * 154},
    {"8-bit data", 1, 200, 2, "(2of2)", 200 - 134},
    {"HEX", 2, 300, 1, "00280031006F006600320029", 256},
    {"ten spans widen the marker", 0, 1400, 2, "(02of10)", 152},
};

TEST_F(submit_test, multi_span_jobs_carry_their_marker)
{
    for (const auto &c : marker_cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        for (int i = 0; i < c.units; ++i) {
            // The repeating pattern exposes a wrong offset: the third 7-bit span starts at 308,
            // and 308 % 26 = 22, so its text must begin with 'w'. HEX jobs need hex digits, hence
            // the second alphabet.
            text += c.enctype >= 2 ? "0123456789ABCDEF"[i % 16] : static_cast<char>('a' + i % 26);
        }
        job(text, c.enctype);
        // Every span before this one took the full room.
        int per_span = 160 - static_cast<int>(strlen(c.marker));
        // The 7-bit room shrinks with the marker's length, while these two cases have fixed
        // values: 140 - 6 = 134 for 8-bit data and 280 - 24 = 256 digits for HEX.
        if (c.enctype == 1) {
            per_span = 140 - 6;
        } else if (c.enctype >= 2) {
            per_span = 280 - 24;
        }
        // One call sends one span, so the case jumps straight to the span it wants. For span 3 of
        // 400 characters the position is 2 * 154 = 308.
        node.span = c.span;
        node.span_pos = (c.span - 1) * per_span;
        size_t before = modem.submitted().size();
        ASSERT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
        ASSERT_EQ(modem.submitted().size(), before + 1);
        // span_pos is read after the call, so this also requires the submission to leave it at the
        // start of the span it sent.
        EXPECT_EQ(modem.submitted().back().body,
                  c.marker + text.substr(static_cast<size_t>(node.span_pos),
                                         static_cast<size_t>(c.span_len)));
        EXPECT_EQ(node.last_span_len, c.span_len);
    }
}

TEST_F(submit_test, carriage_returns_become_line_feeds_and_control_bytes_are_replaced)
{
    // The literal is split because a hex escape takes in every hex digit that follows: "\x1ac"
    // would be read as one escape, and so would "\x1bd".
    job("a\rb\x1a"
        "c\x1b"
        "d",
        1);
    // The helper's trace goes to stderr and not to the captured log, so the capture must begin
    // before the call.
    testing::internal::CaptureStderr();
    ASSERT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
    const std::string trace = testing::internal::GetCapturedStderr();
    // The shared helper does the replacement (its trace shows the composed span).
    EXPECT_NE(trace.find("entering lame_imitation_tr(str:[a\rb?c?d\x1a]"), std::string::npos);
    // On entry the Ctrl-Z and ESC of the text already read as question marks and the terminator is
    // appended. Between the two traces just the carriage return changes, into a line feed.
    EXPECT_NE(trace.find("exiting  lame_imitation_tr(str:[a\nb?c?d\x1a]"), std::string::npos);
    ASSERT_EQ(modem.submitted().size(), 1u);
    EXPECT_EQ(modem.submitted()[0].body, "a\nb?c?d");
    // The terminator is the only Ctrl-Z, and no ESC went out at all.
    EXPECT_EQ(count_bytes(submit_terminator), 1);
    EXPECT_EQ(count_bytes(submit_abort_byte), 0);
    EXPECT_TRUE(logs.contains("Replaced 2 Ctrl-Z or ESC bytes"));
}

TEST_F(submit_test, character_set_follows_the_job)
{
    job("hello", 1);
    // The recorded coding must differ from the job's 1, otherwise there would be no switch to
    // observe.
    modem_state.modem_enctype = 0;
    ASSERT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
    EXPECT_EQ(modem_state.modem_enctype, 1);
    EXPECT_EQ(modem.submitted()[0].charset, "GSM");
    // The search text follows the daemon's log line letter for letter, spelling included.
    EXPECT_TRUE(logs.contains("Chaing modem to encoding type: 1"));
}

// cmgs_commands counts every AT+CMGS of the call, the accepted one included. min_wait_s holds the
// waits alone; the test adds an allowance for the dialogue.
struct retry_case {
    const char *name;
    int congestion;         // congestion answers before the outcome
    int errors;             // failed answers
    const char *error_text; // what each failed answer reads
    int result;
    int cmgs_commands;
    int64_t min_wait_s; // virtual seconds of waiting at least
    int abort_bytes;
    const char *attempt_line; // logged once per failed answer
};

// Ten tries have nine waits of 60 s between them, so both congestion cases wait 540 s whether the
// tenth is accepted or refused. Errors allow four tries with three waits of 30 s, 90 s in all.
// Unknown answers add 30 s of listening per try, 120 + 90 = 210 s. Each error or unknown answer is
// followed by one abort byte, and congestion by none.
const retry_case retry_cases[] = {
    {"congestion nine times, then accepted", 9, 0, "", 1, 10, 9 * 60, 0,
     "failed due to congestion"},
    {"congestion ten times fails", 10, 0, "", -1, 10, 9 * 60, 0, "failed due to congestion"},
    {"four errors fail after three waits", 0, 4, "ERROR", -1, 4, 3 * 30, 4,
     "failed due to an error response. response: [\r\nERROR\r\n]"},
    {"three errors, then accepted", 0, 3, "ERROR", 1, 4, 3 * 30, 3,
     "failed due to an error response."},
    // No final result line: each answer is waited for the whole 30 seconds.
    {"four unknown answers fail", 0, 4, "+CMSS: 1", -1, 4, 4 * 30 + 3 * 30, 4,
     "failed due to an unknown response. response: [\r\n+CMSS: 1\r\n]"},
};

TEST_F(submit_test, text_mode_retries)
{
    for (const auto &c : retry_cases) {
        SCOPED_TRACE(c.name);
        job("hello");
        modem.clear_faults();
        modem.clear_transcript();
        if (c.congestion > 0) {
            modem.congest_next(c.congestion, 512);
        }
        if (c.errors > 0) {
            modem.fail_submit(c.errors, c.error_text);
        }
        int before_cmgs = modem.count_commands("AT+CMGS");
        int before_abort = count_bytes(submit_abort_byte);
        logs.clear();
        int64_t start = clock.now_ms();
        EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), c.result);
        EXPECT_EQ(modem.count_commands("AT+CMGS") - before_cmgs, c.cmgs_commands);
        EXPECT_GE(elapsed_s(start), c.min_wait_s);
        // Each attempt adds only the modem's few seconds of dialogue: the prompt read after a
        // second, the result 3 s after the text and read within the next second.
        EXPECT_LT(elapsed_s(start), c.min_wait_s + int64_t{6} * c.cmgs_commands);
        EXPECT_EQ(count_bytes(submit_abort_byte) - before_abort, c.abort_bytes);
        EXPECT_EQ(logs.count("faillog: [FAILED TO] : +4912345 : [MSG] : hello"),
                  c.result < 0 ? 1 : 0);
        EXPECT_EQ(modem_state.tty_busy, 0);
        EXPECT_EQ(modem_state.intake_allowed, 1);
        if (c.congestion > 0) {
            EXPECT_TRUE(logs.contains("Congestion attempt: 9."));
        }
        EXPECT_EQ(logs.count(c.attempt_line), c.congestion + c.errors) << logs.dump();
    }
}

TEST_F(submit_test, modem_disabled_for_the_whole_call)
{
    job("hello");
    modem_state.modem_enabled = 0;
    int64_t start = clock.now_ms();
    EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), -1);
    EXPECT_EQ(modem.count_commands("AT+CMGS"), 0);
    // Four log lines with a minute between them make three waits, 180 s. No AT+CMGS goes out, and
    // the message itself gets no failure line.
    EXPECT_GE(elapsed_s(start), 3 * 60);
    EXPECT_LT(elapsed_s(start), 3 * 60 + 10);
    EXPECT_EQ(logs.count("Modem is in state that doesn't allow sending."), 4);
    EXPECT_FALSE(logs.contains("faillog:"));
    EXPECT_EQ(modem_state.tty_busy, 0);
}

TEST_F(submit_test, modem_enabled_during_a_wait_goes_on)
{
    job("hello");
    modem_state.modem_enabled = 0;
    // With waits of a minute, as in the test above, 90 s falls in the middle of the second wait.
    // The call succeeds only if it reads the flag afresh afterwards.
    clock.at(clock.now_ms() + 90 * 1000, [] { modem_state.modem_enabled = 1; });
    EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
    EXPECT_EQ(modem.submitted().size(), 1u);
}

TEST_F(submit_test, missing_prompt_with_silence_resets_and_retries)
{
    job("hello");
    modem.silence_next(1, "AT+CMGS");
    int resets = modem.reset_count();
    EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
    // Any increase will do, as the test does not fix how many resets one recovery takes.
    EXPECT_GT(modem.reset_count(), resets);
    EXPECT_TRUE(logs.contains("Resetting modem because no response was received from modem."));
    EXPECT_EQ(modem.submitted().size(), 1u);
}

// A pushed message with the given text in the modem's text-mode form.
std::string pushed_cmt(const std::string &text)
{
    // The last header field is the length of the text, 2 for "OK". It tells a reader where the
    // message ends even when the text looks like a result line.
    return "+CMT: \"+4917000000\",,\"24/01/02,10:11:12+04\",145,4,0,0,\"+4911\",145," +
           std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

// Pushes bytes once the modem has taken the body of submission number `attempt` (1 = first).
void push_after_body(fake_platform &clock, sim_modem &modem, size_t attempt, std::string bytes)
{
    // The callbacks run after this function has returned, so they share the flag through a
    // shared_ptr and each holds its own copy of the bytes. The modem is captured by reference and
    // must outlive them.
    auto pushed = std::make_shared<bool>(false);
    // This polls on virtual time, every 100 ms for just under ten minutes. The first callback that
    // finds enough attempts pushes the bytes, and the flag turns the later ones into no-ops.
    for (int64_t t = 100; t < 600 * 1000; t += 100) {
        clock.at(clock.now_ms() + t, [&modem, attempt, bytes, pushed] {
            if (!*pushed && modem.submission_attempts().size() >= attempt) {
                *pushed = true;
                modem.push_raw(bytes);
            }
        });
    }
}

TEST_F(submit_test, text_ok_pushed_while_the_network_refuses_is_no_acceptance)
{
    job("hello");
    // Each of the four answers starts with a message whose text is "OK" and ends with the real
    // refusal. Four is the number of tries allowed for errors, so taking the pushed text for an
    // acceptance would end the call early.
    modem.fail_submit(4, pushed_cmt("OK") + "\r\n+CMS ERROR: 500");
    EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), -1);
    EXPECT_EQ(modem.submission_attempts().size(), 4u);
    EXPECT_TRUE(modem.submitted().empty());
    EXPECT_EQ(modem_state.sent_in_period, 0u);
    // The pushed messages themselves are taken in once the attempts are over.
    auto datagrams = peers.datagrams();
    ASSERT_EQ(datagrams.size(), 4u);
    // The fields are joined by "^|^". Number, date, time and text are those of the pushed header
    // and body, with the zone "+04" gone from the time.
    EXPECT_EQ(datagrams[0], "SMSG0^|^+4917000000^|^24/01/02^|^10:11:12^|^OK^|^0^|^");
}

TEST_F(submit_test, text_error_pushed_before_the_reference_is_no_refusal)
{
    job("hello");
    // The delay holds the reference back for 5 s, so the push, which follows the body within about
    // 100 ms, arrives ahead of it.
    modem.set_submit_delay_ms(5000);
    push_after_body(clock, modem, 1, "\r\n" + pushed_cmt("ERROR"));
    EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
    EXPECT_EQ(modem.submission_attempts().size(), 1u); // the span went out once
    EXPECT_EQ(modem.submitted().size(), 1u);
    // An abort byte here would mean that the pushed "ERROR" had been taken for the modem's answer.
    EXPECT_EQ(count_bytes(submit_abort_byte), 0);
    ASSERT_EQ(peers.datagrams().size(), 1u);
}

TEST_F(submit_test, echoed_body_with_ok_in_it_is_no_acceptance)
{
    // With echo on, the body and its "OK" come back before the error does, so a plain search for
    // "OK" would find the echo first.
    command("ATE1");
    job("Is it OK?");
    modem.fail_submit(4, "+CMS ERROR: 500");
    EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), -1);
    EXPECT_EQ(modem.submission_attempts().size(), 4u);
    // One line per try shows that all four were judged by the error and none by the echo.
    EXPECT_EQ(logs.count("failed due to an error response"), 4) << logs.dump();
}

TEST_F(submit_test, text_that_reads_like_the_answer_goes_out_once)
{
    // Without echo the modem's answer is the first thing after the text; a text that reads
    // the same must not be taken for an echo of itself.
    for (bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "echo on" : "echo off");
        command(echo ? "ATE1" : "ATE0");
        size_t before = modem.submission_attempts().size();
        // The text must carry the reference the modem is about to give. Each round adds one
        // accepted span, so it is 1 with echo off and 2 with echo on.
        int ref = static_cast<int>(modem.submitted().size()) + 1;
        job("+CMGS: " + std::to_string(ref) + "\r\rOK");
        EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
        // A second attempt would mean that the real answer had been discarded as an echo.
        EXPECT_EQ(modem.submission_attempts().size(), before + 1);
    }
}

struct prompt_answer_case {
    const char *name;
    const char *answer; // in place of the prompt, once
    const char *log;
    int64_t max_s; // the whole call, the retry included
};

// The time limits tell the waits apart: 40 s has room for the 30 s wait after an error, 70 s for
// the 60 s wait after congestion, and 20 s for neither, so busy must be retried sooner.
const prompt_answer_case prompt_answer_cases[] = {
    {"error", "+CMS ERROR: 330", "No > response received from modem", 40},
    {"plain error", "ERROR", "No > response received from modem", 40},
    {"congestion", "+CMS ERROR: 512", "Congestion attempt: 1.", 70},
    {"busy in the SMS form", "+CMS ERROR: 515", "Modem Busy. Retry: 0", 20},
    {"busy in the equipment form", "+CME ERROR: 515", "Modem Busy. Retry: 0", 20},
};

TEST_F(submit_test, error_in_place_of_the_prompt_is_that_error_not_silence)
{
    for (const auto &c : prompt_answer_cases) {
        SCOPED_TRACE(c.name);
        job("hello");
        modem.clear_faults();
        logs.clear();
        size_t before = modem.submitted().size();
        int resets = modem.reset_count();
        // fail_next answers the AT+CMGS command itself, before any prompt, whereas fail_submit
        // answers the body.
        modem.fail_next(1, c.answer, "AT+CMGS");
        int64_t start = clock.now_ms();
        EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
        EXPECT_EQ(modem.submitted().size(), before + 1);
        EXPECT_EQ(modem.reset_count(), resets); // no reset: the modem answered
        EXPECT_LE(elapsed_s(start), c.max_s);
        EXPECT_TRUE(logs.contains(c.log)) << logs.dump();
        EXPECT_FALSE(logs.contains("Resetting modem")) << logs.dump();
    }
}

TEST_F(submit_test, busy_in_place_of_the_prompt_waits_without_counting_an_attempt)
{
    job("hello");
    modem.fail_next(6, "+CMS ERROR: 515", "AT+CMGS");
    EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
    // Six busy answers and the accepted try make seven commands. That is more than the four tries
    // errors are allowed, so busy answers cannot be counted among them.
    EXPECT_EQ(modem.count_commands("AT+CMGS"), 7);
    EXPECT_EQ(modem.reset_count(), 0);
    EXPECT_EQ(logs.count("Modem Busy. Retry: "), 6);
}

TEST_F(submit_test, sim_indication_before_a_reset_is_not_acted_on_after_it)
{
    // The modem goes silent after a "+WIND: 0" and is reset; the rebooted modem announces
    // its SIM afresh, and the old indication must not disable it.
    job("hello");
    // This answer holds neither a prompt nor an error, so the call sees the indication and then
    // silence, which leads to the reset.
    modem.fail_next(1, "+WIND: 0", "AT+CMGS");
    EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
    EXPECT_GT(modem.reset_count(), 0);
    EXPECT_EQ(modem_state.modem_enabled, 1);
    EXPECT_EQ(modem.submitted().size(), 1u);
}

TEST_F(submit_test, message_pushed_during_the_prompt_wait_is_not_lost)
{
    job("hello");
    // The message comes in front of the refusal that stands in for the prompt.
    modem.fail_next(1, pushed_cmt("hi there") + "\r\n+CMS ERROR: 330", "AT+CMGS");
    EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
    auto datagrams = peers.datagrams();
    ASSERT_EQ(datagrams.size(), 1u) << logs.dump();
    EXPECT_EQ(datagrams[0], "SMSG0^|^+4917000000^|^24/01/02^|^10:11:12^|^hi there^|^0^|^");
}

TEST_F(submit_test, answer_with_ok_but_no_cmgs_is_accepted)
{
    job("hello");
    // The answer to the body is a bare "OK" without a "+CMGS:" line.
    modem.fail_submit(1, "OK");
    EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
}

TEST_F(submit_test, refused_numbers_fail_at_once)
{
    // "+49 (123) 45" loses its blanks and brackets and becomes +4912345, whose 7 digits exceed the
    // limit of 5. "abc" has no digit left, so the number ends up empty and no failure line is
    // logged.
    struct {
        const char *name;
        const char *number;
        int max_digits;
        const char *normalised;
        bool fail_log;
    } cases[] = {
        {"beyond the digit limit", "+49 (123) 45", 5, "+4912345", true},
        {"no digits", "abc", 0, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        modem_state.max_dial_digits = c.max_digits;
        job("hello", 0, c.number);
        logs.clear();
        int64_t start = clock.now_ms();
        EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), -1);
        EXPECT_STREQ(node.send_number, c.normalised);
        EXPECT_EQ(logs.contains("faillog: [FAILED TO] : +4912345 : [MSG] : International "
                                "messaging is disabled, message cannot be sent."),
                  c.fail_log);
        // Virtual time has not moved at all, so the refusal comes before any wait.
        EXPECT_EQ(clock.now_ms(), start);
    }
    EXPECT_EQ(modem.count_commands("AT+CMGS"), 0);
}

TEST_F(submit_test, pdu_span_is_announced_by_its_length)
{
    pdu_mode();
    job("hi", 0, "+123");
    ASSERT_EQ(PDU_sendsms(send_tty_fd, &node), 1);
    ASSERT_EQ(modem.submitted().size(), 1u);
    EXPECT_TRUE(modem.submitted()[0].pdu_mode);
    // The body is 24 hex digits, 12 octets. AT+CMGS does not count the service centre part, here
    // the single leading octet, which leaves 11.
    EXPECT_EQ(modem.submitted()[0].pdu_length, 11);
    EXPECT_EQ(modem.submitted()[0].body, "000100039121f3000002e834");
    EXPECT_EQ(modem.count_commands("AT+CMGS=11"), 1);
    EXPECT_EQ(modem_state.sent_in_period, 1u);
    // The span length counts the characters of "hi", not the octets of the PDU.
    EXPECT_EQ(node.last_span_len, 2);
    EXPECT_TRUE(logs.contains("PDU: "));
    EXPECT_TRUE(logs.contains("sentlog: [SENT TO] : +123 : [MSG] : 000100039121f3000002e834"));
}

TEST_F(submit_test, pdu_refused_number_sends_nothing)
{
    pdu_mode();
    // "+123" has three digits, one more than this limit.
    modem_state.max_dial_digits = 2;
    job("hi", 0, "+123");
    EXPECT_EQ(PDU_sendsms(send_tty_fd, &node), -1);
    EXPECT_EQ(modem.count_commands("AT+CMGS"), 0);
    // The number is refused while the PDU is being built, so the log carries this text where other
    // PDU failures show the PDU.
    EXPECT_TRUE(logs.contains("faillog: [FAILED TO] : +123 : [MSG] : Error creating message PDU "
                              "data."));
    EXPECT_EQ(modem_state.tty_busy, 0);
}

TEST_F(submit_test, pdu_congestion_ten_times_fails_with_the_pdu_logged)
{
    pdu_mode();
    job("hi", 0, "+123");
    // Code 42 is handled as congestion just like the 512 of the text-mode cases: ten tries with
    // nine waits of 60 s.
    modem.congest_next(10, 42);
    int64_t start = clock.now_ms();
    EXPECT_EQ(PDU_sendsms(send_tty_fd, &node), -1);
    EXPECT_EQ(modem.count_commands("AT+CMGS"), 10);
    EXPECT_GE(elapsed_s(start), 9 * 60);
    EXPECT_TRUE(logs.contains("faillog: [FAILED TO] : +123 : [MSG] : 000100039121f3000002e834"));
    EXPECT_EQ(modem_state.sent_in_period, 0u);
}

} // namespace

namespace
{

// A reset or a re-initialisation inside the submission puts the modem back to the user's
// character set, coding 0 and the configured format; the retry still goes out as the job's.
TEST_F(submit_test, retry_after_a_reset_or_reinit_keeps_the_job_settings)
{
    struct {
        const char *name;
        bool pdu_job;
        bool reinit; // a +WIND: 4 re-initialisation instead of a reset
    } cases[] = {
        {"UCS-2 job after a reset", false, false},
        {"UCS-2 job after a +WIND: 4 re-initialisation", false, true},
        {"PDU job queued before a switch to text mode, after a reset", true, false},
    };
    // The hook is set through a free function and outlives the test, so nullptr is put back at the
    // end.
    set_reset_request([](int, unsigned long, const int32_t *) { return 0; });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The init string selects a character set other than HEX, so a UCS-2 retry cannot go out
        // correctly unless the job's set is selected again.
        root.write_file("/var/config/mdm0_initstrings", "initstring1=AT+CSCS=\"PCCP437\"\n");
        modem.clear_faults();
        modem.clear_transcript();
        modem_state.pdu_mode_status_config = 0;
        if (c.pdu_job) {
            pdu_mode();
            job("hi", 0, "+123");
            // pdu_mode() set both values and just the configured one goes back to text. A reset
            // during the call then brings up text mode while the job still needs PDU.
            modem_state.pdu_mode_status_config = 0; // switched to text mode since
        } else {
            command("AT+CMGF=1");
            modem_state.pdu_mode_status = 0;
            job("00480069", 2);
        }
        modem_state.modem_enctype = 0;
        modem_state.reinit_on_ready = 1;
        if (c.reinit) {
            modem.fail_submit(1, "+CMS ERROR: 500");
            // The refusal is followed by a wait of 30 s, so an indication after 5 s lands between
            // the first try and the retry.
            clock.at(clock.now_ms() + 5000, [this] { modem.push_wind(4); });
        } else {
            modem.silence_next(1, "AT+CMGS");
        }
        size_t before = modem.submitted().size();
        int result =
            c.pdu_job ? PDU_sendsms(send_tty_fd, &node) : textmode_sendsms(send_tty_fd, &node);
        EXPECT_EQ(result, 1);
        ASSERT_EQ(modem.submitted().size(), before + 1);
        const sim_submission sent = modem.submitted().back();
        EXPECT_EQ(sent.pdu_mode, c.pdu_job);
        if (c.pdu_job) {
            EXPECT_EQ(sent.body, "000100039121f3000002e834");
        } else {
            EXPECT_EQ(sent.charset, "HEX");
            // Character set and data coding are separate settings on the modem, and 8 is the
            // coding for UCS-2. HEX digits sent with coding 0 would not arrive as UCS-2 text.
            EXPECT_EQ(sent.csmp_dcs, 8);
            EXPECT_EQ(sent.body, "00480069");
        }
    }
    set_reset_request(nullptr);
}

// Init strings that select HEX leave the modem in that character set but with coding 0 after
// a reset; a UCS-2 job right after it must still get its coding.
TEST_F(submit_test, first_ucs2_job_after_a_reset_into_hex_gets_its_coding)
{
    set_reset_request([](int, unsigned long, const int32_t *) { return 0; });
    root.write_file("/var/config/mdm0_initstrings", "initstring1=AT+CSCS=\"HEX\"\n");
    command("AT+CMGF=1");
    modem_state.pdu_mode_status = 0;
    // The reset comes before the job, so the modem is already in HEX when the job starts. A check
    // of the character set alone would find nothing to change and leave the coding at 0.
    resetmodem(send_tty_fd);
    job("00480069", 2);
    EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
    ASSERT_EQ(modem.submitted().size(), 1u);
    EXPECT_EQ(modem.submitted().back().charset, "HEX");
    EXPECT_EQ(modem.submitted().back().csmp_dcs, 8);
    set_reset_request(nullptr);
}

TEST_F(submit_test, failed_write_aborts_resets_and_retries)
{
    job("hello");
    int resets = modem.reset_count();
    // One write fails, so the retry can reach the modem and the span is submitted once.
    clock.fail_writes(send_tty_fd, 1);
    EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
    EXPECT_TRUE(logs.contains("Reseting modem because of error writing to it."));
    EXPECT_GT(modem.reset_count(), resets);
    EXPECT_EQ(modem.submitted().size(), 1u);
    EXPECT_EQ(modem_state.tty_busy, 0);
}

} // namespace

namespace
{

// Runs act once the modem has taken the body of submission number `attempt`, after_ms later.
void after_body(fake_platform &clock, sim_modem &modem, size_t attempt, int64_t after_ms,
                const std::function<void()> &act)
{
    auto done = std::make_shared<bool>(false);
    for (int64_t t = 100; t < int64_t{600} * 1000; t += 100) {
        clock.at(clock.now_ms() + t, [&clock, &modem, attempt, after_ms, act, done] {
            const auto &tried = modem.submission_attempts();
            if (!*done && tried.size() >= attempt &&
                clock.now_ms() >= tried[attempt - 1].at_ms + after_ms) {
                *done = true;
                act();
            }
        });
    }
}

struct late_result_case {
    const char *name;
    bool pdu;
    int64_t result_after_ms; // after the text
    bool reinit;             // a "+WIND: 4" re-initialisation runs when the wait ends
};

// The modem has the text when its answer is late: that answer is the attempt's acceptance,
// and the span does not go a second time. It may come while the daemon does other things
// between the attempts (here the re-initialisation that a "+WIND: 4" asks for).
TEST_F(submit_test, result_that_comes_during_the_wait_before_the_retry_counts)
{
    const late_result_case cases[] = {
        {"text mode, 40 s", false, 40000, false},
        {"PDU mode, 40 s", true, 40000, false},
        {"text mode, during a re-initialisation", false, 33000, true},
        {"PDU mode, during a re-initialisation", true, 33000, true},
    };
    unsigned id = 70;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pdu) {
            pdu_mode();
        } else {
            command("AT+CMGF=1");
            modem_state.pdu_mode_status = 0;
            modem_state.pdu_mode_status_config = 0;
        }
        modem_state.reinit_on_ready = c.reinit ? 1 : 0;
        logs.clear();
        size_t before = modem.submission_attempts().size();
        int cmgs_before = modem.count_commands("AT+CMGS");
        modem_state.sent_in_period = 0;
        modem.set_submit_delay_ms(c.result_after_ms);
        ++id;
        take_command("message " + std::to_string(id) + "^|^+4912345^|^0^|^5^|^hello");
        if (c.reinit) {
            after_body(clock, modem, before + 1, 5000, [this] { modem.push_wind(4); });
        }
        // A shutdown while the answer may still come must not leave the span to go again.
        auto in_flight = std::make_shared<int>(-1);
        after_body(clock, modem, before + 1, c.result_after_ms - 1000, [in_flight] {
            sendqueue_node *front = modem_state.sendqueue.front;
            *in_flight = front != nullptr && front->span_in_flight ? 1 : 0;
        });
        int64_t start = clock.now_ms();
        EXPECT_EQ(sendqueue_send_next(send_tty_fd), 1);
        EXPECT_EQ(modem.submission_attempts().size(), before + 1);
        EXPECT_EQ(modem.count_commands("AT+CMGS") - cmgs_before, 1);
        EXPECT_EQ(peers.outcome_lines(), "Msg_Modem:0:1:" + std::to_string(id) + "\n");
        EXPECT_EQ(peers.datagrams(),
                  std::vector<std::string>{"SMSGapi " + std::to_string(id) + " 0"});
        EXPECT_EQ(modem_state.sent_in_period, 1u);
        EXPECT_EQ(logs.count("sentlog: [SENT TO] : +4912345 : [MSG] : "), 1);
        EXPECT_EQ(logs.count("Message was successfully sent."), 1);
        EXPECT_TRUE(logs.contains("failed due to an unknown response")) << logs.dump();
        EXPECT_EQ(*in_flight, 1);
        EXPECT_FALSE(logs.contains("faillog:"));
        if (c.reinit) {
            EXPECT_TRUE(logs.contains("Received a +WIND: 4.")) << logs.dump();
        }
        // The answer ends the wait.
        EXPECT_LT(elapsed_s(start), 50);
        EXPECT_EQ(modem_state.sendqueue.front, nullptr);
        modem.set_submit_delay_ms(3000);
    }
}

struct late_refusal_case {
    const char *name;
    bool late_error;         // else no answer, and a pushed message during the wait
    const char *pushed_text; // text of the pushed message ("" for none)
};

// A late refusal, and a pushed message whose text reads like the answer, are no acceptance:
// the retry goes on as without them, after the whole wait.
TEST_F(submit_test, late_error_or_text_that_reads_like_the_answer_is_no_acceptance)
{
    const late_refusal_case cases[] = {
        {"a refusal 40 s after the text", true, ""},
        {"a pushed message with \"+CMGS: 5\" and \"OK\" lines", false, "+CMGS: 5\r\n\r\nOK"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        job("hello");
        modem.clear_faults();
        logs.clear();
        (void)peers.datagrams();
        size_t before = modem.submission_attempts().size();
        if (c.late_error) {
            modem.set_submit_delay_ms(40000);
            modem.fail_submit(1, "+CMS ERROR: 500");
            after_body(clock, modem, before + 1, 0, [this] { modem.set_submit_delay_ms(3000); });
        } else {
            modem.silence_submit(1);
            std::string text = c.pushed_text;
            after_body(clock, modem, before + 1, 40000,
                       [this, text] { modem.push_raw("\r\n" + pushed_cmt(text)); });
        }
        EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), 1);
        const auto &tried = modem.submission_attempts();
        ASSERT_EQ(tried.size(), before + 2);
        EXPECT_EQ(tried.back().outcome, sim_submission::SUBMIT_ACCEPTED);
        // The result wait and the whole wait before the retry.
        int64_t apart_ms = tried[before + 1].at_ms - tried[before].at_ms;
        EXPECT_GE(apart_ms, 60000);
        EXPECT_LT(apart_ms, 66000);
        EXPECT_EQ(logs.count("failed due to an unknown response"), 1) << logs.dump();
        EXPECT_EQ(logs.count("sentlog: [SENT TO] : +4912345 : [MSG] : hello"), 1);
        if (!c.late_error) {
            auto datagrams = peers.datagrams();
            ASSERT_EQ(datagrams.size(), 1u);
            EXPECT_NE(datagrams[0].find("+CMGS: 5"), std::string::npos) << datagrams[0];
        }
    }
}

} // namespace
