// A datagram from the SMS server as the daemon takes it: read from the command socket (one end
// of a datagram pair here), run as a control command or handed to the job intake; a job that
// was queued is then sent to a modem that accepts every submission. Input: one flag byte,
// then up to four datagrams separated by "~~". Job paths are kept to /tmp/pcf*.
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "daemon/core/smsserver.h"
#include "daemon/modem/signal_pacing.h"
#include "daemon/sendqueue/scheduler.h"
#include "daemon/state/modem_state.h"
#include "fuzz/fuzz_support.h"

namespace
{
fuzz_support::environment *env = nullptr;
int peer_end = -1;
int daemon_end = -1;

// A job the daemon accepts deletes its file: paths stay inside this harness's own names.
constexpr char own_job_stem[] = "/tmp/pcf";
constexpr char own_job_file[] = "/tmp/pcf-5-1-2";

bool names_only_own_files(const std::string &datagram)
{
    if (datagram.find("..") != std::string::npos) {
        return false;
    }
    for (size_t at = datagram.find("/tmp/"); at != std::string::npos;
         at = datagram.find("/tmp/", at + 1)) {
        if (datagram.compare(at, sizeof own_job_stem - 1, own_job_stem) != 0) {
            return false;
        }
    }
    return true;
}

// One text recipient and a short text, so an "api /tmp/pcf-5-1-2" job can be sent.
void write_own_job_file()
{
    int fd = open(own_job_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        abort();
    }
    const int32_t header[3] = {1, 0, 5};
    char record[51] = "+4915112345";
    if (write(fd, header, sizeof header) < 0 || write(fd, "Hello", 5) < 0 ||
        write(fd, record, sizeof record) < 0) {
        abort();
    }
    close(fd);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    env = new fuzz_support::environment();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) {
        abort();
    }
    daemon_end = sv[0];
    peer_end = sv[1];
    int big = 1 << 20;
    (void)setsockopt(peer_end, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192) {
        return 0;
    }
    std::string datagram(reinterpret_cast<const char *>(data + 1), size - 1);
    if (!names_only_own_files(datagram)) {
        return -1; // not added to the corpus
    }
    uint8_t flags = data[0];
    env->begin_input();
    write_own_job_file();
    env->modem.submit_prompt = true;
    modem_state.commfd = daemon_end;
    modem_state.pdu_mode_status_config = flags & 1;
    modem_state.pdu_mode_status = flags & 1;
    modem_state.pdu_combine_send = (flags >> 1) & 1;
    modem_state.user_enctype = (flags >> 2) & 1;
    modem_state.max_dial_digits = (flags >> 3) & 1 ? 12 : 0;
    // Up to four datagrams in a row ("~~" between them), so a setting can precede a job.
    std::deque<std::string> rest;
    std::string first = fuzz_support::split_script(data + 1, size - 1, rest);
    rest.push_front(first);
    for (size_t i = 0; i < rest.size() && i < 4; ++i) {
        if (send(peer_end, rest[i].data(), rest[i].size(), 0) < 0) {
            continue;
        }
        smsserver_process_cmds();
        // Take whatever the read left (a datagram beyond the buffer is cut, the rest dropped).
        char sink[8192];
        while (recv(daemon_end, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    if ((flags >> 5) & 1) {
        // A query command the peer may just have set.
        update_signal_strength(modem_state.ttyfd);
    }
    if ((flags >> 4) & 1) {
        for (int i = 0; i < 3 && modem_state.sendqueue.front != nullptr; ++i) {
            (void)sendqueue_send_next(modem_state.ttyfd);
        }
    }
    env->end_input();
    unlink(own_job_file);
    return 0;
}
