// Whole jobs through the scheduler against the simulated modem, on virtual time.
#include "daemon/sendqueue/scheduler.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common-quillpost/encoding.h"
#include "daemon/core/signals.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/job_intake.h"
#include "daemon/state/modem_state.h"
#include "tests/sendqueue/send_harness.h"

namespace
{

using strings = std::vector<std::string>;

// Passes the line through to the modem and runs a hook after each chunk the daemon wrote.
class hooked_line : public fake_device
{
  public:
    explicit hooked_line(sim_modem &m) : modem_(m) {}
    std::function<void()> after_write;
    void receive(const char *bytes, size_t n, int64_t now_ms) override
    {
        // The modem takes the chunk before the hook runs, so the hook sees a submission this chunk
        // completed and can arm a failure for the next one.
        modem_.receive(bytes, n, now_ms);
        if (after_write) {
            after_write();
        }
    }
    int64_t next_output_ms(int64_t now_ms) override
    {
        return modem_.next_output_ms(now_ms);
    }
    size_t take_output(char *buf, size_t n, int64_t now_ms) override
    {
        return modem_.take_output(buf, n, now_ms);
    }

  private:
    sim_modem &modem_;
};

// A text whose every position can be told apart.
std::string numbered_text(int units)
{
    std::string t;
    for (int i = 0; i < units; ++i) {
        // The alphabet does not divide the span length: 154 is 5 * 26 + 24, so a second span
        // begins with y and a cut one character off shows.
        t += static_cast<char>('a' + i % 26);
    }
    return t;
}

class scheduler_test : public send_fixture
{
  protected:
    int send()
    {
        return sendqueue_send_next(send_tty_fd);
    }
    void pdu_config(int combine)
    {
        command("AT+CMGF=0");
        modem_state.pdu_mode_status = 1;
        modem_state.pdu_mode_status_config = 1;
        modem_state.pdu_combine_send = combine;
    }
    std::string outcomes()
    {
        return peers.outcome_lines();
    }
    int faillog_lines(const std::string &number) const
    {
        return logs.count("faillog: [FAILED TO] : " + number + " : [MSG] : ");
    }
};

// The id in the first field comes back in both reports: the FIFO line ends with 1 for sent and the
// id, the datagram carries the id and 0 for no error. The 5 in the command is the length of hello.
TEST_F(scheduler_test, road_of_one_message_job)
{
    take_command("message 12^|^+4912345^|^0^|^5^|^hello");
    EXPECT_EQ(send(), 1);
    EXPECT_EQ(accepted_numbers(), strings{"+4912345"});
    EXPECT_EQ(accepted_bodies(), strings{"hello"});
    EXPECT_EQ(outcomes(), "Msg_Modem:0:1:12\n");
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 12 0"});
    EXPECT_EQ(modem_state.smsCount, 1);
    EXPECT_EQ(modem_state.sendqueue.front, nullptr);
    EXPECT_EQ(modem_state.sendqueue.rear, nullptr);
    EXPECT_EQ(modem_state.front_recipients_done, 0);
    EXPECT_EQ(send(), -1); // empty queue
}

// Id 0 still gets its FIFO line but no datagram, where id 12 above gets both.
TEST_F(scheduler_test, loop_back_message_reports_only_to_the_load_distributor)
{
    take_command("message 0^|^+4912345^|^0^|^4^|^time");
    EXPECT_EQ(send(), 1);
    EXPECT_EQ(outcomes(), "Msg_Modem:0:1:0\n");
    EXPECT_TRUE(peers.datagrams().empty());
}

TEST_F(scheduler_test, priorities_taken_in_while_disabled_are_sent_in_order)
{
    modem_state.modem_enabled = 0;
    modem_state.disabled_since = clock.now_s();
    // Held by pointer because job_file cannot be copied and its destructor deletes the file, which
    // has to last until the job is sent.
    std::vector<std::unique_ptr<job_file>> files;
    const int priorities[] = {2, 5, 2, 9, 5};
    for (int i = 0; i < 5; ++i) {
        files.push_back(std::make_unique<job_file>("-x-" + std::to_string(priorities[i])));
        files.back()->write(1, 0, "job" + std::to_string(i) + "p" + std::to_string(priorities[i]),
                            {"+4911"});
        take_command(files.back()->path());
        EXPECT_EQ(send(), -1); // waits for the modem
    }
    modem_state.modem_enabled = 1;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(send(), 1);
    }
    // Higher numbers go first and equal ones keep their order of arrival: job1 before job4, job0
    // before job2.
    EXPECT_EQ(accepted_bodies(), (strings{"job3p9", "job1p5", "job4p5", "job0p2", "job2p2"}));
    for (const auto &f : files) {
        EXPECT_FALSE(f->exists());
    }
    EXPECT_EQ(root.read_file("/var/run/unfinished_jobs"), "");
}

TEST_F(scheduler_test, three_spans_to_two_recipients_all_accepted)
{
    job_file f("-40-1-1");
    const std::string text = numbered_text(400);
    f.write(2, 0, text, {"+491111", "+492222"});
    take_command("api " + f.path());
    EXPECT_EQ(send(), 1);
    // The marker takes 6 of the 160 characters, leaving 154, so 400 splits into 154, 154 and 92.
    // One recipient gets all its spans before the next begins.
    const std::string s1 = "(1of3)" + text.substr(0, 154);
    const std::string s2 = "(2of3)" + text.substr(154, 154);
    const std::string s3 = "(3of3)" + text.substr(308);
    EXPECT_EQ(accepted_bodies(), (strings{s1, s2, s3, s1, s2, s3}));
    EXPECT_EQ(accepted_numbers(),
              (strings{"+491111", "+491111", "+491111", "+492222", "+492222", "+492222"}));
    // Counts recipients served, not the six submissions.
    EXPECT_EQ(modem_state.smsCount, 2);
    EXPECT_EQ(outcomes(), "Msg_Modem:0:1:40\n");
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 40 0"});
}

TEST_F(scheduler_test, failed_span_abandons_the_recipient_and_resets_the_modem)
{
    hooked_line line(modem);
    clock.attach(send_tty_fd, &line);
    // The second submission (span 2 to the first recipient) draws four errors.
    bool armed = false;
    line.after_write = [&] {
        // The attempt count can stay at 1 over several writes; the flag keeps the failures from
        // being armed again.
        if (!armed && modem.submission_attempts().size() == 1) {
            armed = true;
            modem.fail_submit(4, "ERROR");
        }
    };
    job_file f("-41-1-1");
    const std::string text = numbered_text(400);
    f.write(2, 0, text, {"+491111", "+492222"});
    take_command("api " + f.path());
    int resets = modem.reset_count();
    EXPECT_EQ(send(), 1);
    const std::string s1 = "(1of3)" + text.substr(0, 154);
    const std::string s2 = "(2of3)" + text.substr(154, 154);
    const std::string s3 = "(3of3)" + text.substr(308);
    // Span 3 is not tried for the first recipient once span 2 has failed, and the second recipient
    // starts again from span 1.
    EXPECT_EQ(accepted_bodies(), (strings{s1, s1, s2, s3}));
    EXPECT_EQ(accepted_numbers(), (strings{"+491111", "+492222", "+492222", "+492222"}));
    EXPECT_GT(modem.reset_count(), resets);
    EXPECT_TRUE(logs.contains("Message failed max retries, reseting modem"));
    EXPECT_TRUE(logs.contains("Set job status to Error. Msg ID: 41, prev status: -1"));
    EXPECT_TRUE(logs.contains("Set job status to Done with Error. Msg ID: 41, prev status: 4"));
    // The submission's entry with the span, the scheduler's with the whole text.
    EXPECT_EQ(faillog_lines("+491111"), 2);
    EXPECT_EQ(modem_state.smsCount, 1);
    // The FIFO line says 1 for sent because the last recipient was served, while the datagram says
    // 1 for an error because one recipient failed.
    EXPECT_EQ(outcomes(), "Msg_Modem:0:1:41\n");
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 41 1"});
}

TEST_F(scheduler_test, only_recipient_failing_ends_with_done_with_error)
{
    take_command("message 13^|^+4912345^|^0^|^5^|^hello");
    modem.fail_submit(4, "ERROR");
    int resets = modem.reset_count();
    EXPECT_EQ(send(), -1);
    EXPECT_TRUE(logs.contains("Set job status to Error. Msg ID: 13, prev status: -1"));
    EXPECT_TRUE(logs.contains("Job done. Set job status to Done with Error. Msg ID: 13, prev "
                              "status: 4"));
    EXPECT_EQ(outcomes(), "Msg_Modem:0:0:13\n");
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 13 1"});
    EXPECT_GT(modem.reset_count(), resets);
    EXPECT_EQ(modem_state.smsCount, 0);
}

TEST_F(scheduler_test, job_file_whose_third_record_is_incomplete)
{
    job_file f("-42-1-1");
    // The third record has 20 of its 51 bytes. The first two recipients are still served, as the
    // short record only matters when its turn comes.
    f.write(3, 0, "hi", {"+491111", "+492222", "+493333"}, 20);
    take_command("api " + f.path());
    int resets = modem.reset_count();
    EXPECT_EQ(send(), -1);
    EXPECT_EQ(accepted_numbers(), (strings{"+491111", "+492222"}));
    EXPECT_TRUE(logs.contains("Unable to access file for send numbers"));
    EXPECT_EQ(logs.count("faillog: [FAILED TO] :  : [MSG] : hi"), 1); // the cleared number
    // A record that cannot be read, unlike a failed submission, does not reset the modem.
    EXPECT_EQ(modem.reset_count(), resets);
    EXPECT_EQ(outcomes(), "Msg_Modem:0:0:42\n");
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 42 1"});
    EXPECT_FALSE(f.exists());
    EXPECT_EQ(root.read_file("/var/run/unfinished_jobs"), "");
}

TEST_F(scheduler_test, zero_recipients_in_a_job_file_end_after_the_first)
{
    job_file f("-43-1-1");
    // The header says 0 recipients while two records follow; the first is served regardless and
    // the second is left.
    f.write(0, 0, "hi", {"+491111", "+492222"});
    take_command("api " + f.path());
    EXPECT_EQ(send(), 1);
    EXPECT_EQ(accepted_numbers(), strings{"+491111"});
}

struct patience_case {
    const char *name;
    // Whole time since the modem was disabled, including the 100 seconds that have passed before
    // the jobs are queued.
    int disabled_for_s;
    bool enable_before_turn;
    int result;
    const char *fifo;
    strings datagrams;
};

// The limit itself still counts as waiting: 360 seconds wait, 361 fail. Giving up is reported as 4
// in the datagram, a different code from the 1 of a failed submission.
const patience_case patience_cases[] = {
    {"at 360 seconds the job still waits", 360, false, -1, "", {}},
    {"after 361 seconds it is failed", 361, false, -1, "Msg_Modem:0:0:14\n", {"SMSGapi 14 4"}},
    {"enabled again in time it is sent", 300, true, 1, "Msg_Modem:0:1:14\n", {"SMSGapi 14 0"}},
};

TEST_F(scheduler_test, patience_with_a_disabled_modem)
{
    for (const auto &c : patience_cases) {
        SCOPED_TRACE(c.name);
        while (modem_state.sendqueue.front != nullptr) {
            (void)sendqueue_queue_remove_front();
        }
        modem_state.modem_enabled = 0;
        modem_state.disabled_since = clock.now_s() - 100;
        take_command("message 14^|^+4912345^|^0^|^5^|^hello");
        take_command("message 15^|^+4912345^|^0^|^5^|^later");
        EXPECT_EQ(send(), -1);
        EXPECT_EQ(outcomes(), "");
        // For 361 the clock moves 261 seconds, so the job fails though it has been queued for less
        // than 360: the time counts from disabled_since, not from intake.
        clock.advance_ms(static_cast<int64_t>(c.disabled_for_s - 100) * 1000);
        if (c.enable_before_turn) {
            modem_state.modem_enabled = 1;
        }
        size_t sent_before = modem.submitted().size();
        int resets = modem.reset_count();
        logs.clear();
        EXPECT_EQ(send(), c.result);
        EXPECT_EQ(outcomes(), c.fifo);
        EXPECT_EQ(peers.datagrams(), c.datagrams);
        EXPECT_EQ(modem.submitted().size() - sent_before, c.result > 0 ? 1u : 0u);
        bool failed = c.datagrams == strings{"SMSGapi 14 4"};
        EXPECT_EQ(modem.reset_count() > resets, failed);
        // One entry, not the two of a failed span, because no submission is made that could add
        // its own.
        EXPECT_EQ(faillog_lines("+4912345"), failed ? 1 : 0);
        // The second job is untouched either way.
        ASSERT_NE(modem_state.sendqueue.front, nullptr);
        // A turn settles at most one job: 15 moves to the front when 14 is sent or failed, but
        // does not fail along with it.
        EXPECT_EQ(modem_state.sendqueue.front->msg_id, c.result > 0 || failed ? 15 : 14);
    }
}

TEST_F(scheduler_test, refused_number_fails_the_recipient_in_both_modes)
{
    for (int pdu : {0, 1}) {
        SCOPED_TRACE(pdu ? "PDU mode" : "text mode");
        if (pdu) {
            pdu_config(1);
        }
        // The number has seven digits against a limit of 4, so it is refused before any AT+CMGS
        // goes out, yet the modem is reset and the job reported as after a failed submission.
        modem_state.max_dial_digits = 4;
        take_command("message 16^|^+4912345^|^0^|^5^|^hello");
        int resets = modem.reset_count();
        logs.clear();
        EXPECT_EQ(send(), -1);
        EXPECT_EQ(modem.count_commands("AT+CMGS"), 0);
        EXPECT_TRUE(logs.contains("Set job status to Error. Msg ID: 16, prev status: -1"));
        EXPECT_GT(modem.reset_count(), resets);
        EXPECT_EQ(outcomes(), "Msg_Modem:0:0:16\n");
        EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 16 1"});
    }
}

TEST_F(scheduler_test, pdu_spans_joined_by_the_concatenation_header)
{
    pdu_config(1);
    take_command("message 17^|^+4912345^|^0^|^400^|^" + numbered_text(400));
    // This reference becomes the fourth octet of the header checked below, so another value would
    // change the expected string.
    ASSERT_EQ(modem_state.sendqueue.front->span_pdu_ref, 5);
    EXPECT_EQ(send(), 1);
    ASSERT_EQ(modem.submitted().size(), 3u);
    EXPECT_EQ(modem.count_commands("AT+CMGS="), 3);
    for (int span = 1; span <= 3; ++span) {
        SCOPED_TRACE(span);
        const std::string body = modem.submitted()[static_cast<size_t>(span - 1)].body;
        // 00 41 00 07 91 <8 digits> 00 00 <udl> then the header.
        EXPECT_EQ(body.substr(0, 4), "0041");
        // Offsets count hex digits: 22 come before the length octet, so the header starts at 24.
        // It reads: 5 octets follow, element 00 of 3 octets, reference 05, 3 parts, then the
        // number of this part.
        EXPECT_EQ(body.substr(24, 12), "05000305030" + std::to_string(span));
        int udl = hex_pair_to_byte(body.c_str() + 22);
        // The length is in septets and includes 7 for the six header octets, which leaves 153 for
        // text. The last span holds 400 - 306 = 94 characters, so its length is 101.
        EXPECT_EQ(udl, span < 3 ? 160 : 400 - 2 * 153 + 7);
    }
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 17 0"});
}

TEST_F(scheduler_test, pdu_spans_with_markers)
{
    pdu_config(0);
    const std::string text = numbered_text(400);
    take_command("message 18^|^+4912345^|^0^|^400^|^" + text);
    EXPECT_EQ(send(), 1);
    ASSERT_EQ(modem.submitted().size(), 3u);
    for (int span = 1; span <= 3; ++span) {
        SCOPED_TRACE(span);
        const std::string body = modem.submitted()[static_cast<size_t>(span - 1)].body;
        // 01 in place of 41: the bit that announces a header is not set, as the marker in the text
        // numbers the parts.
        EXPECT_EQ(body.substr(0, 4), "0001");
        int udl = hex_pair_to_byte(body.c_str() + 22);
        char codes[200] = {};
        // The length covers marker and text: 160, 160 and 6 + 92 = 98. Letters, digits and
        // brackets have the same codes in the GSM alphabet as in ASCII, so the unpacked codes
        // compare directly with the text.
        ASSERT_EQ(unpack_septets_from_hex(body.c_str() + 24, udl, 0, codes, sizeof codes), udl);
        std::string expected = "(" + std::to_string(span) + "of3)" +
                               text.substr(static_cast<size_t>(154 * (span - 1)), 154);
        EXPECT_EQ(std::string(codes, static_cast<size_t>(udl)), expected);
    }
}

TEST_F(scheduler_test, message_format_follows_the_job_and_returns_to_the_configured_one)
{
    take_command("message 19^|^+4912345^|^0^|^5^|^hello"); // queued in text mode
    pdu_config(1);
    modem.clear_transcript();
    // Taken after pdu_config, so that its AT+CMGF=0 is not mistaken for one the scheduler sent.
    size_t before = modem.commands().size();
    EXPECT_EQ(send(), 1);
    strings cmds(modem.commands().begin() + static_cast<long>(before), modem.commands().end());
    ASSERT_GE(cmds.size(), 3u);
    // 1 selects text mode and 0 PDU mode: the turn switches for this one job and switches back at
    // its end, so the next job finds the configured mode.
    EXPECT_EQ(cmds.front(), "AT+CMGF=1");
    EXPECT_EQ(cmds.back(), "AT+CMGF=0");
    EXPECT_EQ(modem_state.pdu_mode_status, 1);
    EXPECT_FALSE(modem.submitted()[0].pdu_mode);
}

} // namespace

namespace
{

TEST_F(scheduler_test, failed_recipient_whose_successor_is_unreadable_ends_the_job)
{
    job_file f("-44-1-1");
    // The second record has 10 of its 51 bytes, so the first recipient fails at the modem and the
    // second in the file. The reset comes from the first, as a short record alone causes none, and
    // both failures end in a single report.
    f.write(2, 0, "hi", {"+491111", "+492222"}, 10);
    take_command("api " + f.path());
    modem.fail_submit(4, "ERROR");
    int resets = modem.reset_count();
    EXPECT_EQ(send(), -1);
    EXPECT_TRUE(modem.submitted().empty());
    EXPECT_TRUE(logs.contains("Unable to access file for send numbers"));
    EXPECT_GT(modem.reset_count(), resets);
    EXPECT_EQ(outcomes(), "Msg_Modem:0:0:44\n");
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 44 1"});
    EXPECT_FALSE(f.exists());
}

} // namespace

namespace
{

// A job of three recipients and two spans each, cut short by a crash or a SIGTERM and taken
// up again by the next run of the daemon.
class resume_test : public scheduler_test
{
  protected:
    const strings numbers{"+491111", "+492222", "+493333"};
    const std::string text = numbered_text(200);
    std::string span(int k) const
    {
        return k == 1 ? "(1of2)" + text.substr(0, 154) : "(2of2)" + text.substr(154);
    }
    // The files of var/run the daemon keeps for its jobs (all but the peers' ends).
    std::map<std::string, std::string> job_state() const
    {
        std::map<std::string, std::string> out;
        DIR *d = opendir(root.at("/var/run").c_str());
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The published state of the modem is no state of a job.
            bool state = n.rfind("bolm_state_modem", 0) == 0;
            if (n != "." && n != ".." && !state && n != "LD_FIFO" && n != "UNIXSOCKET") {
                out[n] = root.read_file("/var/run/" + n);
            }
        }
        closedir(d);
        return out;
    }
    void put_job_state(const std::map<std::string, std::string> &files) const
    {
        for (const auto &[n, content] : job_state()) {
            (void)content;
            (void)unlink(root.at("/var/run/" + n).c_str());
        }
        for (const auto &[n, content] : files) {
            root.write_file("/var/run/" + n, content);
        }
    }
    // What a restart does: the records are gone, the files stay; then the jobs listed are
    // taken up again and sent.
    void restart_and_send()
    {
        modem_state.sendqueue = sendqueue_list{};
        modem_state.front_recipients_done = 0;
        modem_state.job_list_pending.clear();
        sendqueue_jobs_add_all_unfinished_jobs_file();
        for (int i = 0; i < 5 && modem_state.sendqueue.front != nullptr; ++i) {
            (void)send();
        }
    }
    static std::string key(const std::string &number, const std::string &body)
    {
        return number + "|" + body;
    }
    strings submitted_keys(size_t from) const
    {
        strings out;
        auto subs = modem.submitted();
        for (size_t i = from; i < subs.size(); ++i) {
            out.push_back(key(subs[i].number, subs[i].body));
        }
        return out;
    }
    // No span reaches a recipient twice; at most one recipient misses spans: the one whose
    // span had been handed to the modem when the daemon stopped (in_flight, when its text
    // had gone out without an answer seen: that recipient may have every span and still
    // count failed). Then the job is reported done with errors.
    void expect_each_span_once(const strings &all, const std::string &in_flight,
                               const std::string &fifo, const strings &datagrams)
    {
        std::map<std::string, int> seen;
        for (const auto &k : all) {
            EXPECT_EQ(++seen[k], 1) << "sent twice: " << k.substr(0, 20);
        }
        std::string failed = in_flight;
        int incomplete = 0;
        for (const auto &n : numbers) {
            if (seen.count(key(n, span(1))) == 0 || seen.count(key(n, span(2))) == 0) {
                ++incomplete;
                EXPECT_TRUE(failed.empty() || failed == n) << n << " and " << failed;
                failed = n;
            }
        }
        EXPECT_LE(incomplete, 1);
        EXPECT_EQ(fifo, failed == numbers.back() ? "Msg_Modem:0:0:77\n" : "Msg_Modem:0:1:77\n");
        EXPECT_EQ(datagrams, strings{failed.empty() ? "SMSGapi 77 0" : "SMSGapi 77 1"});
    }
};

// A crash after any write to the modem: the next run sends what had not gone out, never a
// span that had, and the job gets its one outcome at its real end.
TEST_F(resume_test, crash_at_any_point_resumes_where_the_job_stood)
{
    hooked_line line(modem);
    clock.attach(send_tty_fd, &line);
    for (int crash_at = 1;; ++crash_at) {
        SCOPED_TRACE("crash after write " + std::to_string(crash_at));
        job_file f("-77-1-1");
        f.write(3, 0, text, numbers);
        const std::string keep = f.path() + ".keep";
        ASSERT_EQ(link(f.path().c_str(), keep.c_str()), 0);
        take_command("api " + f.path());
        size_t base = modem.submitted().size();
        int writes = 0;
        std::map<std::string, std::string> at_crash;
        size_t submitted_at_crash = 0;
        size_t attempts = modem.submission_attempts().size();
        size_t commands_at_text = 0;
        std::string in_flight;
        line.after_write = [&] {
            const auto &atts = modem.submission_attempts();
            if (atts.size() > attempts) {
                attempts = atts.size();
                commands_at_text = modem.commands().size();
            }
            if (++writes == crash_at) {
                at_crash = job_state();
                submitted_at_crash = modem.submitted().size();
                // A text handed over and no command since: the daemon had not recorded its
                // answer yet.
                bool answer_unrecorded =
                    commands_at_text > 0 && modem.commands().size() == commands_at_text;
                in_flight = answer_unrecorded ? atts.back().number : "";
            }
        };
        ASSERT_EQ(send(), 1);
        line.after_write = nullptr;
        (void)peers.outcome_lines();
        (void)peers.datagrams();
        if (writes < crash_at) {
            (void)unlink(keep.c_str());
            break; // past the last write: the job ended before the crash
        }
        // The disk as the crash left it; the job file is the one that was read.
        put_job_state(at_crash);
        if (!f.exists()) {
            ASSERT_EQ(link(keep.c_str(), f.path().c_str()), 0);
        }
        (void)unlink(keep.c_str());
        strings all;
        auto subs = modem.submitted();
        for (size_t i = base; i < submitted_at_crash; ++i) {
            all.push_back(key(subs[i].number, subs[i].body));
        }
        size_t resumed_from = modem.submitted().size();
        restart_and_send();
        for (const auto &k : submitted_keys(resumed_from)) {
            all.push_back(k);
        }
        expect_each_span_once(all, in_flight, peers.outcome_lines(), peers.datagrams());
        EXPECT_FALSE(f.exists());
        EXPECT_TRUE(job_state().empty() ||
                    job_state() == (std::map<std::string, std::string>{{"unfinished_jobs", ""}}))
            << job_state().begin()->first;
        if (HasFailure()) {
            return;
        }
    }
}

struct sigterm_case {
    const char *name;
    const char *stop_after; // the write after which SIGTERM comes
    int occurrence;         // ... its n-th time
    strings before;         // submissions of the first run (number and span)
    strings after;          // submissions after the restart
    const char *datagram;
};

// SIGTERM while the second recipient is sent: waiting for the prompt, waiting for the answer
// to a span (which may have gone out: that recipient is counted failed and not sent again),
// between the spans of a recipient.
TEST_F(resume_test, sigterm_during_a_job_file_resumes_it_after_the_restart)
{
    const sigterm_case cases[] = {
        {"prompt wait of the second recipient",
         "AT+CMGS=+492222",
         1,
         {"+491111 1", "+491111 2"},
         {"+492222 1", "+492222 2", "+493333 1", "+493333 2"},
         "SMSGapi 77 0"},
        {"answer wait of the second recipient's first span",
         "(1of2)",
         2,
         {"+491111 1", "+491111 2", "+492222 1"},
         {"+493333 1", "+493333 2"},
         "SMSGapi 77 1"},
        {"between the spans of the second recipient",
         "AT+CMGS=+492222",
         2,
         {"+491111 1", "+491111 2", "+492222 1"},
         {"+492222 2", "+493333 1", "+493333 2"},
         "SMSGapi 77 0"},
    };
    hooked_line line(modem);
    clock.attach(send_tty_fd, &line);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        job_file f("-77-1-1");
        f.write(3, 0, text, numbers);
        take_command("api " + f.path());
        const std::string child_sent = root.at("/var/run/../child_sent");
        auto as_labels = [&](const std::vector<sim_submission> &subs, size_t from) {
            strings out;
            for (size_t i = from; i < subs.size(); ++i) {
                out.push_back(subs[i].number + " " + (subs[i].body == span(1) ? "1" : "2"));
            }
            return out;
        };
        size_t base = modem.submitted().size();
        EXPECT_EXIT(
            {
                int seen = 0;
                size_t commands_seen = modem.commands().size();
                size_t attempts_seen = modem.submission_attempts().size();
                line.after_write = [&] {
                    std::ofstream(child_sent) << [&] {
                        std::string s;
                        for (const auto &l : as_labels(modem.submitted(), base)) {
                            s += l + "\n";
                        }
                        return s;
                    }();
                    // Each command and each body counts once, when it arrives.
                    const auto &cmds = modem.commands();
                    const auto &atts = modem.submission_attempts();
                    bool hit = false;
                    if (std::string(c.stop_after).rfind("AT", 0) == 0) {
                        hit = cmds.size() > commands_seen && cmds.back() == c.stop_after;
                    } else {
                        hit = atts.size() > attempts_seen &&
                              atts.back().body.rfind(c.stop_after, 0) == 0;
                    }
                    commands_seen = cmds.size();
                    attempts_seen = atts.size();
                    if (hit && ++seen == c.occurrence) {
                        line.after_write = nullptr;
                        raise(SIGTERM);
                        clock.inject_signal_in_waits(1);
                    }
                };
                install_early_signal_handlers();
                install_signal_handlers();
                (void)send();
                _exit(5); // SIGTERM must have ended the daemon
            },
            ::testing::ExitedWithCode(0), "");
        std::ifstream in(child_sent);
        strings before;
        for (std::string l; std::getline(in, l);) {
            before.push_back(l);
        }
        EXPECT_EQ(before, c.before);
        EXPECT_EQ(peers.outcome_lines(), "") << "no outcome before the job's real end";
        EXPECT_TRUE(peers.datagrams().empty());
        EXPECT_TRUE(f.exists());
        size_t resumed_from = modem.submitted().size();
        restart_and_send();
        EXPECT_EQ(as_labels(modem.submitted(), resumed_from), c.after);
        EXPECT_EQ(peers.outcome_lines(), "Msg_Modem:0:1:77\n");
        EXPECT_EQ(peers.datagrams(), strings{c.datagram});
        EXPECT_FALSE(f.exists());
        EXPECT_EQ(root.read_file("/var/run/unfinished_jobs"), "");
    }
}

} // namespace
