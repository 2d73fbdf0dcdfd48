#include "daemon/sendqueue/job_intake.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cctype>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common-quillpost/log.h"
#include "common-quillpost/text.h"
#include "daemon/core/signals.h"
#include "daemon/pdu/pdu_encode.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/job_claim.h"
#include "daemon/sendqueue/scheduler.h"
#include "daemon/state/modem_state.h"
#include "tests/sendqueue/send_harness.h"

namespace
{

using strings = std::vector<std::string>;

// The path as the daemon names it; root.at turns it into the real path under the test's root.
// Modem 0 uses this name, modem 3 the same name with ".3" added.
constexpr char list_file[] = "/var/run/unfinished_jobs";

class intake_test : public send_fixture
{
  protected:
    std::vector<int> queued_ids() const
    {
        std::vector<int> ids;
        for (sendqueue_node *p = modem_state.sendqueue.front; p != nullptr; p = p->next) {
            ids.push_back(static_cast<int>(p->msg_id));
        }
        return ids;
    }
    // What a restart does to the queue: the records are gone, the list and the files stay.
    void forget_queue()
    {
        modem_state.sendqueue = sendqueue_list{};
    }
    static std::string read_whole(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Files in var/run other than the list, the FIFO and the socket (left-over temporaries).
    strings stray_files() const
    {
        strings out;
        DIR *d = opendir(root.at("/var/run").c_str());
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            bool list = n == "unfinished_jobs" ||
                        (n.size() == 17 && n.rfind("unfinished_jobs.", 0) == 0 && isdigit(n[16]));
            // The published state of the modem is no leftover of a job.
            bool state = n.rfind("bolm_state_modem", 0) == 0;
            if (n != "." && n != ".." && !list && !state && n != "LD_FIFO" && n != "UNIXSOCKET") {
                out.push_back(n);
            }
        }
        closedir(d);
        return out;
    }
};

TEST_F(intake_test, priorities_order_the_queue_and_ties_keep_arrival_order)
{
    // Identifiers are the index plus one: priority 9 belongs to job 4, the 5s to jobs 2 and 5, the
    // 2s to jobs 1 and 3. Falling priority with ties in arrival order gives 4, 2, 5, 1, 3.
    const int priorities[] = {2, 5, 2, 9, 5};
    for (int i = 0; i < 5; ++i) {
        sendqueue_node *n = sendqueue_node_alloc();
        sendqueue_node_clear(n);
        n->msg_id = i + 1;
        n->priority = priorities[i];
        (void)n->sms_text.assign("x");
        ASSERT_EQ(sendqueue_queue_add_node(n), 1);
    }
    EXPECT_EQ(queued_ids(), (std::vector<int>{4, 2, 5, 1, 3}));
    // Job 3 became the rear when it arrived, and jobs 4 and 5 were then linked in ahead of it.
    // Such an insertion must leave the rear pointer alone.
    EXPECT_EQ(modem_state.sendqueue.rear->msg_id, 3);
    EXPECT_EQ(modem_state.sendqueue.rear->next, nullptr);
    ASSERT_EQ(sendqueue_queue_remove_front(), 1);
    EXPECT_EQ(queued_ids(), (std::vector<int>{2, 5, 1, 3}));
}

TEST_F(intake_test, a_record_without_text_is_refused)
{
    EXPECT_EQ(sendqueue_queue_add_node(nullptr), -1);
    sendqueue_node n{};
    sendqueue_node_clear(&n);
    EXPECT_EQ(sendqueue_queue_add_node(&n), -1);
    EXPECT_TRUE(logs.contains("Error adding node to send queue, sms_text is NULL."));
    EXPECT_EQ(modem_state.sendqueue.front, nullptr);
}

TEST_F(intake_test, message_command_is_queued_without_a_report)
{
    take_command("message 12^|^+4912345^|^0^|^5^|^hello");
    ASSERT_EQ(queue_length(), 1);
    sendqueue_node *n = modem_state.sendqueue.front;
    EXPECT_EQ(n->msg_id, 12);
    EXPECT_EQ(n->sms_len, 5);
    EXPECT_EQ(n->total_spans, 1);
    EXPECT_EQ(peers.fifo(), "");
    EXPECT_TRUE(peers.datagrams().empty());
    EXPECT_FALSE(root.exists(list_file)); // only job files are listed
}

// One command that must be turned down, with the FIFO text and datagrams it causes. Both are
// compared whole, so an extra report fails a row just as a missing one does.
struct refused_case {
    const char *name;
    const char *command;
    const char *fifo;
    strings datagrams;
};

// A refused job gives one FIFO line, with its identifier or 0 when none is known. The datagram
// goes out only under an identifier other than 0, with status 4. So 4294967296, which does not fit
// in 32 bits, is reported as 0 without a datagram, and a bare path gives 0 even when 17 stands in
// its name. A line that is no job at all causes no report.
const refused_case refused_cases[] = {
    {"negative length",
     "message 21^|^+4912345^|^0^|^-1^|^hello",
     "Msg_Modem:0:0:21\n",
     {"SMSGapi 21 4"}},
    {"HEX text that is not hex",
     "message 22^|^+4912345^|^2^|^4^|^00zz",
     "Msg_Modem:0:0:22\n",
     {"SMSGapi 22 4"}},
    {"empty 7-bit text",
     "message 23^|^+4912345^|^0^|^0^|^",
     "Msg_Modem:0:0:23\n",
     {"SMSGapi 23 4"}},
    {"number too long",
     "message 24^|^123456789012345678901234567890123456789012345678901^|^0^|^1^|^x",
     "Msg_Modem:0:0:24\n",
     {"SMSGapi 24 4"}},
    {"loop-back message with empty text: no identifier, no datagram",
     "message 0^|^+4912345^|^0^|^0^|^",
     "Msg_Modem:0:0:0\n",
     {}},
    {"too few fields: reported under its identifier",
     "message 25^|^+4912345^|^0",
     "Msg_Modem:0:0:25\n",
     {"SMSGapi 25 4"}},
    {"no separator at all", "message 26", "Msg_Modem:0:0:26\n", {"SMSGapi 26 4"}},
    {"identifier 2^31 is reported as itself",
     "message 2147483648^|^+4912345^|^0^|^-1^|^x",
     "Msg_Modem:0:0:2147483648\n",
     {"SMSGapi 2147483648 4"}},
    {"identifier beyond 32 bits: no datagram under another job's identifier",
     "message 4294967296^|^+4912345^|^0^|^1^|^x",
     "Msg_Modem:0:0:0\n",
     {}},
    {"too few fields without identifier: the load distributor still hears",
     "message 0^|^+4912345",
     "Msg_Modem:0:0:0\n",
     {}},
    {"api path whose identifier does not fit",
     "api /tmp/sms-4294967296-1-1",
     "Msg_Modem:0:0:0\n",
     {}},
    {"another word", "hello there", "", {}},
    {"missing api job file", "api /tmp/missingsq-17-1-1", "Msg_Modem:0:0:17\n", {"SMSGapi 17 4"}},
    {"missing bare job file", "/tmp/missingsq-17-1-1", "Msg_Modem:0:0:0\n", {}},
    {"api path outside /tmp", "api /etc/passwd-31", "Msg_Modem:0:0:31\n", {"SMSGapi 31 4"}},
    {"bare path with ..: no identifier, only the load distributor hears",
     "/tmp/../etc/passwd",
     "Msg_Modem:0:0:0\n",
     {}},
};

TEST_F(intake_test, refused_jobs_are_reported_and_not_queued)
{
    for (const auto &c : refused_cases) {
        SCOPED_TRACE(c.name);
        take_command(c.command);
        EXPECT_EQ(queue_length(), 0);
        // Reading the FIFO or the datagrams takes out what came since the last read, so the rows
        // can share one fixture without seeing each other's reports.
        EXPECT_EQ(peers.fifo(), c.fifo);
        EXPECT_EQ(peers.datagrams(), c.datagrams);
        EXPECT_FALSE(root.exists(list_file));
    }
}

TEST_F(intake_test, job_file_is_listed_queued_and_removed_when_done)
{
    job_file f("-17-3-5");
    f.write(1, 0, "hello", {"+491111"});
    take_command("api " + f.path());
    ASSERT_EQ(queue_length(), 1);
    EXPECT_EQ(modem_state.sendqueue.front->msg_id, 17);
    EXPECT_EQ(modem_state.sendqueue.front->priority, 5);
    // The line holds the path without "api ", because start-up treats a listed path of this form
    // as an api job again.
    EXPECT_EQ(root.read_file(list_file), f.path() + "\n");
    EXPECT_EQ(peers.fifo(), "");

    // Taking the front job off is what ends a job file: its line and its file go, and rewriting
    // the list leaves no temporary behind.
    ASSERT_EQ(sendqueue_queue_remove_front(), 1);
    EXPECT_EQ(root.read_file(list_file), "");
    EXPECT_FALSE(f.exists());
    EXPECT_TRUE(stray_files().empty());
}

TEST_F(intake_test, unreadable_listed_or_refused_files_are_handled_without_touching_others)
{
    // A job file reached through "..": refused, reported under its id, never deleted.
    job_file f("-5-1-1");
    f.write(1, 0, "hi", {"+491111"});
    take_command("api /tmp/../" + f.path().substr(5));
    EXPECT_TRUE(f.exists());
    EXPECT_EQ(peers.fifo(), "Msg_Modem:0:0:5\n");
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 5 4"});

    // A readable path with a broken first record is reported and left alone: it is no job.
    job_file broken("-6-1-1");
    broken.write(1, 0, "hi", {"+491111"}, 10);
    take_command("api " + broken.path());
    EXPECT_TRUE(broken.exists());
    EXPECT_EQ(peers.fifo(), "Msg_Modem:0:0:6\n");
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 6 4"});
}

TEST_F(intake_test, job_file_whose_spans_fail_is_reported_and_left_unlisted)
{
    job_file f("-8-1-1");
    f.write(1, 0, "", {"+491111"});
    take_command("api " + f.path());
    EXPECT_EQ(queue_length(), 0);
    EXPECT_EQ(peers.fifo(), "Msg_Modem:0:0:8\n");
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 8 4"});
    EXPECT_TRUE(f.exists()) << "not taken as a job, so not the daemon's to delete";
    EXPECT_FALSE(root.exists(list_file));
    EXPECT_TRUE(stray_files().empty());
}

TEST_F(intake_test, removal_matches_whole_lines_only)
{
    job_file f;
    const std::string p = f.path();
    f.write(1, 0, "hi", {"+491111"});
    // The path stands twice as a whole line and twice as the beginning of a longer one. Matching
    // by prefix would also drop the lines ending in "2" and "-1-2", and a restart would lose those
    // jobs.
    root.write_file(list_file, p + "\n" + p + "2\n/tmp/other\n" + p + "\n" + p + "-1-2\n");
    sendqueue_jobs_remove_file(p.c_str());
    EXPECT_EQ(root.read_file(list_file), p + "2\n/tmp/other\n" + p + "-1-2\n");
    EXPECT_FALSE(f.exists());
    EXPECT_TRUE(stray_files().empty());
}

TEST_F(intake_test, removal_without_a_list_still_deletes_the_job_file)
{
    // The job has ended: its file must not be sent again, list or no list.
    job_file f;
    f.write(1, 0, "hi", {"+491111"});
    sendqueue_jobs_remove_file(f.path().c_str());
    EXPECT_FALSE(f.exists());
    EXPECT_FALSE(root.exists(list_file));
    EXPECT_TRUE(stray_files().empty());
}

TEST_F(intake_test, appends_keep_earlier_lines)
{
    ASSERT_EQ(sendqueue_jobs_add_file("/tmp/a-1"), 0);
    ASSERT_EQ(sendqueue_jobs_add_file("/tmp/a-12"), 0);
    EXPECT_EQ(root.read_file(list_file), "/tmp/a-1\n/tmp/a-12\n");
    EXPECT_TRUE(logs.contains("debug: send_queue: sendqueue_jobs_add_file(filename:[/tmp/a-1])"));
}

TEST_F(intake_test, start_up_requeues_listed_jobs_and_drops_lines_that_failed)
{
    job_file api_job("-17-3-5"); // re-queued as an api job: id 17, priority 5
    api_job.write(1, 0, "one", {"+491111"});
    job_file bare_job("-x-4"); // bare: id 0, priority 4
    bare_job.write(1, 0, "two", {"+492222"});
    job_file gone("-18-3-5");
    const std::string list =
        api_job.path() + "\n" + gone.path() + "\n/tmp/../etc/passwd\n" + bare_job.path() + "\n";
    root.write_file(list_file, list);

    sendqueue_jobs_add_all_unfinished_jobs_file();
    // Read as a bare path, the first line would give identifier 0 and priority 3. The 17 here and
    // the 5 below show that it was taken as an api job, ahead of the bare job with its 4.
    EXPECT_EQ(queued_ids(), (std::vector<int>{17, 0}));
    EXPECT_EQ(modem_state.sendqueue.front->priority, 5);
    EXPECT_EQ(modem_state.sendqueue.front->next->priority, 4);
    EXPECT_EQ(logs.count("Add node to queue."), 2);
    EXPECT_FALSE(logs.contains("Calculate spans"));
    // The line whose file is gone is dropped without a report: its job ended before the
    // line could go. The refused path is reported.
    EXPECT_EQ(peers.fifo(), "Msg_Modem:0:0:0\n");
    EXPECT_TRUE(peers.datagrams().empty());
    EXPECT_TRUE(logs.contains("Job file [" + gone.path() + "] is gone, line dropped."));
    // Lines that cannot be taken in are gone; the others stay, unduplicated.
    EXPECT_EQ(root.read_file(list_file), api_job.path() + "\n" + bare_job.path() + "\n");

    // The next start-up reports nothing again.
    sendqueue_jobs_add_all_unfinished_jobs_file();
    EXPECT_EQ(peers.fifo(), "");
    EXPECT_TRUE(peers.datagrams().empty());
}

TEST_F(intake_test, start_up_requeueing_traces_its_queueing_at_level_five)
{
    job_file f("-17-3-5");
    f.write(1, 0, "one", {"+491111"});
    root.write_file(list_file, f.path() + "\n");
    // Level 4 leaves out the level-five traces. The daemon reads the level again only after some
    // time, hence the jump of 61 seconds on the clock before the logs are cleared.
    root.write_file("/var/config/general_conf", "log_level=4\n");
    clock.advance_ms(61000); // past the level reread
    logs.clear();
    sendqueue_jobs_add_all_unfinished_jobs_file();
    EXPECT_EQ(queue_length(), 1);
    // This message still passes at level 4, while "Add node to queue.", which the start-up test
    // above counts twice, is held back.
    EXPECT_TRUE(logs.contains("Only job in queue"));
    EXPECT_FALSE(logs.contains("Add node to queue."));
    EXPECT_FALSE(logs.contains("Calculate spans"));
}

TEST_F(intake_test, start_up_without_a_list_queues_nothing)
{
    sendqueue_jobs_add_all_unfinished_jobs_file();
    EXPECT_EQ(queue_length(), 0);
    EXPECT_TRUE(logs.contains("Unable to open UNFINISHED_JOBS_FILE."));
    EXPECT_TRUE(logs.contains("UNFINISHED_JOBS_FILE [" + root.at(list_file) +
                              "]: No such file or directory"));
}

TEST_F(intake_test, each_modem_keeps_its_own_list)
{
    // Modem 0 keeps the board's old file (and so resumes what an older daemon left there);
    // modem 3 lists and resumes only its own jobs.
    job_file old_line("-40-1-1");
    old_line.write(1, 0, "left by an older daemon", {"+491111"});
    root.write_file(list_file, old_line.path() + "\n");
    // The index picks the list file for adding, removing and start-up alike. It has to be set
    // before the command, or job 41 would be written to modem 0's list.
    modem_state.modem_index = 3;
    job_file f("-41-1-1");
    f.write(1, 0, "mine", {"+493333"});
    take_command("api " + f.path());
    EXPECT_EQ(root.read_file("/var/run/unfinished_jobs.3"), f.path() + "\n");
    EXPECT_EQ(root.read_file(list_file), old_line.path() + "\n");
    forget_queue();

    sendqueue_jobs_add_all_unfinished_jobs_file();
    EXPECT_EQ(queued_ids(), (std::vector<int>{41}));
    ASSERT_EQ(sendqueue_queue_remove_front(), 1);
    EXPECT_EQ(root.read_file("/var/run/unfinished_jobs.3"), "");
    EXPECT_EQ(root.read_file(list_file), old_line.path() + "\n");
    EXPECT_TRUE(old_line.exists());

    modem_state.modem_index = 0;
    sendqueue_jobs_add_all_unfinished_jobs_file();
    EXPECT_EQ(queued_ids(), (std::vector<int>{40}));
}

TEST_F(intake_test, api_line_keeps_an_identifier_its_path_does_not_carry)
{
    job_file f("-17");
    f.write(1, 0, "short path", {"+491111"});
    take_command("api " + f.path());
    ASSERT_EQ(queued_ids(), (std::vector<int>{17}));
    // This path has only two pieces, and taken as a bare path it would come back with identifier
    // 0. Keeping "api " on the line carries the 17 over the restart; without it the job's end
    // could send no datagram.
    EXPECT_EQ(root.read_file(list_file), "api " + f.path() + "\n");
    forget_queue();
    sendqueue_jobs_add_all_unfinished_jobs_file();
    ASSERT_EQ(queued_ids(), (std::vector<int>{17}));
    sendqueue_front_done(FRONT_DONE_SENT);
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 17 -1"});
    EXPECT_EQ(root.read_file(list_file), "");
    EXPECT_FALSE(f.exists());
}

TEST_F(intake_test, ended_job_file_goes_even_when_the_list_cannot_be_rewritten)
{
    job_file first("-51-1-1");
    first.write(1, 0, "one", {"+491111"});
    job_file second("-52-1-1");
    second.write(1, 0, "two", {"+492222"});
    take_command("api " + first.path());
    take_command("api " + second.path());
    ASSERT_EQ(queue_length(), 2);
    // A list that cannot be read stands for a full or read-only /var/run: root passes
    // permissions, not a folder in the file's place.
    std::string listed = root.read_file(list_file);
    // With a folder in its place the list can be neither read nor rewritten. The removal must
    // still return 1 and delete the job file, because a file left on the disk could be sent again
    // at the next start-up.
    ASSERT_EQ(unlink(root.at(list_file).c_str()), 0);
    ASSERT_EQ(mkdir(root.at(list_file).c_str(), 0755), 0);
    ASSERT_EQ(sendqueue_queue_remove_front(), 1);
    EXPECT_FALSE(first.exists()) << "a job that ended is never sent again";
    EXPECT_TRUE(logs.contains("Unable to rewrite UNFINISHED_JOBS_FILE without [" + first.path() +
                              "]: Is a directory"));
    // Writable again: the next rewrite drops the earlier line too.
    ASSERT_EQ(rmdir(root.at(list_file).c_str()), 0);
    root.write_file(list_file, listed);
    ASSERT_EQ(sendqueue_queue_remove_front(), 1);
    EXPECT_FALSE(second.exists());
    EXPECT_EQ(root.read_file(list_file), "");
    EXPECT_TRUE(stray_files().empty());
}

} // namespace

namespace
{

TEST_F(intake_test, job_is_queued_even_when_it_cannot_be_listed)
{
    // A folder in the list's place: the append fails.
    ASSERT_EQ(mkdir(root.at(list_file).c_str(), 0755), 0);
    job_file f("-9-1-1");
    f.write(1, 0, "hi", {"+491111"});
    take_command("api " + f.path());
    EXPECT_EQ(queue_length(), 1);
    EXPECT_TRUE(logs.contains("Error adding file to jobs file:[" + f.path() + "]"));
    EXPECT_TRUE(logs.contains("UNFINISHED_JOBS_FILE [" + root.at(list_file) + "]: Is a directory"));
    // The job is still sent, but a restart would not know of it. The flag stays false so that the
    // shutdown reports the job instead of leaving it behind.
    EXPECT_FALSE(modem_state.sendqueue.front->listed);
    rmdir(root.at(list_file).c_str());
}

TEST_F(intake_test, shutdown_reports_every_job_not_listed_for_a_restart)
{
    take_command("message 61^|^+4912345^|^0^|^3^|^one");
    take_command("message 0^|^+4912345^|^0^|^3^|^two");
    job_file f("-63-1-1");
    f.write(2, 0, "listed", {"+491111", "+492222"});
    take_command("api " + f.path());
    // Message jobs have the default priority 2 and the job file has 1, so the queue is 61, 0, 64,
    // 63 although 64 arrived last. The front job changed below is therefore 61.
    take_command("message 64^|^+4912345^|^0^|^5^|^three");
    // The front job was cut short after one of its recipients was sent.
    modem_state.sendqueue.front->api_job_stat = JOB_STATUS_DONE;
    ASSERT_EQ(queue_length(), 4);
    sendqueue_report_unlisted_jobs();
    EXPECT_EQ(peers.fifo(), "Msg_Modem:0:0:61\nMsg_Modem:0:0:0\nMsg_Modem:0:0:64\n");
    // Job 61 was marked done and is reported with status 1; job 64 was not started and gets 4. The
    // job with identifier 0 appears in the FIFO only.
    EXPECT_EQ(peers.datagrams(), (strings{"SMSGapi 61 1", "SMSGapi 64 4"}));
    // The job file stays queued, listed and on the disk for the restart.
    ASSERT_EQ(queued_ids(), (std::vector<int>{63}));
    EXPECT_EQ(modem_state.sendqueue.rear, modem_state.sendqueue.front);
    EXPECT_EQ(root.read_file(list_file), f.path() + "\n");
    EXPECT_TRUE(f.exists());
}

// The job file being sent stays listed at the shutdown, its progress in its claim: the
// restart goes on with its next recipient, and the listed job behind it stays too.
TEST_F(intake_test, shutdown_keeps_the_job_file_it_was_sending_for_the_restart)
{
    job_file started("-66-1-1");
    started.write(2, 0, "half sent", {"+491111", "+492222"});
    take_command("api " + started.path());
    job_file waiting("-67-1-1");
    waiting.write(1, 0, "waiting", {"+493333"});
    take_command("api " + waiting.path());
    ASSERT_EQ(queue_length(), 2);
    modem_state.sendqueue.front->api_job_stat = JOB_STATUS_DONE;
    modem_state.sendqueue.front->recipients_done = 1;
    modem_state.front_recipients_done = 1;

    sendqueue_report_unlisted_jobs();

    EXPECT_EQ(peers.fifo(), "");
    EXPECT_TRUE(peers.datagrams().empty());
    EXPECT_TRUE(started.exists());
    EXPECT_EQ(root.read_file(list_file), started.path() + "\n" + waiting.path() + "\n");

    forget_queue();
    sendqueue_jobs_add_all_unfinished_jobs_file();
    ASSERT_EQ(queued_ids(), (std::vector<int>{66, 67}));
    const sendqueue_node *front = modem_state.sendqueue.front;
    EXPECT_STREQ(front->send_number, "+492222");
    EXPECT_EQ(front->recipients_done, 1);
    EXPECT_EQ(front->api_job_stat, JOB_STATUS_DONE);
    EXPECT_TRUE(logs.contains("Job 66 resumed at recipient 2 [+492222], span 1."));
}

// A started job file whose progress cannot be recorded ends at the shutdown, reported as it
// stands: a restart would send what went out again.
TEST_F(intake_test, shutdown_ends_a_started_job_file_whose_progress_cannot_be_recorded)
{
    for (bool counted : {true, false}) {
        SCOPED_TRACE(counted ? "first span counted" : "first span written, answer pending");
        job_file started("-68-1-1");
        started.write(1, 0, "long", {"+491111"});
        take_command("api " + started.path());
        if (counted) {
            modem_state.sendqueue.front->span = 2;
        } else {
            modem_state.sendqueue.front->span_in_flight = true;
            modem_state.sendqueue.front->span_maybe_sent = true;
        }
        // A folder in the claim's place: it cannot be replaced.
        std::string claim = job_claim_name(started.path().c_str());
        ASSERT_EQ(unlink(claim.c_str()), 0);
        ASSERT_EQ(mkdir(claim.c_str(), 0755), 0);

        sendqueue_report_unlisted_jobs();

        EXPECT_EQ(peers.fifo(), "Msg_Modem:0:0:68\n");
        EXPECT_EQ(queue_length(), 0);
        EXPECT_FALSE(started.exists());
        EXPECT_EQ(root.read_file(list_file), "");
        EXPECT_EQ(rmdir(claim.c_str()), 0);
    }
}

// A job file ended, its report waiting for room at a stalled SMS server, when SIGTERM comes:
// the shutdown must neither report the job a second time nor leave it for a restart to send
// again.
TEST_F(intake_test, sigterm_while_an_ended_job_file_is_reported_neither_repeats_it_nor_keeps_it)
{
    struct ended_case {
        const char *name;
        int recipients_done;
        int front_status;
        const char *fifo;
        const char *datagram_lost; // the shutdown names the datagram the server never took
    };
    const ended_case cases[] = {
        {"sent", 1, FRONT_DONE_SENT, "Msg_Modem:0:1:69\n", "job 69 lost.*SMSGapi 69 0"},
        {"failed", 0, FRONT_DONE_FAILED, "Msg_Modem:0:0:69\n", "job 69 lost.*SMSGapi 69 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        job_file f("-69-1-1");
        f.write(1, 0, "ended", {"+491111"});
        take_command("api " + f.path());
        ASSERT_EQ(root.read_file(list_file), f.path() + "\n");
        modem_state.sendqueue.front->api_job_stat =
            c.recipients_done > 0 ? JOB_STATUS_DONE : JOB_STATUS_ERROR;
        modem_state.front_recipients_done = c.recipients_done;
        (void)peers.fifo();
        EXPECT_EXIT(
            {
                int filler = socket(AF_UNIX, SOCK_DGRAM, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                copy_text(addr.sun_path, root.at("/var/run/UNIXSOCKET").c_str());
                while (sendto(filler, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr),
                              sizeof addr) == 1) {
                }
                log_set_stderr_enabled(true);
                install_early_signal_handlers();
                install_signal_handlers();
                raise(SIGTERM);
                clock.inject_signal_in_waits(1);
                sendqueue_front_done(c.front_status);
                _exit(5); // the wait for room must have ended the daemon
            },
            ::testing::ExitedWithCode(0), c.datagram_lost);
        EXPECT_EQ(peers.fifo(), c.fifo) << "one report, the job's own";
        EXPECT_FALSE(f.exists());
        EXPECT_EQ(root.read_file(list_file), "") << "nothing left for a restart to send again";
        (void)peers.datagrams();
        sendqueue_queue_remove_front(); // the parent's copy of the queue
    }
}

TEST_F(intake_test, shutdown_reports_and_ends_a_job_file_it_could_not_list)
{
    ASSERT_EQ(mkdir(root.at(list_file).c_str(), 0755), 0);
    job_file f("-65-1-1");
    f.write(1, 0, "unlisted", {"+491111"});
    take_command("api " + f.path());
    ASSERT_EQ(queue_length(), 1);
    // No line would lead a restart to this file, so the job ends here with status 4 and its file
    // is deleted. A listed job that has not started is kept instead.
    sendqueue_report_unlisted_jobs();
    EXPECT_EQ(peers.fifo(), "Msg_Modem:0:0:65\n");
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 65 4"});
    EXPECT_EQ(queue_length(), 0);
    EXPECT_FALSE(f.exists());
    rmdir(root.at(list_file).c_str());
}

TEST_F(intake_test, full_queue_refuses_with_an_outcome_and_logs_once_a_minute)
{
    for (int i = 1; i <= sendqueue_max_jobs; ++i) {
        take_command("message " + std::to_string(i) + "^|^+4912345^|^0^|^1^|^x");
    }
    ASSERT_EQ(queue_length(), sendqueue_max_jobs);
    (void)peers.fifo();
    take_command("message 5001^|^+4912345^|^0^|^1^|^x");
    take_command("message 5002^|^+4912345^|^0^|^1^|^x");
    EXPECT_EQ(queue_length(), sendqueue_max_jobs);
    EXPECT_EQ(peers.fifo(), "Msg_Modem:0:0:5001\nMsg_Modem:0:0:5002\n");
    EXPECT_EQ(peers.datagrams(), (strings{"SMSGapi 5001 4", "SMSGapi 5002 4"}));
    // Two refusals give two reports but one log line: the limit is on the log alone, and the
    // outcome is sent each time.
    EXPECT_EQ(logs.count("Send queue full"), 1);
    clock.advance_ms(59000);
    take_command("message 5003^|^+4912345^|^0^|^1^|^x");
    EXPECT_EQ(logs.count("Send queue full"), 1);
    // The refusal after 59 seconds was not logged. This second makes it 60 since the line was
    // written, and the next refusal is logged again, so silent refusals in between do not push the
    // minute back.
    clock.advance_ms(1000);
    take_command("message 5004^|^+4912345^|^0^|^1^|^x");
    EXPECT_EQ(logs.count("Send queue full"), 2);
    // Room again once a job leaves.
    ASSERT_EQ(sendqueue_queue_remove_front(), 1);
    take_command("message 5005^|^+4912345^|^0^|^1^|^x");
    EXPECT_EQ(queue_length(), sendqueue_max_jobs);
    EXPECT_EQ(modem_state.sendqueue.rear->msg_id, 5005u);
}

TEST_F(intake_test, queue_bytes_are_bounded_too)
{
    // Long 8-bit job files: the byte bound comes before the job count.
    const int len = span_most_units(1);
    const int fit = static_cast<int>(sendqueue_max_bytes / (static_cast<size_t>(len) + 200));
    std::vector<std::unique_ptr<job_file>> files;
    for (int i = 0; i <= fit + 1; ++i) {
        files.push_back(std::make_unique<job_file>("-" + std::to_string(100 + i) + "-1-1"));
        files.back()->write(1, 1, std::string(static_cast<size_t>(len), 'b'), {"+491111"});
        take_command("api " + files.back()->path());
    }
    EXPECT_LE(modem_state.sendqueue_bytes, sendqueue_max_bytes);
    EXPECT_GE(queue_length(), fit - 1);
    EXPECT_LT(queue_length(), fit + 2);
    EXPECT_NE(peers.fifo().find("Msg_Modem:0:0:" + std::to_string(100 + fit + 1) + "\n"),
              std::string::npos);
    // The refused job file was not taken: it stays where it is, unlisted, for its sender.
    EXPECT_TRUE(files.back()->exists());
    EXPECT_EQ(root.read_file(list_file).find(files.back()->path()), std::string::npos);
}

} // namespace

namespace
{

// One job file, one daemon of the board, one outcome: the same path named again to the same
// daemon or to another modem's is refused without a report while its owner holds it, also
// across the owner's restart.
TEST_F(intake_test, a_job_file_is_taken_by_one_daemon_of_the_board_at_a_time)
{
    job_file f("-88-1-1");
    f.write(1, 0, "once", {"+491111"});
    take_command("api " + f.path());
    take_command("api " + f.path());
    take_command(f.path());
    EXPECT_EQ(queued_ids(), (std::vector<int>{88}));
    EXPECT_EQ(root.read_file(list_file), f.path() + "\n");

    {
        // Modem 1's daemon: its own queue and list. Modem 0's records go with this scope, as
        // at its exit.
        sendqueue_list modem0_queue;
        modem0_queue = std::move(modem_state.sendqueue);
        modem_state.modem_index = 1;
        take_command("api " + f.path());
        EXPECT_EQ(queue_length(), 0);
        EXPECT_FALSE(root.exists("/var/run/unfinished_jobs.1"));
        EXPECT_TRUE(logs.contains("Job file [" + f.path() + "] is taken by modem 0, refused"));
    }
    // While modem 0's daemon is down the path is still its own; it takes the job up again.
    take_command("api " + f.path());
    EXPECT_EQ(queue_length(), 0);
    modem_state.modem_index = 0;
    sendqueue_jobs_add_all_unfinished_jobs_file();
    EXPECT_EQ(queued_ids(), (std::vector<int>{88}));
    EXPECT_EQ(peers.fifo(), "") << "a refused duplicate gets no outcome";
    EXPECT_TRUE(peers.datagrams().empty());

    sendqueue_front_done(FRONT_DONE_SENT);
    EXPECT_EQ(peers.fifo(), "Msg_Modem:0:1:88\n");
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 88 -1"});
    EXPECT_FALSE(f.exists());
    EXPECT_TRUE(stray_files().empty()) << stray_files().front();
}

// A file the daemon does not take as a job is reported failed and left as it was.
TEST_F(intake_test, a_file_that_is_no_usable_job_is_reported_and_left_unchanged)
{
    struct unusable_case {
        const char *name;
        int32_t recipients;
        int32_t enctype;
        std::string text;
        int cut_last;
        int64_t text_len;
    };
    const unusable_case cases[] = {
        {"text length beyond the file", 1, 0, "hi", -1, 4000},
        {"first record cut short", 1, 0, "hi", 10, INT64_MIN},
        {"no recipient record", 1, 0, "hi", 0, INT64_MIN},
        {"empty 7-bit text", 1, 0, "", -1, INT64_MIN},
        {"hex text that is no hex", 1, 2, "zz", -1, INT64_MIN},
    };
    int id = 120;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        job_file f("-" + std::to_string(++id) + "-1-1");
        f.write(c.recipients, c.enctype, c.text, {"+491111"}, c.cut_last, c.text_len);
        std::string before = read_whole(f.path());
        take_command("api " + f.path());
        EXPECT_EQ(queue_length(), 0);
        EXPECT_EQ(peers.fifo(), "Msg_Modem:0:0:" + std::to_string(id) + "\n");
        EXPECT_EQ(peers.datagrams(), strings{"SMSGapi " + std::to_string(id) + " 4"});
        ASSERT_TRUE(f.exists());
        EXPECT_EQ(read_whole(f.path()), before);
        EXPECT_TRUE(stray_files().empty());
    }
    // A note that is no job at all, too short for a header.
    job_file note("-130-1-1");
    note.write_raw("remember");
    take_command("api " + note.path());
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 130 4"});
    EXPECT_EQ(read_whole(note.path()), "remember");
}

// A deployment names the user whose job files the daemon takes; without it, root's and the
// daemon's own.
TEST_F(intake_test, job_file_owner_names_the_only_user_whose_files_are_taken)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    struct owner_case {
        const char *conf;
        uid_t file_owner;
        bool taken;
    };
    const owner_case cases[] = {
        {"", 0, true},
        {"", 65534, false},
        {"job_file_owner=65534\n", 65534, true},
        {"job_file_owner=65534\n", 0, false},
        {"job_file_owner=nobody\n", 65534, true},
        {"job_file_owner=no-such-user-here\n", 0, false},
        {"job_file_owner=no-such-user-here\n", 65534, false},
    };
    int id = 140;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.conf) + " file of " + std::to_string(c.file_owner));
        root.write_file("/var/config/general_conf", c.conf);
        sendqueue_jobs_add_all_unfinished_jobs_file(); // the start-up reads the key
        job_file f("-" + std::to_string(++id) + "-1-1");
        f.write(1, 0, "owned", {"+491111"});
        ASSERT_EQ(chown(f.path().c_str(), c.file_owner, c.file_owner), 0);
        take_command("api " + f.path());
        EXPECT_EQ(queue_length(), c.taken ? 1 : 0);
        if (!c.taken) {
            EXPECT_EQ(peers.datagrams(), strings{"SMSGapi " + std::to_string(id) + " 4"});
            EXPECT_TRUE(f.exists());
        }
        while (modem_state.sendqueue.front != nullptr) {
            sendqueue_front_done(FRONT_DONE_SENT);
        }
        (void)peers.fifo();
        (void)peers.datagrams();
    }
    EXPECT_TRUE(logs.contains("job_file_owner"));
}

} // namespace

namespace
{

// A claim of this modem that no queued job holds (a crash between the claim and the list
// line) goes at the start-up; another modem's claim stays, and keeps the path from this one.
TEST_F(intake_test, start_up_removes_only_its_own_claims_that_outlived_their_jobs)
{
    job_file mine("-150-1-1");
    mine.write(1, 0, "mine", {"+491111"});
    job_file theirs("-151-1-1");
    theirs.write(1, 0, "theirs", {"+492222"});
    take_command("api " + mine.path());
    modem_state.modem_index = 1;
    {
        sendqueue_list modem0_queue;
        modem0_queue = std::move(modem_state.sendqueue);
        take_command("api " + theirs.path());
        ASSERT_EQ(queue_length(), 1);
        modem_state.sendqueue = sendqueue_list{}; // modem 1 crashed; its line is kept
    }
    modem_state.modem_index = 0;
    (void)unlink(root.at(list_file).c_str()); // modem 0's line never reached the disk
    forget_queue();

    sendqueue_jobs_add_all_unfinished_jobs_file();
    EXPECT_EQ(queue_length(), 0);
    EXPECT_NE(access(job_claim_name(mine.path().c_str()).c_str(), F_OK), 0);
    EXPECT_TRUE(logs.contains("Claim of job file [" + mine.path() + "] outlived its job"));
    take_command("api " + theirs.path());
    EXPECT_EQ(queue_length(), 0) << "modem 1 resumes it";
    take_command("api " + mine.path());
    EXPECT_EQ(queued_ids(), (std::vector<int>{150}));
    EXPECT_TRUE(mine.exists());
    EXPECT_TRUE(theirs.exists());
}

} // namespace
