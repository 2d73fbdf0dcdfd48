// The event list, waits on it, and the threads that fill it.
#include "tools/appliance/appliance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

// Gathers what the daemons, simulators, server socket, FIFO and syslog socket produce into one
// numbered event list, and lets callers wait on it or search it. The collect loop polls the
// descriptors, turns what it reads into events and hands them to push, which appends under mu_ and
// wakes the waiters. An event's number is events_base_ plus its place in events_, so it stays the
// same when old events are dropped. A number taken from event_count before an action can be given
// to a wait, which then looks only at what came afterwards.
extern char **environ;
#include "tools/appliance/internal.h"

namespace simapp
{

using namespace detail;

// Modem -1 makes line() leave out the ":N" part. The event goes through push, so mu_ must not be
// held here.
void appliance::note(const std::string &text)
{
    push({elapsed_s(), "note", -1, text});
}

// Takes mu_ itself, and the mutex is not recursive, so a caller must have released it. This is why
// collect puts events in local lists while it holds the lock and pushes them later.
void appliance::push(event e)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Hiding affects the echo alone: a hidden event is still stored, so waits and grep find it.
    bool hidden = (e.source == "err" && !echo_stderr_) || (e.source == "log" && !echo_syslog_);
    if (echo_ && !hidden && print_) {
        char stamp[32];
        snprintf(stamp, sizeof stamp, "[%8.3f] ", e.at_s);
        // The printer runs with mu_ held, which keeps printed lines in list order. It must not
        // call back into push, event_count or anything else that takes mu_, or it would deadlock.
        print_(stamp + e.line());
    }
    events_.push_back(std::move(e));
    if (events_.size() > max_events) {
        // Dropping half at once keeps the costly erase rare. At 400001 events, 200000 go and
        // events_base_ rises by 200000; the newest, at place 200000 of the 200001 left, still has
        // number 400000.
        size_t drop = max_events / 2;
        events_.erase(events_.begin(), events_.begin() + static_cast<long>(drop));
        events_base_ += drop;
    }
    cv_.notify_all();
}

// Gives the number the next event will get. Dropped events are counted too, so the result never
// goes down.
size_t appliance::event_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return events_base_ + events_.size();
}

std::vector<event> appliance::events_since(size_t index) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<event> out;
    // An index whose event has been dropped starts at the oldest one kept: with events_base_ at
    // 200000, index 150000 gives place 0 and index 200005 gives place 5. An index past the end
    // gives an empty list.
    size_t start = index < events_base_ ? 0 : index - events_base_;
    for (size_t i = start; i < events_.size(); ++i) {
        out.push_back(events_[i]);
    }
    return out;
}

// The pattern is tested against line(), so it can name the source and modem as well as the text.
// An invalid regex returns -1 at once, the same value as a timeout, and an empty plain pattern
// matches the first event it meets.
long appliance::wait_for(size_t from, const std::string &pattern, double timeout_s, bool is_regex)
{
    std::regex re;
    if (is_regex) {
        try {
            re = std::regex(pattern);
        } catch (const std::regex_error &) {
            return -1;
        }
    }
    return wait_for_event(
        from,
        [&](size_t, const event &e) {
            std::string l = e.line();
            return is_regex ? std::regex_search(l, re) : l.find(pattern) != std::string::npos;
        },
        timeout_s);
}

// Returns the number of the first matching event at or after from, or -1 on timeout or interrupt.
// Events already in the list are tested before any waiting, so even a timeout of zero can find
// one. The matcher runs without mu_, so it may itself read the event list.
long appliance::wait_for_event(size_t from,
                               const std::function<bool(size_t, const event &)> &matches,
                               double timeout_s)
{
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeout_s));
    size_t next = from;
    for (;;) {
        // Events are copied under the lock and matched outside it, so a long search never
        // holds up the threads that take in events.
        std::vector<event> fresh;
        bool timed_out = false;
        {
            std::unique_lock<std::mutex> lock(mu_);
            auto have_new = [&] { return events_base_ + events_.size() > next; };
            // In slices, so that an interrupt is seen within one of them.
            while (!have_new() && !timed_out && !interrupted) {
                auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(tick_ms);
                // The end of a slice is not a timeout; the deadline must have passed as well. With
                // a timeout of 0.25 s and 100 ms slices, the wait wakes at about 100, 200 and 250
                // ms, and just the last of these sets timed_out.
                timed_out = !cv_.wait_until(lock, std::min(slice, deadline), have_new) &&
                            std::chrono::steady_clock::now() >= deadline;
            }
            // Events may have been dropped since the last round. Moving up to the oldest one kept
            // also stops i - events_base_ below from wrapping under zero.
            if (next < events_base_) {
                next = events_base_;
            }
            for (size_t i = next; i < events_base_ + events_.size(); ++i) {
                fresh.push_back(events_[i - events_base_]);
            }
        }
        for (size_t i = 0; i < fresh.size(); ++i) {
            if (matches(next + i, fresh[i])) {
                return static_cast<long>(next + i);
            }
        }
        // Everything copied so far has been tested, so the next round starts after it and no event
        // is offered twice.
        next += fresh.size();
        // Tested after the matching, so events that arrived just before the deadline still get
        // their look. The clock is read again because a steady stream of events would keep the
        // inner wait, and its own deadline test, from running.
        if (timed_out || interrupted || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
    }
}

std::string appliance::tail(size_t n) const
{
    std::vector<std::string> lines = grep("");
    std::string out;
    // With 10 lines and n of 3 this starts at 7. The comparison comes first because the
    // subtraction is unsigned; when n is larger than the list, all lines are returned.
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
        out += lines[i] + "\n";
    }
    return out;
}

std::vector<std::string> appliance::grep(const std::string &pattern) const
{
    std::vector<event> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // As in wait_for_event, the lock covers just the copy, and the formatting and searching
        // happen outside it.
        all.assign(events_.begin(), events_.end());
    }
    std::vector<std::string> out;
    for (const auto &e : all) {
        std::string l = e.line();
        if (pattern.empty() || l.find(pattern) != std::string::npos) {
            out.push_back(l);
        }
    }
    return out;
}

void appliance::set_echo(bool on, bool syslog_too, bool stderr_too)
{
    // push reads these flags on other threads, so they change together under the same lock. Events
    // already stored are not printed again.
    std::lock_guard<std::mutex> lock(mu_);
    echo_ = on;
    echo_syslog_ = syslog_too;
    echo_stderr_ = stderr_too;
}

void appliance::set_printer(std::function<void(const std::string &)> print)
{
    std::lock_guard<std::mutex> lock(mu_);
    // An empty function turns printing off, since push tests print_ before calling it.
    print_ = std::move(print);
}

// Reports changes, not states, by comparing with the values seen last time. A status byte that
// changes and changes back between two calls leaves no event.
void appliance::poll_files()
{
    if (status_ != nullptr) {
        for (int m = 0; m < opts_.modems; ++m) {
            char b = status_[m];
            if (b != last_status_[static_cast<size_t>(m)]) {
                last_status_[static_cast<size_t>(m)] = b;
                push({elapsed_s(), "status", m, printable(std::string(1, b))});
            }
        }
    }
    for (int m = 0; m < opts_.modems; ++m) {
        std::string content;
        if (!read_whole_file(at("/var/run/sms_stats_modem" + std::to_string(m)), content)) {
            continue;
        }
        // Taken only once whole: the daemon truncates the file and writes it line by line.
        size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
        // The line count is tested first, which also guarantees that content is not empty when
        // back() is called. A file caught with three lines written is passed over without touching
        // last_stats_, so a later call picks it up when it is whole.
        if (lines < 5 || content.back() != '\n' || content == last_stats_[static_cast<size_t>(m)]) {
            continue;
        }
        last_stats_[static_cast<size_t>(m)] = content;
        std::string flat = content;
        // The last newline goes first, so that the flattened text does not end in a blank.
        flat.pop_back();
        std::replace(flat.begin(), flat.end(), '\n', ' ');
        push({elapsed_s(), "stats", m, flat});
    }
}

// Runs in one of two modes until stopping_ is set: with peers it serves the FIFO, server and
// syslog descriptors, without it the children's output and the watched files. Each round picks its
// descriptors under mu_, polls without the lock, then reads and pushes.
void appliance::collect(bool peers)
{
    std::vector<char> buf(datagram_size);
    int64_t last_tick = 0;
    // Each mode has its own wake pipe, so that one loop cannot swallow a wake meant for the other.
    int wake_fd = peers ? peer_wake_[0] : wake_[0];
    while (!stopping_) {
        struct slot {
            int fd;
            int kind; // 0 wake, 1 server, 2 syslog, 3 fifo, 4 daemon, 5 sim
            int modem;
        };
        std::vector<slot> slots;
        std::vector<event> drained;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Requests are carried out on the thread that reads these descriptors, so none is
            // closed in the middle of a read. Setting the request back to zero is the answer
            // ask_peer_reader sleeps on.
            if (peers && fifo_request_ == 1) {
                if (fifo_fd_ >= 0) {
                    close(fifo_fd_);
                    fifo_fd_ = -1;
                }
                fifo_request_ = 0;
                cv_.notify_all();
            } else if (peers && fifo_request_ == 2) {
                if (fifo_fd_ < 0) {
                    fifo_fd_ =
                        open(at("/var/run/LD_FIFO").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                }
                // Cleared even when open failed, so the asker wakes up and finds the failure in
                // fifo_fd_.
                fifo_request_ = 0;
                cv_.notify_all();
            }
            if (peers && server_request_ != 0) {
                take_server_request();
                for (const auto &d : server_drained_) {
                    drained.push_back({elapsed_s(), "server", -1, printable(d)});
                }
                server_drained_.clear();
            }
            // Read in the order the daemon writes a job's outcome: the FIFO line first, then
            // the datagram, so lines that came in one round keep that order.
            slots.push_back({wake_fd, 0, -1});
            if (peers) {
                if (fifo_fd_ >= 0) {
                    slots.push_back({fifo_fd_, 3, -1});
                }
                // While paused, the socket stays open but is not read, so its datagrams queue in
                // the kernel.
                if (server_fd_ >= 0 && !server_paused_) {
                    slots.push_back({server_fd_, 1, -1});
                }
                slots.push_back({syslog_fd_, 2, -1});
            }
            for (size_t m = 0; m < daemons_.size() && !peers; ++m) {
                if (daemons_[m].out_fd >= 0) {
                    slots.push_back({daemons_[m].out_fd, 4, static_cast<int>(m)});
                }
            }
            for (size_t m = 0; m < sims_.size() && !peers; ++m) {
                if (sims_[m].out_fd >= 0) {
                    slots.push_back({sims_[m].out_fd, 5, static_cast<int>(m)});
                }
            }
        }
        for (auto &e : drained) {
            push(std::move(e));
        }
        std::vector<pollfd> pfds;
        for (const auto &s : slots) {
            pfds.push_back({s.fd, POLLIN, 0});
        }
        // The timeout bounds how long a quiet round lasts, so stopping_ and the periodic work
        // below are still looked at.
        int r = poll(pfds.data(), pfds.size(), tick_ms);
        std::vector<event> batch;
        if (r > 0) {
            for (size_t i = 0; i < slots.size(); ++i) {
                if ((pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const slot &s = slots[i];
                switch (s.kind) {
                case 0:
                    // The bytes carry no meaning, but they must all be taken or the next poll
                    // would return at once. The loop ends when the pipe is empty, which needs a
                    // non-blocking descriptor.
                    while (read(s.fd, buf.data(), buf.size()) > 0) {
                    }
                    break;
                case 1:
                    for (;;) {
                        ssize_t n = recv(s.fd, buf.data(), buf.size(), 0);
                        // An empty datagram gives zero and still becomes an event, so just a
                        // negative result ends the loop.
                        if (n < 0) {
                            break;
                        }
                        batch.push_back(
                            {elapsed_s(), "server", -1,
                             printable(std::string(buf.data(), static_cast<size_t>(n)))});
                    }
                    break;
                case 2:
                    for (;;) {
                        ssize_t n = recv(s.fd, buf.data(), buf.size(), 0);
                        if (n < 0) {
                            break;
                        }
                        std::string d(buf.data(), static_cast<size_t>(n));
                        syslog_record rec;
                        if (parse_syslog_record(d, rec)) {
                            batch.push_back({elapsed_s(), "log", modem_of_identity(rec.ident),
                                             severity_name(rec.priority) + " " + rec.ident + ": " +
                                                 printable(rec.message)});
                        } else {
                            batch.push_back({elapsed_s(), "log", -1, "unparsed " + printable(d)});
                        }
                    }
                    break;
                case 3:
                    for (;;) {
                        ssize_t n = read(s.fd, buf.data(), buf.size());
                        if (n <= 0) {
                            break;
                        }
                        // The FIFO is a byte stream, so a line may arrive in pieces. After
                        // "ab\ncd" one event "ab" is made and "cd" waits here for its newline,
                        // across rounds if need be.
                        fifo_partial_.append(buf.data(), static_cast<size_t>(n));
                        size_t nl;
                        while ((nl = fifo_partial_.find('\n')) != std::string::npos) {
                            batch.push_back(
                                {elapsed_s(), "fifo", -1, printable(fifo_partial_.substr(0, nl))});
                            fifo_partial_.erase(0, nl + 1);
                        }
                    }
                    break;
                case 4:
                case 5: {
                    std::vector<event> lines;
                    {
                        std::lock_guard<std::mutex> lock(mu_);
                        std::vector<child> &list = s.kind == 4 ? daemons_ : sims_;
                        child &c = list[static_cast<size_t>(s.modem)];
                        // The lock was free during poll, so the child may have been given another
                        // descriptor since the slot was made. A slot that no longer fits is
                        // ignored.
                        if (c.out_fd == s.fd) {
                            take_output(c, s.kind == 4 ? "err" : "sim", s.modem, lines);
                        }
                    }
                    for (auto &e : lines) {
                        push(std::move(e));
                    }
                    break;
                }
                default:
                    break;
                }
            }
        }
        for (auto &e : batch) {
            push(std::move(e));
        }
        int64_t now = mono_ns();
        // Output can make rounds follow each other quickly; this keeps the file checks and reaping
        // at least tick_ms apart.
        if (!peers && now - last_tick >= tick_ms * 1000000LL) {
            last_tick = now;
            poll_files();
            reap();
        }
    }
}

} // namespace simapp
