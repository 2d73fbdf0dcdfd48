// What the whole-daemon job tests share: acting as an unprivileged local user, a board whose
// jobs can be held back (SIM out), and counting what reached the modems and the peers.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/e2e/appliance_daemons.h"

inline constexpr uid_t nobody = 65534;
// Jobs here wait for a disabled modem, which gives up after 360 daemon seconds: a slower
// scale keeps a loaded machine from eating that up.
inline constexpr double job_scale = 20;

// Runs what as uid/gid 65534 in a child process; true when it exited 0.
inline bool as_nobody(const std::function<bool()> &what)
{
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = setgid(nobody) == 0 && setuid(nobody) == 0 && what();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

class job_daemons : public appliance_daemons
{
  protected:
    // Takes modem m's SIM out and waits until its daemon knows: jobs then wait in the queue.
    void sim_out(int m)
    {
        std::string n = std::to_string(m);
        run({"modem " + n + " sim out", "wait 30 at:" + n + " -> +WIND: 0",
             "wait 10 status:" + n + " 0"});
    }
    // Event lines since from that begin with pattern ("at:0 <- AT+CMGS", "server SMSGapi").
    size_t count_since(size_t from, const std::string &pattern) const
    {
        size_t n = 0;
        for (const auto &e : app->events_since(from)) {
            n += e.line().rfind(pattern, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    bool listed(int modem, const std::string &path) const
    {
        std::string list = "/var/run/unfinished_jobs";
        if (modem > 0) {
            list += "." + std::to_string(modem);
        }
        return app->read_file(list).find(path + "\n") != std::string::npos;
    }
};
