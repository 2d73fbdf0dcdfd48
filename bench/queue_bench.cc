// Cost of queueing one job into a send queue that already holds n jobs of mixed priorities,
// log lines included (sent to /dev/null): it must not grow with n.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "daemon/sendqueue/job.h"
#include "daemon/sendqueue/job_intake.h"
#include "daemon/state/modem_state.h"

namespace
{

sendqueue_node *record(int priority)
{
    sendqueue_node *n = sendqueue_node_alloc();
    sendqueue_node_clear(n);
    n->priority = priority;
    (void)n->sms_text.assign("x");
    n->sms_len = 1;
    return n;
}

void BM_queue_add_node(benchmark::State &state)
{
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    reset_modem_state();
    const int n = static_cast<int>(state.range(0));
    for (int i = 0; i < n; ++i) {
        (void)sendqueue_queue_add_node(record(i % 7));
    }
    for (auto _ : state) {
        // A middle priority: its place is inside the queue, not at either end.
        (void)sendqueue_queue_add_node(record(3));
        state.PauseTiming();
        (void)sendqueue_queue_remove_front();
        (void)sendqueue_queue_add_node(record(6));
        state.ResumeTiming();
    }
    while (sendqueue_queue_remove_front() == 1) {
    }
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(null_fd);
}
BENCHMARK(BM_queue_add_node)->Arg(10)->Arg(100)->Arg(1000);

} // namespace
