#include "daemon/modem/sim_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common-quillpost/paths.h"
#include "daemon/state/modem_state.h"
#include "tests/modem/line_modem.h"
#include "tests/support/fixture.h"
#include "tools/appliance/appliance.h"
#include "tools/modemsim/sim_modem.h"

namespace
{
constexpr int modem_fd = 1000;

class sim_status : public modem_fixture
{
  protected:
    sim_status()
    {
        // A load distributor that goes away must not kill the daemon; the process ignores it.
        signal(SIGPIPE, SIG_IGN);
        clock.attach(modem_fd, &modem);
        modem_state.ttyfd = modem_fd;
        modem_state.number_of_modems = 4;
        // Indexes count from 0, so modem 2 of 4 owns the third byte, the one that changes in
        // "xx1x".
        modem_state.modem_index = 2;
        modem_state.shm_status = status_bytes;
        modem_state.shm_status_size = 4;
        modem.set_responder(answer_ok);
    }
    ~sim_status() override
    {
        if (reader_ >= 0) {
            close(reader_);
        }
        // For this descriptor 0 means not open, as the logged "Invalid FIFO descriptor:0" shows,
        // whereas reader_ uses -1.
        if (modem_state.ld_fifo_fd > 0) {
            close(modem_state.ld_fifo_fd);
        }
    }
    // A FIFO with a reader already on it, so the daemon's open does not wait.
    void open_fifo_with_reader()
    {
        ASSERT_EQ(mkfifo(root.at("/var/run/LD_FIFO").c_str(), 0666), 0);
        // O_NONBLOCK lets a read-only open succeed with no writer there yet, and later keeps
        // fifo_lines from waiting on an empty FIFO.
        reader_ = open(root.at("/var/run/LD_FIFO").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader_, 0);
        initialize_ld_fifo();
        ASSERT_GT(modem_state.ld_fifo_fd, 0);
    }
    // Drains what is waiting, so a second call shows just what was written in between. An empty or
    // closed FIFO gives an empty string.
    std::string fifo_lines()
    {
        char buffer[256];
        ssize_t n = read(reader_, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    void close_reader()
    {
        close(reader_);
        reader_ = -1;
    }

    line_modem modem;
    // "x" marks a byte nobody has written. The fifth byte is the terminator and lies outside
    // shm_status_size.
    char status_bytes[5] = "xxxx";
    int reader_ = -1;
};

TEST_F(sim_status, indications_set_the_state_in_buffer_order_of_the_rules)
{
    struct wind_case {
        const char *buffer;
        int enabled;
        const char *status_text;
        const char *status_bytes;
        bool disabled_clock_set;
        int disabling_lines;
    };
    // The rules run in a fixed order, with +WIND: 4 last, not in the order of arrival: 4 followed
    // by 0 still ends enabled. The disabling rule has run too, though, which is why such a row
    // expects the disabled clock set and one disabling line.
    const wind_case cases[] = {
        {"\r\n+WIND: 0\r\n", 0, "Disabled - No SIM", "xx0x", true, 1},
        {"\r\n+WIND: 1\r\n", 0, "Disabled - SIM Inactive", "xx0x", true, 1},
        {"\r\n+WIND: 4\r\n", 1, "Enabled", "xx1x", false, 0},
        {"\r\n+WIND: 1\r\n\r\n+WIND: 4\r\n", 1, "Enabled", "xx1x", true, 1},
        {"\r\n+WIND: 4\r\n\r\n+WIND: 0\r\n", 1, "Enabled", "xx1x", true, 1},
        {"\r\n+WIND: 0\r\n+WIND: 1\r\n", 0, "Disabled - SIM Inactive", "xx0x", true, 2},
        {"\r\n+WIND: 7\r\n", 1, "start", "xxxx", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.buffer);
        memcpy(status_bytes, "xxxx", 5);
        snprintf(modem_state.sim_status, sizeof modem_state.sim_status, "start");
        modem_state.modem_enabled = 1;
        // A marker: it stays 5 unless a disabling rule replaces it with the current time.
        modem_state.disabled_since = 5;
        logs.clear();
        update_sim_status(c.buffer);
        EXPECT_EQ(modem_state.modem_enabled, c.enabled);
        EXPECT_STREQ(modem_state.sim_status, c.status_text);
        EXPECT_EQ(std::string(status_bytes), c.status_bytes);
        EXPECT_EQ(modem_state.disabled_since, c.disabled_clock_set ? clock.now_s() : 5);
        EXPECT_EQ(logs.count(". Disabling the modem."), c.disabling_lines);
        EXPECT_EQ(logs.count("Received a +WIND: 4. Enabling the modem."),
                  strstr(c.buffer, "+WIND: 4") != nullptr ? 1 : 0);
    }
}

TEST_F(sim_status, first_ready_indication_announces_the_modem_free_once)
{
    open_fifo_with_reader();
    update_sim_status("\r\n+WIND: 4\r\n");
    // The number in the line is modem_index, and the 7 bytes are the size the log reports.
    EXPECT_EQ(fifo_lines(), "free:2\n");
    EXPECT_EQ(modem_state.free_announced, 1);
    update_sim_status("\r\n+WIND: 4\r\n");
    EXPECT_EQ(fifo_lines(), "");
    EXPECT_TRUE(logs.contains("debug: bolm: send_to_ld_fifo: bolm written to ld: size:7, "
                              "buffer:[free:2\n]"));
}

TEST_F(sim_status, failed_free_line_is_tried_again_at_the_next_ready_indication)
{
    update_sim_status("\r\n+WIND: 4\r\n"); // no FIFO yet
    // The flag is raised only once the line has been written. Were it raised on a failed write,
    // the load distributor would never hear that this modem is free.
    EXPECT_EQ(modem_state.free_announced, 0);
    EXPECT_TRUE(logs.contains("Invalid FIFO descriptor:0"));
    open_fifo_with_reader();
    update_sim_status("\r\n+WIND: 4\r\n");
    EXPECT_EQ(modem_state.free_announced, 1);
    EXPECT_EQ(fifo_lines(), "free:2\n");
}

TEST_F(sim_status, ready_after_a_reset_reruns_the_init_commands)
{
    // With the announcement marked as made, a ready indication has nothing to send to the FIFO,
    // and without reinit_on_ready it sends no commands either.
    modem_state.free_announced = 1;
    update_sim_status("\r\n+WIND: 4\r\n");
    EXPECT_TRUE(modem.commands().empty());

    modem_state.reinit_on_ready = 1;
    update_sim_status("\r\n+WIND: 4\r\n");
    ASSERT_FALSE(modem.commands().empty());
    EXPECT_EQ(modem.commands().front(), "ATE0");
    EXPECT_EQ(modem.count("AT+CNMI=2,2,0,0,0"), 1);
    // The flag is not used up by the run, so it cannot serve as the guard against nested runs that
    // the next case is about.
    EXPECT_EQ(modem_state.reinit_on_ready, 1);
}

TEST_F(sim_status, a_ready_indication_inside_the_init_run_does_not_start_another)
{
    // The simulated modem announces +WIND: 4 again after each AT+WIND=9; a nested run would
    // answer that with another AT+WIND=9 and never end.
    sim_modem sim(clock);
    clock.attach(modem_fd, &sim);
    modem_state.reinit_on_ready = 1;
    modem_state.free_announced = 1;
    update_sim_status("\r\n+WIND: 4\r\n");
    EXPECT_EQ(sim.count_commands("AT+WIND=9"), 1);
    EXPECT_EQ(sim.count_commands("ATE0"), 1);
    EXPECT_EQ(logs.count("Issue init commands to modem."), 1);
    // At least one ready indication arrives during the init run besides the one passed in. It
    // still enables the modem; it just starts no second run.
    EXPECT_GE(logs.count("Received a +WIND: 4. Enabling the modem."), 2) << sim.transcript_text();
    EXPECT_EQ(modem_state.modem_enabled, 1);
    // sim is local to this test, so the clock must let go of it before it is destroyed.
    clock.attach(modem_fd, &modem);
}

TEST_F(sim_status, fifo_writes_report_what_happened)
{
    // The result is 1 when the line was written and 0 otherwise; the log tells the causes apart.
    EXPECT_EQ(send_to_ld_fifo("busy:2\n", 7), 0);
    EXPECT_TRUE(logs.contains("Invalid FIFO descriptor:0"));

    open_fifo_with_reader();
    logs.clear();
    EXPECT_EQ(send_to_ld_fifo("busy:2\n", 0), 0);
    EXPECT_TRUE(logs.contains("Zero buffer length"));
    EXPECT_EQ(fifo_lines(), "");

    EXPECT_EQ(send_to_ld_fifo("Msg_Modem:2:1:12\n", 17), 1);
    EXPECT_EQ(fifo_lines(), "Msg_Modem:2:1:12\n");

    // With no reader left, a write raises SIGPIPE and fails with EPIPE. The signal is ignored in
    // the constructor, so the failure comes back as an ordinary error.
    close_reader();
    logs.clear();
    EXPECT_EQ(send_to_ld_fifo("busy:2\n", 7), 0);
    EXPECT_TRUE(logs.contains("Write FIFO Error")) << logs.dump();
    EXPECT_TRUE(logs.contains("/var/run/LD_FIFO: Broken pipe")) << logs.dump();
}

// The load distributor may come back on the same FIFO or on a new one made at its path: the
// descriptor that lost its reader is closed and the path opened again at the next write.
TEST_F(sim_status, fifo_that_lost_its_reader_is_opened_again_at_the_next_write)
{
    struct back_case {
        const char *name;
        bool made_anew;
    };
    for (const back_case c : {back_case{"same FIFO", false}, back_case{"new FIFO", true}}) {
        SCOPED_TRACE(c.name);
        if (modem_state.ld_fifo_fd <= 0) {
            (void)unlink(root.at("/var/run/LD_FIFO").c_str());
            open_fifo_with_reader();
        }
        close_reader();
        logs.clear();
        EXPECT_EQ(send_to_ld_fifo("Msg_Modem:2:1:12\n", 17), 0);
        EXPECT_TRUE(logs.contains("/var/run/LD_FIFO: Broken pipe")) << logs.dump();
        // No reader yet: the reopen does not wait, and says so.
        EXPECT_EQ(send_to_ld_fifo("busy:2\n", 7), 0);
        EXPECT_EQ(ld_fifo_reopen(), 0);
        EXPECT_EQ(logs.count("Waiting for the load distributor to open /var/run/LD_FIFO"), 1)
            << logs.dump();
        std::string path = root.at("/var/run/LD_FIFO");
        if (c.made_anew) {
            ASSERT_EQ(unlink(path.c_str()), 0);
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        }
        reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader_, 0);
        EXPECT_EQ(send_to_ld_fifo("free:2\n", 7), 1) << logs.dump();
        EXPECT_EQ(fifo_lines(), "free:2\n");
        EXPECT_TRUE(logs.contains("The load distributor has opened /var/run/LD_FIFO"));
        // Never a blocking write: a reader that stops reading must not stall the daemon.
        EXPECT_NE(fcntl(modem_state.ld_fifo_fd, F_GETFL) & O_NONBLOCK, 0);
    }
}

// A reader that keeps the FIFO open but stops reading: the write that finds the pipe full
// fails at once, said once, and the next after the reader took lines goes in whole.
TEST_F(sim_status, full_fifo_fails_the_write_without_waiting)
{
    open_fifo_with_reader();
    ASSERT_GT(fcntl(reader_, F_SETPIPE_SZ, 4096), 0);
    int filler = open(root.at("/var/run/LD_FIFO").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    std::string block(512, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
    // Run in a child, so a write that blocks shows as a child that never ends.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(5);
        int first = send_to_ld_fifo("Msg_Modem:2:1:12\n", 17);
        int second = send_to_ld_fifo("Msg_Modem:2:1:13\n", 17);
        _exit(first == 0 && second == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the write blocked until the alarm";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    logs.clear();
    EXPECT_EQ(send_to_ld_fifo("Msg_Modem:2:1:12\n", 17), 0);
    EXPECT_EQ(send_to_ld_fifo("Msg_Modem:2:1:13\n", 17), 0);
    EXPECT_EQ(logs.count("/var/run/LD_FIFO is full"), 1) << logs.dump();
    EXPECT_GT(modem_state.ld_fifo_fd, 0) << "a full pipe keeps its descriptor";
    char drain[8192];
    while (read(reader_, drain, sizeof drain) > 0) {
    }
    EXPECT_EQ(send_to_ld_fifo("Msg_Modem:2:1:14\n", 17), 1);
    EXPECT_EQ(fifo_lines(), "Msg_Modem:2:1:14\n");
    EXPECT_TRUE(logs.contains("/var/run/LD_FIFO takes lines again")) << logs.dump();
}

// Whatever stands in the FIFO's place that is not the FIFO itself is never written.
TEST_F(sim_status, only_the_fifo_itself_is_opened)
{
    struct stand_in {
        const char *name;
        bool link; // a link to a FIFO with a reader, else a regular file
    };
    for (const stand_in c : {stand_in{"link", true}, stand_in{"regular file", false}}) {
        SCOPED_TRACE(c.name);
        std::string path = root.at("/var/run/LD_FIFO");
        std::string target = root.at("/var/run/elsewhere");
        (void)unlink(path.c_str());
        (void)unlink(target.c_str());
        int reader = -1;
        if (c.link) {
            ASSERT_EQ(mkfifo(target.c_str(), 0666), 0);
            reader = open(target.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        } else {
            root.write_file("/var/run/LD_FIFO", "");
        }
        logs.clear();
        initialize_ld_fifo();
        EXPECT_LT(modem_state.ld_fifo_fd, 0);
        EXPECT_TRUE(logs.contains("FIFO opening error")) << logs.dump();
        EXPECT_EQ(send_to_ld_fifo("free:2\n", 7), 0);
        if (c.link) {
            char buf[16];
            EXPECT_LE(read(reader, buf, sizeof buf), 0);
            close(reader);
        } else {
            EXPECT_EQ(root.read_file("/var/run/LD_FIFO"), "");
        }
    }
}

TEST_F(sim_status, missing_fifo_leaves_the_descriptor_invalid)
{
    initialize_ld_fifo();
    EXPECT_LE(modem_state.ld_fifo_fd, 0);
    EXPECT_TRUE(logs.contains("FIFO opening error"));
    EXPECT_TRUE(logs.contains("/var/run/LD_FIFO: No such file or directory")) << logs.dump();
    EXPECT_FALSE(logs.contains("Waiting for the load distributor")) << "nothing to wait for";
}

// Segments made by the test in place of the appliance's creator, removed afterwards.
class shared_segments : public sim_status
{
  protected:
    // System V segments outlive the process that made them, so they are removed by hand. Removal
    // takes full effect when the last attachment goes, hence the detaching first.
    ~shared_segments() override
    {
        shm_aux_detach();
        shm_status_detach();
        for (int id : {status_id_, aux_id_}) {
            if (id >= 0) {
                shmctl(id, IPC_RMID, nullptr);
            }
        }
    }
    void create_status(size_t size)
    {
        std::string why;
        // ftok derives the key from the root directory, which must exist, and a project number. A
        // root of its own therefore keeps a test's segments apart from those under the plain keys.
        status_id_ = simapp::create_fresh_segment(ftok(root.path().c_str(), 99), size, 0666, why);
        ASSERT_GE(status_id_, 0) << why;
        void *at = shmat(status_id_, nullptr, 0);
        // shmat reports failure as -1 cast to a pointer, not as null.
        ASSERT_NE(at, reinterpret_cast<void *>(-1));
        // A second mapping of the same memory, through which the test can look on after the
        // daemon's code has detached.
        view_ = static_cast<char *>(at);
        memset(view_, 'x', size);
    }
    void create_aux()
    {
        std::string why;
        // Mode 0444 grants reading only, so an ordinary user cannot attach this segment for
        // writing.
        aux_id_ = simapp::create_fresh_segment(ftok(root.path().c_str(), 9), 5, 0444, why);
        ASSERT_GE(aux_id_, 0) << why;
    }
    int status_id_ = -1;
    int aux_id_ = -1;
    char *view_ = nullptr;
};

TEST_F(shared_segments, keys_come_from_the_root_when_one_is_set)
{
    EXPECT_EQ(shm_status_key(), static_cast<int>(ftok(root.path().c_str(), 99)));
    EXPECT_EQ(shm_aux_key(), static_cast<int>(ftok(root.path().c_str(), 9)));
    set_fixed_path_root(nullptr);
    EXPECT_EQ(shm_status_key(), 99);
    EXPECT_EQ(shm_aux_key(), 9);
    // The root has to come back before teardown, which still works with paths and segments under
    // it.
    set_fixed_path_root(root.path().c_str());
}

TEST_F(shared_segments, missing_segments_are_reported)
{
    // The base fixture pointed this at its array; left so, the check below could not tell whether
    // a failed attach keeps it null.
    modem_state.shm_status = nullptr;
    EXPECT_EQ(shm_status_attach(), -1);
    EXPECT_EQ(shm_aux_attach(), -1);
    EXPECT_EQ(modem_state.shm_status, nullptr);
    EXPECT_EQ(modem_state.shm_aux, nullptr);
}

TEST_F(shared_segments, modem_two_of_four_touches_only_its_own_byte)
{
    create_status(4);
    create_aux();
    modem_state.shm_status = nullptr;
    ASSERT_EQ(shm_status_attach(), 0);
    ASSERT_EQ(shm_aux_attach(), 0);
    EXPECT_EQ(modem_state.shm_status_id, status_id_);
    EXPECT_EQ(modem_state.shm_aux_id, aux_id_);

    update_sim_status("\r\n+WIND: 4\r\n");
    EXPECT_EQ(std::string(view_, 4), "xx1x");
    update_sim_status("\r\n+WIND: 1\r\n");
    EXPECT_EQ(std::string(view_, 4), "xx0x");

    shm_aux_detach();
    shm_status_detach();
    EXPECT_EQ(modem_state.shm_status, nullptr);
    shm_status_set_byte('1'); // detached: nothing to write
    EXPECT_EQ(std::string(view_, 4), "xx0x");
    shmdt(view_);
}

TEST_F(shared_segments, an_index_outside_the_segment_is_not_written)
{
    create_status(4);
    modem_state.shm_status = nullptr;
    ASSERT_EQ(shm_status_attach(), 0);
    // Valid indexes for four bytes are 0 to 3, so 4 is the first one outside and the write must be
    // dropped.
    modem_state.modem_index = 4;
    shm_status_set_byte('1');
    EXPECT_EQ(std::string(view_, 4), "xxxx");
    shmdt(view_);
}
TEST_F(shared_segments, every_modem_of_the_segment_writes_its_byte_whatever_the_model_file)
{
    // Four bytes, while a missing model file made every daemon count one modem.
    create_status(4);
    for (uint8_t index : {0, 1, 2, 3}) {
        SCOPED_TRACE(index);
        modem_state.shm_status = nullptr;
        // The count says one modem, but the bound for the index is the size of the attached
        // segment. Were the count used, modems 1 to 3 would leave their bytes at "x".
        modem_state.number_of_modems = 1;
        modem_state.modem_index = index;
        ASSERT_EQ(shm_status_attach(), 0);
        EXPECT_EQ(modem_state.shm_status_size, 4u);
        shm_status_set_byte('1');
        shm_status_detach();
    }
    EXPECT_EQ(std::string(view_, 4), "1111");
    shmdt(view_);
}
} // namespace
