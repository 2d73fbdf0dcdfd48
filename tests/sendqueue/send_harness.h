// What the send tests stand on: the virtual clock, a simulated modem in text mode on a fake
// descriptor, the load distributor's end of the FIFO and the SMS server's end of the
// datagram socket under the temporary root, and job files under /tmp.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common-quillpost/text.h"
#include "daemon/modem/reset.h"
#include "daemon/modem/sim_status.h"
#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/job_intake.h"
#include "daemon/state/modem_state.h"
#include "tests/support/fixture.h"
#include "tests/support/peers.h"
#include "tools/modemsim/sim_modem.h"

constexpr int send_tty_fd = 1000;

// A job file under /tmp with a unique name: a reserved stem from mkstemp, then the job file
// itself named stem + suffix (the suffix carries the dash-separated id and priority).
class job_file
{
  public:
    explicit job_file(const std::string &suffix = "")
    {
        char stem[] = "/tmp/sqXXXXXX";
        int fd = mkstemp(stem);
        EXPECT_GE(fd, 0);
        close(fd);
        stem_ = stem;
        path_ = stem_ + suffix;
    }
    ~job_file()
    {
        unlink(path_.c_str());
        unlink(stem_.c_str());
    }
    job_file(const job_file &) = delete;
    job_file &operator=(const job_file &) = delete;

    const std::string &path() const
    {
        return path_;
    }
    bool exists() const
    {
        return access(path_.c_str(), F_OK) == 0;
    }

    // Writes the header, the text and one 51-byte record per number. cut_last shortens the
    // last record to that many bytes (-1: whole); text_len overrides the length field.
    void write(int32_t recipients, int32_t enctype, const std::string &text,
               const std::vector<std::string> &numbers, int cut_last = -1,
               int64_t text_len = INT64_MIN) const
    {
        std::string data;
        int32_t len = static_cast<int32_t>(text_len == INT64_MIN ? static_cast<int64_t>(text.size())
                                                                 : text_len);
        append(data, recipients);
        append(data, enctype);
        append(data, len);
        data += text;
        for (size_t i = 0; i < numbers.size(); ++i) {
            std::string record(51, '\0');
            memcpy(record.data(), numbers[i].data(), numbers[i].size());
            if (i + 1 == numbers.size() && cut_last >= 0) {
                record.resize(static_cast<size_t>(cut_last));
            }
            data += record;
        }
        write_raw(data);
    }
    void write_raw(const std::string &data) const
    {
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
    }

  private:
    static void append(std::string &data, int32_t v)
    {
        data.append(reinterpret_cast<const char *>(&v), sizeof v);
    }
    std::string stem_;
    std::string path_;
};

// The load distributor's end of /var/run/LD_FIFO (opened first, so the daemon's open for
// writing does not block) and the SMS server's datagram socket.
class send_peers
{
  public:
    explicit send_peers(const temp_root &root) : server_(root)
    {
        std::string fifo = root.at("/var/run/LD_FIFO");
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        fifo_reader_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fifo_reader_, 0);
        initialize_ld_fifo();
    }
    ~send_peers()
    {
        if (modem_state.ld_fifo_fd > 0) {
            close(modem_state.ld_fifo_fd);
        }
        modem_state.ld_fifo_fd = 0;
        close(fifo_reader_);
    }
    send_peers(const send_peers &) = delete;
    send_peers &operator=(const send_peers &) = delete;

    // What arrived on the FIFO since the last call.
    std::string fifo()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fifo_reader_, buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // The job-outcome lines of what arrived on the FIFO since the last call (a reset also
    // announces the modem free there).
    std::string outcome_lines()
    {
        std::string out;
        std::string all = fifo();
        for (size_t i = 0; i < all.size();) {
            size_t lf = all.find('\n', i);
            size_t end = lf == std::string::npos ? all.size() : lf + 1;
            if (all.compare(i, 10, "Msg_Modem:") == 0) {
                out += all.substr(i, end - i);
            }
            i = end;
        }
        return out;
    }
    // Datagrams that arrived since the last call.
    std::vector<std::string> datagrams()
    {
        return server_.take();
    }

  private:
    sms_server_socket server_;
    int fifo_reader_ = -1;
};

// The board's reset line reaches the modem under test (AT+CFUN=0 alone does not reboot it).
inline sim_modem *send_fixture_modem = nullptr;

class send_fixture : public modem_fixture
{
  protected:
    send_fixture() : modem(clock), peers(root)
    {
        send_fixture_modem = &modem;
        set_reset_request([](int, unsigned long, const int32_t *) {
            send_fixture_modem->reset();
            return 0;
        });
        clock.attach(send_tty_fd, &modem);
        modem_state.ttyfd = send_tty_fd;
        copy_text(modem_state.global_ttySX, "/dev/ttyMU0a");
        modem_state.number_of_modems = 1;
        for (const char *c : {"ATE0", "AT+CMEE=1", "AT+CMGF=1"}) {
            command(c);
        }
        modem_state.modem_enabled = 1;
        modem_state.disabled_since = clock.now_s();
        modem_state.pdu_mode_status = 0;
        modem_state.pdu_mode_status_config = 0;
        modem.clear_transcript();
    }
    ~send_fixture() override
    {
        while (modem_state.sendqueue.front != nullptr) {
            (void)sendqueue_queue_remove_front();
        }
        set_reset_request(nullptr);
        send_fixture_modem = nullptr;
    }

    // Runs a command on the modem outside the daemon and drops its answer.
    void command(const std::string &c)
    {
        modem_command_offline(modem, clock, c);
    }

    // Bodies of the submissions the modem accepted, in order.
    std::vector<std::string> accepted_bodies() const
    {
        std::vector<std::string> out;
        for (const auto &s : modem.submitted()) {
            out.push_back(s.body);
        }
        return out;
    }
    std::vector<std::string> accepted_numbers() const
    {
        std::vector<std::string> out;
        for (const auto &s : modem.submitted()) {
            out.push_back(s.number);
        }
        return out;
    }

    // Queues a message command as the SMS server channel would hand it over.
    void take_command(const std::string &cmd)
    {
        std::vector<char> buf(cmd.begin(), cmd.end());
        buf.push_back('\0');
        sendqueue_jobs_process_cmd(buf.data());
    }

    int queue_length() const
    {
        int n = 0;
        for (sendqueue_node *p = modem_state.sendqueue.front; p != nullptr; p = p->next) {
            ++n;
        }
        return n;
    }

    sim_modem modem;
    send_peers peers;
};
