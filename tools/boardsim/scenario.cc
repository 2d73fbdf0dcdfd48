// One seed: the board, the traffic, the faults and the restarts drawn from it, and the checks.
#include "tools/boardsim/scenario.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "tools/appliance/appliance.h"
#include "tools/boardsim/ledger.h"

namespace boardsim
{

namespace
{

constexpr double settle_simulated_s = 2600; // a sweep, the patience with a lost modem, a reset
constexpr double stop_timeout_s = 20;
constexpr const char *decoy_lines[] = {
    "OK",
    "ERROR",
    "+CMT: \"+4999\",,\"24/01/01,00:00:00+00\"",
    "+CMTI: \"SM\",29",
    "+WIND: 0",
    "+WIND: 4",
    "> ",
    "+CMGS: 77",
    "+CMS ERROR: 500",
    "RING",
    "+CMGR: \"REC UNREAD\",\"+4999\",,\"24/01/01,00:00:00+00\"",
};
constexpr const char *words[] = {"alpha",  "bravo", "cargo", "delta", "ember", "fjord", "gamma",
                                 "harbor", "index", "jolly", "kayak", "lemon", "metro", "noble"};

class run
{
  public:
    explicit run(const settings &s) : set_(s), rng_(s.seed) {}

    outcome go();

  private:
    struct modem_state {
        bool faults = false;
        bool sim_out = false;
        bool unplugged = false;
        bool stopped = false;
        bool start_at_replug = false; // a daemon ends at once (status 1) without its port
    };
    struct repair {
        int due_step;
        std::function<void()> act;
    };

    // Draws.
    unsigned pick(unsigned n)
    {
        return static_cast<unsigned>(rng_() % n);
    }
    int between(int lo, int hi)
    {
        return lo + static_cast<int>(pick(static_cast<unsigned>(hi - lo + 1)));
    }
    bool chance(double p)
    {
        return static_cast<double>(rng_() % 1000000) < p * 1e6;
    }
    std::string text_of(size_t length, const std::string &tag, bool decoys);
    std::string number();

    // Steps.
    void step();
    void send_job();
    void send_invalid_job(int modem);
    void receive();
    void fault();
    void restart();
    void peer_fault();
    void later(int steps, std::function<void()> act);
    void stop(int modem, int signo);
    void start(int modem);
    // As the board's supervisor: a daemon that ended by itself is started again.
    void supervise();
    void control(int modem, const std::string &line);
    int ready_modem();
    bool calm(int modem) const;

    void check(const std::vector<std::string> &found);
    void settle();
    std::vector<std::string> stored_messages();
    std::string listed_jobs();
    void write_log();

    settings set_;
    std::mt19937_64 rng_;
    simapp::appliance *app_ = nullptr;
    ledger *books_ = nullptr;
    outcome out_;
    std::vector<modem_state> modems_;
    std::vector<repair> repairs_;
    int step_ = 0;
    unsigned next_id_ = 1;
    unsigned next_bare_ = 4000000000U;
    unsigned next_number_ = 0;
    unsigned next_received_ = 0;
    bool server_gone_ = false;
    bool server_paused_ = false;
    bool fifo_closed_ = false;
};

std::string run::number()
{
    char b[32];
    snprintf(b, sizeof b, "+4917%07u", ++next_number_);
    return b;
}

// Words numbered by their place, so that no two spans of a long text read alike; decoys put
// lines that a modem could send inside the text.
std::string run::text_of(size_t length, const std::string &tag, bool decoys)
{
    std::string t = tag;
    int n = 0;
    while (t.size() < length) {
        if (decoys && chance(0.15)) {
            t += std::string("\r\n") + decoy_lines[pick(std::size(decoy_lines))] + "\r\n";
        } else {
            t += " " + std::string(words[pick(std::size(words))]) + std::to_string(++n);
        }
    }
    t.resize(length);
    return t;
}

void run::later(int steps, std::function<void()> act)
{
    repairs_.push_back({step_ + steps, std::move(act)});
}

void run::control(int modem, const std::string &line)
{
    app_->note("boardsim: modem " + std::to_string(modem) + " " + line);
    (void)app_->modem_control(modem, line);
}

// The draw does not depend on which daemons are ready, so a seed draws the same steps
// however fast the daemons run.
int run::ready_modem()
{
    int m = static_cast<int>(pick(static_cast<unsigned>(out_.modems)));
    return books_->ready(m) ? m : -1;
}

bool run::calm(int modem) const
{
    // A repair to come (a restart, the SIM back) may cut in as well.
    const modem_state &m = modems_[static_cast<size_t>(modem)];
    return !m.faults && !m.sim_out && !m.unplugged && !m.stopped && !server_gone_ &&
           !server_paused_ && repairs_.empty() && books_->ready(modem) &&
           books_->unacknowledged(modem) == 0;
}

void run::send_job()
{
    int modem = ready_modem();
    if (modem < 0) {
        return;
    }
    if (chance(0.12)) {
        send_invalid_job(modem);
        return;
    }
    job_record j;
    j.modem = modem;
    j.is_file = chance(0.5);
    j.has_id = !j.is_file || chance(0.85);
    j.id = j.has_id ? next_id_++ : next_bare_++;
    int recipients = j.is_file && chance(0.4) ? between(2, 4) : 1;
    for (int i = 0; i < recipients; ++i) {
        j.numbers.push_back(number());
    }
    int enc = chance(0.6) ? 0 : (chance(0.3) ? 1 : 2);
    bool long_text = chance(0.25);
    size_t length =
        long_text ? static_cast<size_t>(between(161, 420)) : static_cast<size_t>(between(8, 120));
    std::string tag = "#J" + std::to_string(j.id) + "#";
    std::string text;
    if (enc == 2) {
        std::string plain = text_of(length / 3 + 4, tag, false);
        static const char hex[] = "0123456789ABCDEF";
        for (unsigned char c : plain) {
            text += "00";
            text += hex[c >> 4];
            text += hex[c & 15];
        }
    } else {
        text = text_of(length, tag, enc == 0 && chance(0.3));
    }
    j.sent_at = app_->elapsed_s();
    if (!j.is_file) {
        j.datagram = simapp::message_command(j.id, j.numbers[0], enc, text);
        books_->job_sent(j);
        app_->send_udp(modem, j.datagram);
        return;
    }
    int prio = between(1, 3);
    std::string path = app_->write_job_file(j.has_id ? j.id : 0, prio, enc, text, j.numbers);
    j.path = path;
    j.datagram = j.has_id ? "api " + path : path;
    books_->job_sent(j);
    app_->send_udp(modem, j.datagram);
}

void run::send_invalid_job(int modem)
{
    job_record j;
    j.modem = modem;
    j.valid = false;
    j.id = next_id_++;
    j.sent_at = app_->elapsed_s();
    std::string id = std::to_string(j.id);
    std::string d;
    switch (pick(4)) {
    case 0:
        j.numbers.push_back("+call-me");
        d = simapp::message_command(j.id, j.numbers[0], 0, "#J" + id + "# bad number");
        break;
    case 1:
        d = "api /tmp/sms-" + id + "-missing-2";
        break;
    case 2:
        d = "api /tmp/../tmp/sms-" + id + "-dots-2";
        break;
    default:
        j.numbers.push_back(number());
        d = simapp::message_command(j.id, j.numbers[0], 0, std::string(6000, 'x'));
        break;
    }
    j.datagram = d;
    books_->job_sent(j);
    app_->send_udp(modem, d);
}

void run::receive()
{
    int modem = static_cast<int>(pick(static_cast<unsigned>(out_.modems)));
    modem_state &m = modems_[static_cast<size_t>(modem)];
    if (m.sim_out || m.unplugged) {
        return;
    }
    received_record r;
    r.tag = "#R" + std::to_string(++next_received_) + "#";
    r.modem = modem;
    char from[32];
    snprintf(from, sizeof from, "+4930%06u", next_received_);
    r.from = from;
    bool decoys = chance(0.5);
    std::string text = text_of(static_cast<size_t>(between(10, 120)), r.tag, decoys);
    if (decoys && chance(0.3)) {
        text += "\r\n+WIND: 0\r\n";
        books_->decoy_injected(modem, "wind0", app_->elapsed_s());
    }
    r.text = simapp::printable(text);
    std::string escaped = r.text; // the control line takes the same escapes
    // Delivered as the modem's AT+CNMI routes it: a modem whose settings a reset undid
    // stores a message instead of pushing it with a header the daemon did not ask for.
    unsigned kind = pick(10);
    r.kind = kind < 6 ? "deliver" : kind < 9 ? "store" : "store-in";
    r.at = app_->elapsed_s();
    r.calm = calm(modem);
    books_->received_injected(r);
    std::string line =
        r.kind == "store-in" ? std::string("store-in ") + (chance(0.5) ? "SM" : "ME") : r.kind;
    control(modem, line + " " + r.from + " " + escaped);
}

void run::fault()
{
    int modem = static_cast<int>(pick(static_cast<unsigned>(out_.modems)));
    modem_state &m = modems_[static_cast<size_t>(modem)];
    double now = app_->elapsed_s();
    int k = between(1, 3);
    switch (pick(14)) {
    case 0:
        control(modem, "fail " + std::to_string(k) + " AT+CMGS +CMS ERROR: 500");
        break;
    case 1:
        control(modem, "busy " + std::to_string(k));
        break;
    case 2:
        control(modem, "submit-fail " + std::to_string(k) + " +CMS ERROR: 331");
        break;
    case 3:
        control(modem, "congest " + std::to_string(k));
        break;
    case 4:
        control(modem, "silence-next " + std::to_string(k) + (chance(0.5) ? " AT+CMGS" : " *"));
        break;
    case 5:
        control(modem, "silence " + std::to_string(between(500, 8000)));
        break;
    case 6:
        control(modem, "garbage " + std::to_string(k) + " * \\x01\\xfe#$%");
        break;
    case 7:
        control(modem, chance(0.5) ? "raw \\xff\\x00junk\\r\\n" : "wind 4");
        break;
    case 8:
        control(modem, "delay " + std::to_string(between(100, 3000)) + " AT+CMGS");
        break;
    case 9:
        if (!m.sim_out) {
            m.sim_out = true;
            books_->cut_happened(modem, cut::reset, now);
            control(modem, "sim out");
            later(between(1, 6), [this, modem] {
                books_->cut_happened(modem, cut::reset, app_->elapsed_s());
                control(modem, "sim in");
                modems_[static_cast<size_t>(modem)].sim_out = false;
            });
        }
        break;
    case 10:
        if (!m.unplugged) {
            m.unplugged = true;
            books_->cut_happened(modem, cut::unplug, now);
            control(modem, "unplug");
            later(between(1, 6), [this, modem] {
                books_->cut_happened(modem, cut::unplug, app_->elapsed_s());
                control(modem, "replug");
                modem_state &again = modems_[static_cast<size_t>(modem)];
                again.unplugged = false;
                if (again.start_at_replug) {
                    again.start_at_replug = false;
                    start(modem);
                }
            });
        }
        break;
    case 11:
        // A brown-out: the modem reboots on its own, into its power-on settings.
        books_->cut_happened(modem, cut::reset, now);
        control(modem, "power-cycle");
        break;
    case 12:
        // A slow network: the result comes after the daemon stopped waiting for it.
        control(modem, "submit-delay " + std::to_string(between(31000, 45000)));
        later(between(1, 6), [this, modem] {
            control(modem, "submit-delay 3000"); // the modem's own time
        });
        break;
    default:
        control(modem, "busy " + std::to_string(k) + " AT+CMGD");
        break;
    }
    m.faults = true;
}

void run::stop(int modem, int signo)
{
    modem_state &m = modems_[static_cast<size_t>(modem)];
    if (m.stopped || !app_->daemon_running(modem)) {
        return;
    }
    app_->note(std::string("boardsim: ") + (signo == SIGKILL ? "kill" : "stop") + " modem " +
               std::to_string(modem));
    books_->expect_end(modem, app_->daemon_pid(modem), signo, app_->elapsed_s());
    m.stopped = true;
    if (signo == SIGTERM) {
        (void)app_->stop_daemon(modem, stop_timeout_s);
        return;
    }
    (void)app_->signal_daemon(modem, SIGKILL);
    for (int i = 0; i < 200 && app_->daemon_running(modem); ++i) {
        usleep(25 * 1000);
    }
}

void run::start(int modem)
{
    modem_state &m = modems_[static_cast<size_t>(modem)];
    if (!m.stopped) {
        return;
    }
    if (m.unplugged) {
        m.start_at_replug = true;
        return;
    }
    app_->note("boardsim: start modem " + std::to_string(modem));
    m.stopped = !app_->start_daemon(modem);
}

void run::supervise()
{
    for (int m = 0; m < out_.modems; ++m) {
        modem_state &s = modems_[static_cast<size_t>(m)];
        if (!s.stopped && !app_->daemon_running(m)) {
            s.stopped = true;
            start(m);
        }
    }
}

void run::restart()
{
    int signo = chance(0.5) ? SIGKILL : SIGTERM;
    std::vector<int> which;
    if (chance(0.15)) {
        for (int m = 0; m < out_.modems; ++m) {
            which.push_back(m);
        }
    } else {
        which.push_back(static_cast<int>(pick(static_cast<unsigned>(out_.modems))));
    }
    for (int m : which) {
        stop(m, signo);
    }
    int wait = between(0, 3);
    for (int m : which) {
        if (wait == 0) {
            start(m);
        } else {
            later(wait, [this, m] { start(m); });
        }
    }
}

void run::peer_fault()
{
    double now = app_->elapsed_s();
    switch (pick(5)) {
    case 0:
    case 1:
        if (!server_paused_ && !server_gone_) {
            server_paused_ = true;
            books_->server_lost(now);
            app_->note("boardsim: the SMS server stops reading");
            app_->server_pause(true);
            later(between(1, 4), [this] {
                app_->note("boardsim: the SMS server reads again");
                app_->server_pause(false);
                books_->server_back(app_->elapsed_s());
                server_paused_ = false;
            });
        }
        break;
    case 2:
    case 3:
        if (!server_gone_ && !server_paused_) {
            server_gone_ = true;
            books_->server_lost(now);
            app_->note("boardsim: the SMS server goes away");
            app_->server_vanish();
            later(between(1, 4), [this] {
                app_->note("boardsim: the SMS server comes back");
                (void)app_->server_return();
                books_->server_back(app_->elapsed_s());
                server_gone_ = false;
            });
        }
        break;
    default:
        if (!fifo_closed_ && chance(0.3)) {
            fifo_closed_ = true;
            books_->fifo_closed(now);
            app_->note("boardsim: the load distributor closes the FIFO");
            app_->fifo_close();
            later(between(1, 3), [this] {
                app_->note("boardsim: the load distributor opens the FIFO");
                (void)app_->fifo_open();
                books_->fifo_opened(app_->elapsed_s());
                fifo_closed_ = false;
            });
        }
        break;
    }
}

void run::step()
{
    std::vector<repair> due;
    for (auto it = repairs_.begin(); it != repairs_.end();) {
        if (it->due_step <= step_) {
            due.push_back(std::move(*it));
            it = repairs_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &r : due) {
        r.act();
    }
    // Each step draws from its own stream: a step cut short by a daemon that is not ready
    // leaves the later steps of the seed as they were.
    rng_.seed(set_.seed * 1000003ULL + static_cast<unsigned long>(step_));
    unsigned what = pick(100);
    if (what < 40) {
        send_job();
    } else if (what < 65) {
        receive();
    } else if (what < 82) {
        fault();
    } else if (what < 92) {
        restart();
    } else {
        peer_fault();
    }
    usleep(static_cast<useconds_t>(between(20, 400)) * 1000);
}

void run::check(const std::vector<std::string> &found)
{
    for (const auto &v : found) {
        out_.violations.push_back(v);
        app_->note("boardsim: VIOLATION " + v);
    }
}

void run::settle()
{
    app_->note("boardsim: faults stop");
    for (auto &r : repairs_) {
        r.act();
    }
    repairs_.clear();
    for (int m = 0; m < out_.modems; ++m) {
        control(m, "clear-faults");
        modems_[static_cast<size_t>(m)].faults = false;
        start(m);
    }
    // Until nothing is owed and the storages are empty: a message stored while no daemon
    // listened waits for a sweep.
    double deadline = app_->elapsed_s() + settle_simulated_s / set_.time_scale;
    std::string owed;
    std::vector<std::string> stored;
    while (app_->elapsed_s() < deadline) {
        check(books_->take(*app_));
        owed = books_->owed();
        if (owed.empty()) {
            owed = listed_jobs(); // jobs without an identifier are owed nothing else
        }
        stored = owed.empty() ? stored_messages() : stored;
        if (owed.empty() && stored.empty()) {
            break;
        }
        usleep(1000 * 1000);
    }
    std::string after = " " + std::to_string(static_cast<int>(settle_simulated_s)) +
                        " simulated seconds after the faults stopped";
    if (!owed.empty()) {
        check({"still owed " + owed + after});
    }
    for (const auto &l : stored) {
        check({"a message stays in storage" + after + ": " + l});
    }
    usleep(static_cast<useconds_t>(30e6 / set_.time_scale)); // time for a late repeat
    check(books_->take(*app_));
}

// "" when every daemon's job list is empty, else the first list with a line.
std::string run::listed_jobs()
{
    for (int m = 0; m < out_.modems; ++m) {
        std::string list =
            m == 0 ? "/var/run/unfinished_jobs" : "/var/run/unfinished_jobs." + std::to_string(m);
        std::string content = app_->read_file(list);
        if (content != "<missing>" && !content.empty()) {
            return "the job list of modem " + std::to_string(m);
        }
    }
    return "";
}

// The injected messages still in the simulated modems' storages.
std::vector<std::string> run::stored_messages()
{
    std::vector<std::string> out;
    for (int m = 0; m < out_.modems; ++m) {
        size_t from = app_->event_count();
        (void)app_->modem_control(m, "show stored");
        std::string sim = "sim:" + std::to_string(m) + " ";
        if (app_->wait_for(from, sim + "ok", 10) < 0) {
            continue;
        }
        for (const auto &e : app_->events_since(from)) {
            std::string l = e.line();
            if (l.rfind(sim, 0) == 0 && l.find("#R") != std::string::npos) {
                out.push_back(l);
            }
        }
    }
    return out;
}

void run::write_log()
{
    if (set_.log_path.empty()) {
        return;
    }
    std::ofstream f(set_.log_path);
    for (const auto &e : app_->events_since(0)) {
        char stamp[32];
        snprintf(stamp, sizeof stamp, "[%8.3f] ", e.at_s);
        f << stamp << e.line() << "\n";
    }
}

outcome run::go()
{
    out_.modems = std::vector<int>{1, 4, 8}[pick(3)];
    out_.pdu = chance(0.5);
    out_.steps = set_.steps > 0 ? set_.steps : between(25, 60);
    bool hold_pushes = chance(0.5);
    simapp::options o;
    o.modems = out_.modems;
    o.time_scale = set_.time_scale;
    o.pdu_mode = out_.pdu;
    o.echo = set_.echo;
    o.bolm_binary = set_.bolm_binary;
    o.modemsim_binary = set_.modemsim_binary;
    simapp::appliance app(o);
    ledger books(out_.modems);
    app_ = &app;
    books_ = &books;
    modems_.assign(static_cast<size_t>(out_.modems), modem_state{});
    if (!app.start()) {
        out_.violations.push_back("the appliance did not start: " + app.error());
        return out_;
    }
    double started = app.elapsed_s();
    for (int m = 0; m < out_.modems; ++m) {
        if (hold_pushes) {
            control(m, "push-after-ack on");
        }
        if (app.wait_for(0, "fifo free:" + std::to_string(m), 60) < 0) {
            check({"modem " + std::to_string(m) + " never became free"});
        }
    }
    for (step_ = 0; step_ < out_.steps && out_.violations.empty(); ++step_) {
        step();
        check(books.take(app));
        supervise();
        check(books.sample_resources(app));
    }
    if (out_.violations.empty()) {
        settle();
        check(books.final_checks(app));
    }
    for (int m = 0; m < out_.modems; ++m) {
        if (app.daemon_running(m)) {
            books.expect_end(m, app.daemon_pid(m), SIGTERM, app.elapsed_s());
            (void)app.stop_daemon(m, stop_timeout_s);
        }
    }
    usleep(300 * 1000);
    check(books.take(app));
    out_.simulated_s = (app.elapsed_s() - started) * set_.time_scale;
    out_.jobs = books.jobs().size();
    out_.received = next_received_;
    out_.submissions = books.submissions();
    out_.deliveries = books.deliveries();
    out_.excused = books.excused();
    out_.max_fds = books.max_fds();
    out_.max_hwm_kb = books.max_hwm_kb();
    out_.passed = out_.violations.empty();
    if (!out_.passed) {
        write_log();
    }
    return out_;
}

} // namespace

outcome run_seed(const settings &s)
{
    run r(s);
    return r.go();
}

} // namespace boardsim
