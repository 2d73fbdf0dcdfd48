#include "daemon/sendqueue/job_intake.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "daemon/core/modem_state.h"
#include "daemon/sendqueue/job.h"
#include "tests/sendqueue/send_harness.h"

namespace
{

using strings = std::vector<std::string>;

constexpr char list_file[] = "/var/run/unfinished_jobs";

class intake_test : public send_fixture
{
  protected:
    std::vector<int> queued_ids() const
    {
        std::vector<int> ids;
        for (sendqueue_node *p = modem_state.sendqueue_front; p != nullptr; p = p->next) {
            ids.push_back(p->msg_id);
        }
        return ids;
    }
    // Files in var/run other than the list, the FIFO and the socket (left-over temporaries).
    strings stray_files() const
    {
        strings out;
        DIR *d = opendir(root.at("/var/run").c_str());
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != "unfinished_jobs" && n != "LD_FIFO" &&
                n != "UNIXSOCKET") {
                out.push_back(n);
            }
        }
        closedir(d);
        return out;
    }
};

TEST_F(intake_test, priorities_order_the_queue_and_ties_keep_arrival_order)
{
    const int priorities[] = {2, 5, 2, 9, 5};
    for (int i = 0; i < 5; ++i) {
        sendqueue_node *n = sendqueue_node_alloc();
        sendqueue_node_clear(n);
        n->msg_id = i + 1;
        n->priority = priorities[i];
        n->sms_text = strdup("x");
        ASSERT_EQ(sendqueue_queue_add_node(n), 1);
    }
    EXPECT_EQ(queued_ids(), (std::vector<int>{4, 2, 5, 1, 3}));
    EXPECT_EQ(modem_state.sendqueue_rear->msg_id, 3);
    EXPECT_EQ(modem_state.sendqueue_rear->next, nullptr);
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
    EXPECT_EQ(modem_state.sendqueue_front, nullptr);
}

TEST_F(intake_test, message_command_is_queued_without_a_report)
{
    take_command("message 12^|^+4912345^|^0^|^5^|^hello");
    ASSERT_EQ(queue_length(), 1);
    sendqueue_node *n = modem_state.sendqueue_front;
    EXPECT_EQ(n->msg_id, 12);
    EXPECT_EQ(n->sms_len, 5);
    EXPECT_EQ(n->total_spans, 1);
    EXPECT_EQ(peers.fifo(), "");
    EXPECT_TRUE(peers.datagrams().empty());
    EXPECT_FALSE(root.exists(list_file)); // only job files are listed
}

struct refused_case {
    const char *name;
    const char *command;
    const char *fifo;
    strings datagrams;
};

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
    {"too few fields: nothing to report under", "message 25^|^+4912345^|^0", "", {}},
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
    EXPECT_EQ(modem_state.sendqueue_front->msg_id, 17);
    EXPECT_EQ(modem_state.sendqueue_front->priority, 5);
    EXPECT_EQ(root.read_file(list_file), f.path() + "\n");
    EXPECT_EQ(peers.fifo(), "");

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

    // A readable path with a broken first record is deleted and reported.
    job_file broken("-6-1-1");
    broken.write(1, 0, "hi", {"+491111"}, 10);
    take_command("api " + broken.path());
    EXPECT_FALSE(broken.exists());
    EXPECT_EQ(peers.fifo(), "Msg_Modem:0:0:6\n");
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 6 4"});
}

TEST_F(intake_test, job_file_whose_spans_fail_is_reported_and_ended)
{
    job_file f("-8-1-1");
    f.write(1, 0, "", {"+491111"});
    take_command("api " + f.path());
    EXPECT_EQ(queue_length(), 0);
    EXPECT_EQ(peers.fifo(), "Msg_Modem:0:0:8\n");
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 8 4"});
    EXPECT_FALSE(f.exists());
    EXPECT_EQ(root.read_file(list_file), "");
}

TEST_F(intake_test, removal_matches_whole_lines_only)
{
    job_file f;
    const std::string p = f.path();
    f.write(1, 0, "hi", {"+491111"});
    root.write_file(list_file, p + "\n" + p + "2\n/tmp/other\n" + p + "\n" + p + "-1-2\n");
    sendqueue_jobs_remove_file(p.c_str());
    EXPECT_EQ(root.read_file(list_file), p + "2\n/tmp/other\n" + p + "-1-2\n");
    EXPECT_FALSE(f.exists());
    EXPECT_TRUE(stray_files().empty());
}

TEST_F(intake_test, removal_without_a_list_keeps_the_job_file)
{
    job_file f;
    f.write(1, 0, "hi", {"+491111"});
    sendqueue_jobs_remove_file(f.path().c_str());
    EXPECT_TRUE(f.exists());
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
    EXPECT_EQ(queued_ids(), (std::vector<int>{17, 0}));
    EXPECT_EQ(modem_state.sendqueue_front->priority, 5);
    EXPECT_EQ(modem_state.sendqueue_front->next->priority, 4);
    EXPECT_EQ(logs.count("Add node to queue."), 2);
    EXPECT_FALSE(logs.contains("Calculate spans"));
    EXPECT_EQ(peers.fifo(), "Msg_Modem:0:0:18\nMsg_Modem:0:0:0\n");
    EXPECT_EQ(peers.datagrams(), strings{"SMSGapi 18 4"});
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
    root.write_file("/var/config/general_conf", "log_level=4\n");
    clock.advance_ms(61000); // past the level reread
    logs.clear();
    sendqueue_jobs_add_all_unfinished_jobs_file();
    EXPECT_EQ(queue_length(), 1);
    EXPECT_TRUE(logs.contains("Only job in queue"));
    EXPECT_FALSE(logs.contains("Add node to queue."));
    EXPECT_FALSE(logs.contains("Calculate spans"));
}

TEST_F(intake_test, start_up_without_a_list_queues_nothing)
{
    sendqueue_jobs_add_all_unfinished_jobs_file();
    EXPECT_EQ(queue_length(), 0);
    EXPECT_TRUE(logs.contains("Unable to open UNFINISHED_JOBS_FILE."));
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
    rmdir(root.at(list_file).c_str());
}

} // namespace
