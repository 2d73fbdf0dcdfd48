// A job file with any contents, taken in by path as the SMS server hands it over ("api
// /tmp/..."), split into spans, and sent to a modem that accepts every submission, so every
// recipient record is read. Input: one flag byte, then the file's contents.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "daemon/sendqueue/job_intake.h"
#include "daemon/sendqueue/scheduler.h"
#include "daemon/state/modem_state.h"
#include "fuzz/fuzz_support.h"

namespace
{
fuzz_support::environment *env = nullptr;
constexpr char job_path[] = "/tmp/peer_jobfile_fuzz-7-1-3";
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    env = new fuzz_support::environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384) {
        return 0;
    }
    uint8_t flags = data[0];
    env->begin_input();
    env->modem.submit_prompt = true;
    modem_state.pdu_mode_status_config = flags & 1;
    modem_state.pdu_mode_status = flags & 1;
    modem_state.pdu_combine_send = (flags >> 1) & 1;
    modem_state.user_enctype = (flags >> 2) & 1;
    int fd = open(job_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        abort();
    }
    if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
        abort();
    }
    close(fd);
    char command[] = "api /tmp/peer_jobfile_fuzz-7-1-3";
    sendqueue_jobs_process_cmd(command);
    for (int i = 0; i < 3 && modem_state.sendqueue.front != nullptr; ++i) {
        (void)sendqueue_send_next(modem_state.ttyfd);
    }
    env->end_input();
    unlink(job_path);
    return 0;
}
