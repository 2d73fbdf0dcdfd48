// A message the modem pushes while a submission holds the dialogue: it is handed on and
// acknowledged whatever the submission does next, a reset included.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/modem/modem_reader.h"
#include "daemon/modem/reset.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/textmode_submit.h"
#include "daemon/state/modem_state.h"
#include "tests/sendqueue/send_harness.h"

namespace
{

class receive_during_submission : public send_fixture
{
  protected:
    receive_during_submission()
    {
        // Pushed messages need acknowledging, with the full header.
        for (const char *c : {"AT+CSDH=1", "AT+CSMS=1", "AT+CNMI=2,2,0,0,0"}) {
            command(c);
        }
        modem.clear_transcript();
    }
    ~receive_during_submission() override
    {
        sendqueue_node_clear(&node);
    }
    void job(const std::string &text)
    {
        sendqueue_node_clear(&node);
        (void)node.sms_text.assign(text.c_str());
        node.sms_len = static_cast<int32_t>(text.size());
        copy_text(node.send_number, "+4912345");
        ASSERT_EQ(sendqueue_node_calc_spans(&node), 1);
    }
    // The virtual moment the modem took in the first command beginning with prefix at or
    // after from_ms; -1 when none came.
    int64_t command_time_ms(const std::string &prefix, int64_t from_ms) const
    {
        for (const auto &e : modem.transcript()) {
            if (!e.from_modem && !e.note && e.at_ms >= from_ms && e.text.rfind(prefix, 0) == 0) {
                return e.at_ms;
            }
        }
        return -1;
    }
    sim_sms pushed() const
    {
        sim_sms s;
        s.from = "+777";
        s.text = "while you wait";
        return s;
    }
    sendqueue_node node{};
    const std::string datagram = "SMSG0^|^+777^|^24/01/02^|^10:11:12^|^while you wait^|^0^|^";
};

// AT+CMGS left without its prompt; a message arrives half a second later.
TEST_F(receive_during_submission, message_pushed_into_an_unanswered_prompt_wait_is_acknowledged)
{
    job("hello");
    modem.silence_next(1, "AT+CMGS");
    auto push_at = std::make_shared<int64_t>(-1);
    for (int64_t t = 100; t < 120 * 1000; t += 100) {
        clock.at(clock.now_ms() + t, [this, push_at] {
            if (*push_at < 0 && modem.count_commands("AT+CMGS") > 0) {
                *push_at = clock.now_ms() + 500;
                clock.at(*push_at, [this] { modem.push_cmt(pushed()); });
            }
        });
    }
    int resets = modem.reset_count();

    EXPECT_EQ(textmode_sendsms(send_tty_fd, &node), 1);

    ASSERT_GE(*push_at, 0);
    auto datagrams = peers.datagrams();
    ASSERT_EQ(datagrams.size(), 1u) << logs.dump();
    EXPECT_EQ(datagrams[0], datagram);
    int64_t ack_at = command_time_ms("AT+CNMA", *push_at);
    ASSERT_GE(ack_at, 0) << modem.transcript_text();
    EXPECT_LT(ack_at - *push_at, 15000) << modem.transcript_text();
    EXPECT_EQ(modem.unacknowledged(), 0);
    EXPECT_EQ(modem.routing_losses(), 0);
    // A modem that pushed is not silent: no reset for it.
    EXPECT_EQ(modem.reset_count(), resets);
    EXPECT_EQ(modem.submitted().size(), 1u);
}

// Whatever exchange ends in a reset, a message queued meanwhile is handed on and acknowledged
// before the modem reboots, not forgotten with its output.
TEST_F(receive_during_submission, reset_hands_on_a_queued_message_first)
{
    modem.push_cmt(pushed());
    clock.advance_ms(100);
    ASSERT_GT(reader_read_now(send_tty_fd), 0);
    modem_unit u;
    ASSERT_TRUE(reader_take_buffered(&u));
    queue_event(u);
    modem_state.intake_allowed = 0; // a submission held the dialogue
    int64_t start = clock.now_ms();

    resetmodem(send_tty_fd);
    modem_state.intake_allowed = 1;

    auto datagrams = peers.datagrams();
    ASSERT_EQ(datagrams.size(), 1u) << logs.dump();
    EXPECT_EQ(datagrams[0], datagram);
    int64_t ack_at = command_time_ms("AT+CNMA", start);
    int64_t reset_at = command_time_ms("AT+CFUN", start);
    ASSERT_GE(ack_at, 0) << modem.transcript_text();
    ASSERT_GE(reset_at, 0) << modem.transcript_text();
    EXPECT_LT(ack_at, reset_at);
    EXPECT_EQ(modem.acknowledgements(), 1);
    EXPECT_EQ(queued_events(), 0);
}

} // namespace
