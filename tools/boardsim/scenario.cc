// One seed: the board, the traffic, the faults and the restarts drawn from it, and the checks.
#include "tools/boardsim/scenario.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
    "+CMTI: \"SM\",77",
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
        bool redeliver = false; // the network delivers an unacknowledged push again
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
    void send_job_to(int modem, bool whole);
    void send_invalid_job(int modem);
    void datagram_burst(int modem);
    void receive();
    void receive_on(int modem, const std::string &kind, double extra_sim_s = 0);
    void burst();
    // A long message as concatenated parts, in any order, one of them sometimes lost.
    void long_message(int modem);
    // A fault with its timing: the daemon killed while its modem waits for a text, a push
    // while the prompt it waits for never comes.
    void restart_in_text_entry();
    void push_during_prompt_wait();
    void stall_fifo();
    // The board before its daemons start: init strings, configuration, the SIM's contents.
    void draw_world();
    std::vector<std::string> missing_outgoing();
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
    bool combine_receive_ = false; // pdu-combinereceive=enable
    unsigned next_group_ = 0;
    int stall_fd_ = -1; // a load distributor that holds the FIFO open and reads nothing
    std::vector<std::string> outgoing_tags_; // stored outgoing entries on the SIMs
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
    // The loop overshoots by part of a word or decoy. Cutting back gives exactly length
    // characters, so a text may end inside a word or a decoy line.
    t.resize(length);
    return t;
}

void run::later(int steps, std::function<void()> act)
{
    // Counted from the current step: later(3, ...) during step 5 runs at the start of step 8. The
    // act must not call later() itself, because settle() walks repairs_ while running the acts and
    // a push_back could invalidate that walk.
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
    if (chance(0.03)) {
        datagram_burst(modem);
        return;
    }
    send_job_to(modem, false);
}

// An SMS server that sends hundreds of message commands at once: each is queued or refused
// with an outcome, none vanishes.
void run::datagram_burst(int modem)
{
    int n = between(250, 400);
    app_->note("boardsim: a burst of " + std::to_string(n) + " message commands to modem " +
               std::to_string(modem));
    for (int i = 0; i < n; ++i) {
        job_record j;
        j.modem = modem;
        j.id = next_id_++;
        j.numbers.push_back(number());
        j.text = "#J" + std::to_string(j.id) + "# burst";
        j.sent_at = app_->elapsed_s();
        j.datagram = simapp::message_command(j.id, j.numbers[0], 0, j.text);
        books_->job_sent(j);
        app_->send_udp(modem, j.datagram);
    }
}

// whole: a job file of several recipients, as the board's last test.
void run::send_job_to(int modem, bool whole)
{
    job_record j;
    j.modem = modem;
    j.is_file = whole || chance(0.5);
    j.has_id = !j.is_file || chance(0.85);
    j.id = j.has_id ? next_id_++ : next_bare_++;
    int recipients = whole ? between(2, 3) : j.is_file && chance(0.4) ? between(2, 4) : 1;
    for (int i = 0; i < recipients; ++i) {
        j.numbers.push_back(number());
    }
    int enc = chance(0.6) ? 0 : (chance(0.3) ? 1 : 2);
    j.enc = enc;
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
    j.text = text;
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
    if (!whole && j.has_id && chance(0.1)) {
        // The path named again, to this modem or another: one daemon takes it.
        int other =
            chance(0.5) ? modem : static_cast<int>(pick(static_cast<unsigned>(out_.modems)));
        app_->note("boardsim: the path of job " + std::to_string(j.id) + " named to modem " +
                   std::to_string(other) + " too");
        books_->job_named_again(j.id, other);
        app_->send_udp(other, j.datagram);
    }
}

// Sends one of four commands that the ledger gets with valid = false: a recipient that is no
// number, a path for which no file was written, a path with dots in it, or a text of 6000
// characters. The two path cases leave numbers empty. Identifiers come from the counter that valid
// jobs use, so the two kinds cannot share one.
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
    if (chance(0.06)) {
        burst();
        return;
    }
    if (out_.pdu && chance(0.1)) {
        long_message(modem);
        return;
    }
    // Delivered as the modem's AT+CNMI routes it: a modem whose settings a reset undid
    // stores a message instead of pushing it with a header the daemon did not ask for.
    unsigned kind = pick(10);
    receive_on(modem, kind < 6 ? "deliver" : kind < 9 ? "store" : "store-in");
}

// A SIM filled while routing was off, or a modem that stores and announces: twenty and more
// announcements at once.
void run::burst()
{
    int modem = ready_modem();
    if (modem < 0) {
        return;
    }
    int n = between(20, 22);
    app_->note("boardsim: a burst of " + std::to_string(n) + " announcements on modem " +
               std::to_string(modem));
    control(modem, "hold-announcements on");
    for (int i = 0; i < n; ++i) {
        receive_on(modem, "store", i * 6.0); // each read and delete takes a few seconds
    }
    control(modem, "hold-announcements off");
}

void run::long_message(int modem)
{
    modem_state &m = modems_[static_cast<size_t>(modem)];
    int n = between(2, 4);
    bool wide = chance(0.4); // a 16-bit reference
    unsigned ref = pick(wide ? 65536 : 256);
    int lost = chance(0.25) ? static_cast<int>(pick(static_cast<unsigned>(n))) : -1;
    unsigned group = ++next_group_;
    char from[32];
    snprintf(from, sizeof from, "+4931%06u", group);
    std::vector<received_record> parts;
    for (int i = 0; i < n; ++i) {
        received_record r;
        r.tag = "#R" + std::to_string(++next_received_) + "#";
        r.modem = modem;
        r.from = from;
        r.text = text_of(static_cast<size_t>(between(40, 140)), r.tag, false);
        r.kind = "deliver";
        r.group = static_cast<int>(group);
        r.part = i;
        // Kept until the others come, or handed on alone after the daemon's wait (600 s).
        r.extra_sim_s = combine_receive_ ? 700 : 0;
        parts.push_back(r);
    }
    std::vector<int> order;
    for (int i = 0; i < n; ++i) {
        order.push_back(i);
    }
    std::shuffle(order.begin(), order.end(), rng_);
    app_->note("boardsim: modem " + std::to_string(modem) + " a long message of " +
               std::to_string(n) + " parts" + (lost >= 0 ? ", one lost" : ""));
    for (int i : order) {
        if (i == lost) {
            continue;
        }
        char udh[32];
        if (wide) {
            snprintf(udh, sizeof udh, "0804%04X%02X%02X", ref, n, i + 1);
        } else {
            snprintf(udh, sizeof udh, "0003%02X%02X%02X", ref, n, i + 1);
        }
        received_record &r = parts[static_cast<size_t>(i)];
        r.at = app_->elapsed_s();
        r.calm = books_->ready(modem) && !m.sim_out && !m.unplugged && !m.stopped;
        r.retried = m.redeliver;
        books_->received_injected(r);
        control(modem, std::string("deliver udh=") + udh + " " + r.from + " " + r.text);
    }
}

void run::receive_on(int modem, const std::string &kind, double extra_sim_s)
{
    modem_state &m = modems_[static_cast<size_t>(modem)];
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
    r.kind = kind;
    r.at = app_->elapsed_s();
    // The daemon is there to take it (faults on the modem are the ledger's to weigh).
    r.calm = books_->ready(modem) && !m.sim_out && !m.unplugged && !m.stopped;
    r.retried = m.redeliver;
    r.extra_sim_s = extra_sim_s;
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
    // A fault that may swallow or refuse an acknowledgement or a delete: until it is used up
    // by the next commands, or the faults stop.
    double used_up = 300 / set_.time_scale;
    unsigned what = pick(17);
    if (what < 14 && what != 9 && what != 10 && what != 11) {
        books_->fault_armed(modem, cut::fault, now, -1);
    }
    switch (what) {
    case 0:
        control(modem, "fail " + std::to_string(k) + " AT+CMGS +CMS ERROR: 500");
        break;
    case 1:
        books_->fault_armed(modem, cut::mute, now, used_up);
        control(modem, "busy " + std::to_string(k));
        break;
    case 2:
        control(modem, "submit-fail " + std::to_string(k) + " +CMS ERROR: 331");
        break;
    case 3:
        control(modem, "congest " + std::to_string(k));
        break;
    case 4:
        if (chance(0.5)) {
            control(modem, "silence-next " + std::to_string(k) + " AT+CMGS");
        } else {
            books_->fault_armed(modem, cut::mute, now, used_up);
            control(modem, "silence-next " + std::to_string(k) + " *");
        }
        break;
    case 5: {
        int ms = between(500, 8000);
        // Its acknowledgements are lost in it: the 15 s the modem waits count too.
        books_->fault_armed(modem, cut::mute, now, (ms + 15000) / 1000.0 / set_.time_scale);
        control(modem, "silence " + std::to_string(ms));
        break;
    }
    case 6:
        books_->fault_armed(modem, cut::mute, now, used_up);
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
                books_->sim_inserted(modem, app_->elapsed_s());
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
        // A brown-out: the modem reboots on its own, into its power-on settings; brown-outs
        // come in runs.
        books_->cut_happened(modem, cut::reset, now);
        control(modem, "power-cycle");
        if (chance(0.5)) {
            later(between(1, 3), [this, modem] {
                books_->cut_happened(modem, cut::reset, app_->elapsed_s());
                control(modem, "power-cycle");
            });
        }
        break;
    case 12:
        // A slow network: the result comes after the daemon stopped waiting for it. While
        // the modem works on a submission no acknowledgement can be given: a push then waits
        // past the modem's patience.
        books_->fault_armed(modem, cut::mute, now, used_up);
        control(modem, "submit-delay " + std::to_string(between(31000, 45000)));
        later(between(1, 6), [this, modem] {
            control(modem, "submit-delay 3000"); // the modem's own time
        });
        break;
    case 13:
        books_->fault_armed(modem, cut::mute, now, used_up); // a delete refused
        control(modem, "busy " + std::to_string(k) + " AT+CMGD");
        break;
    case 14:
        restart_in_text_entry();
        break;
    case 15:
        push_during_prompt_wait();
        break;
    default:
        // A reboot the daemon hears of, with a push in the same read.
        control(modem, "wind 4");
        receive_on(modem, "deliver");
        break;
    }
    m.faults = true;
}

void run::restart_in_text_entry()
{
    int modem = ready_modem();
    if (modem < 0) {
        return;
    }
    // The prompt comes late, the modem waits for the text meanwhile; the daemon ends then.
    books_->fault_armed(modem, cut::fault, app_->elapsed_s(), -1);
    control(modem, "delay 20000 AT+CMGS");
    size_t from = app_->event_count();
    send_job_to(modem, false);
    std::string at = "at:" + std::to_string(modem) + " <- AT+CMGS=";
    if (app_->wait_for(from, at, 2) >= 0) {
        usleep(static_cast<useconds_t>(5e6 / set_.time_scale));
        app_->note("boardsim: modem " + std::to_string(modem) + " waits for a text");
        stop(modem, chance(0.5) ? SIGKILL : SIGTERM);
    }
    control(modem, "delay 100 AT+CMGS");
    if (chance(0.5)) {
        start(modem);
    } else {
        later(1, [this, modem] { start(modem); });
    }
}

void run::push_during_prompt_wait()
{
    int modem = ready_modem();
    if (modem < 0) {
        return;
    }
    books_->fault_armed(modem, cut::fault, app_->elapsed_s(), -1);
    control(modem, "silence-next 1 AT+CMGS");
    size_t from = app_->event_count();
    send_job_to(modem, false);
    std::string at = "at:" + std::to_string(modem) + " <- AT+CMGS=";
    if (app_->wait_for(from, at, 2) >= 0) {
        usleep(static_cast<useconds_t>(0.5e6 / set_.time_scale));
        receive_on(modem, "deliver");
    }
}

// The load distributor holds the FIFO open and stops reading; its pipe is full.
void run::stall_fifo()
{
    std::string path = app_->at("/var/run/LD_FIFO");
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    stall_fd_ = fd;
    fifo_closed_ = true;
    books_->fifo_closed(app_->elapsed_s());
    app_->note("boardsim: the load distributor stops reading the FIFO");
    app_->fifo_close();
    (void)fcntl(fd, F_SETPIPE_SZ, 4096);
    const char filler[] = "busy:9\n"; // lines of no modem of the board
    while (write(fd, filler, sizeof filler - 1) > 0) {
    }
    later(between(1, 3), [this] {
        app_->note("boardsim: the load distributor reads the FIFO again");
        (void)app_->fifo_open();
        close(stall_fd_);
        stall_fd_ = -1;
        books_->fifo_opened(app_->elapsed_s());
        fifo_closed_ = false;
    });
}

void run::stop(int modem, int signo)
{
    modem_state &m = modems_[static_cast<size_t>(modem)];
    if (m.stopped || !app_->daemon_running(modem)) {
        return;
    }
    app_->note(std::string("boardsim: ") + (signo == SIGKILL ? "kill" : "stop") + " modem " +
               std::to_string(modem));
    // The pid has to be read and the end announced while the daemon still runs, so the ledger
    // knows of the end before it happens. stopped is set before the signal too, so supervise()
    // leaves the modem alone.
    books_->expect_end(modem, app_->daemon_pid(modem), signo, app_->elapsed_s());
    m.stopped = true;
    if (signo == SIGTERM) {
        (void)app_->stop_daemon(modem, stop_timeout_s);
        return;
    }
    (void)app_->signal_daemon(modem, SIGKILL);
    // SIGKILL does not go through stop_daemon, so the wait is done here: up to 200 rounds of 25
    // ms, about 5 seconds.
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
            // start() ignores a modem that is not marked stopped, so the mark comes first.
            // expect_end is not called, as this end was not ordered. If the modem is unplugged,
            // the start waits for the replug.
            s.stopped = true;
            start(m);
        }
    }
}

void run::restart()
{
    int signo = chance(0.5) ? SIGKILL : SIGTERM;
    std::vector<int> which;
    // In 15 % of restarts the whole board gets the same signal. The stops are all done before the
    // first start, so the daemons are down together instead of being cycled one by one.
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
    switch (pick(6)) {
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
    case 4:
    case 5:
        if (!fifo_closed_ && chance(0.6)) {
            stall_fifo();
            break;
        }
        [[fallthrough]];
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
    // Due repairs leave repairs_ before they run, so calm() in the rest of this step does not
    // count them as still to come.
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
    // Shares of 100: 40 jobs, 25 received messages, 17 modem faults, 10 restarts and 8 faults of
    // the server or the FIFO.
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
    books_->faults_cleared(app_->elapsed_s());
    for (int m = 0; m < out_.modems; ++m) {
        control(m, "clear-faults");
        control(m, "delay 100 AT+CMGS");
        modems_[static_cast<size_t>(m)].faults = false;
        start(m);
    }
    // The settled board's own test: each modem sends a job of several recipients, which
    // nothing excuses from being sent whole and reported sent.
    double ready_by = app_->elapsed_s() + 600 / set_.time_scale;
    for (int m = 0; m < out_.modems; ++m) {
        while (!books_->ready(m) && app_->elapsed_s() < ready_by) {
            check(books_->take(*app_));
            usleep(20 * 1000);
        }
        if (books_->ready(m)) {
            send_job_to(m, true);
        } else {
            check({"modem " + std::to_string(m) +
                   " not free 600 simulated s after the faults stopped"});
        }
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
    for (const auto &tag : missing_outgoing()) {
        check({"the stored outgoing entry " + tag + " was deleted from the SIM"});
    }
    usleep(static_cast<useconds_t>(30e6 / set_.time_scale)); // time for a late repeat
    check(books_->take(*app_));
}

// "" when every daemon's job list is empty, else the first list with a line.
std::string run::listed_jobs()
{
    for (int m = 0; m < out_.modems; ++m) {
        // Modem 0 has the name without a suffix, modem 3 for example has unfinished_jobs.3. A list
        // that does not exist counts as empty, and the result names the modem, not the line found.
        std::string list =
            m == 0 ? "/var/run/unfinished_jobs" : "/var/run/unfinished_jobs." + std::to_string(m);
        std::string content = app_->read_file(list);
        if (content != "<missing>" && !content.empty()) {
            return "the job list of modem " + std::to_string(m);
        }
    }
    return "";
}

// Stored outgoing entries ("STO SENT", "STO UNSENT") no longer on their SIM.
std::vector<std::string> run::missing_outgoing()
{
    std::vector<std::string> missing;
    if (outgoing_tags_.empty()) {
        return missing;
    }
    std::string all;
    for (int m = 0; m < out_.modems; ++m) {
        size_t from = app_->event_count();
        (void)app_->modem_control(m, "show stored SM");
        std::string sim = "sim:" + std::to_string(m) + " ";
        if (app_->wait_for(from, sim + "ok", 10) < 0) {
            return missing; // no answer: nothing to tell
        }
        for (const auto &e : app_->events_since(from)) {
            all += e.line() + "\n";
        }
    }
    for (const auto &tag : outgoing_tags_) {
        if (all.find(tag) == std::string::npos) {
            missing.push_back(tag);
        }
    }
    return missing;
}

void run::draw_world()
{
    // Texts reach the server whole or in parts, as the daemon's option says (an older daemon
    // ignores the key).
    if (chance(0.5)) {
        std::string conf = app_->read_file("/var/config/api.conf");
        std::ofstream(app_->at("/var/config/api.conf")) << conf << "pdu-combinereceive=enable\n";
        combine_receive_ = true;
        app_->note("boardsim: pdu-combinereceive=enable");
    }
    int outgoing = 0;
    for (int m = 0; m < out_.modems; ++m) {
        modem_state &ms = modems_[static_cast<size_t>(m)];
        std::string charset = chance(0.3) ? "HEX" : "PCCP437";
        // UCS2 from a stream of its own, so that every other draw of a seed stays as it was.
        std::mt19937_64 charset_rng(set_.seed * 7919ULL + static_cast<unsigned long>(m));
        if (charset == "PCCP437" && charset_rng() % 1000 < 300) {
            charset = "UCS2";
        }
        // A second init string makes the re-initialisation longer than the modem's patience
        // with an unacknowledged push.
        std::ofstream(app_->at("/var/config/mdm" + std::to_string(m) + "_initstrings"))
            << "initstring1=AT+CSCS=\"" << charset << "\"\n"
            << (chance(0.5) ? "initstring2=AT+CMEE=1\n" : "");
        app_->note("boardsim: modem " + std::to_string(m) + " init string AT+CSCS=\"" + charset +
                   "\"");
        if (chance(0.7)) {
            ms.redeliver = true;
            control(m, "redeliver " + std::to_string(between(30, 300) * 1000));
        }
        if (chance(0.25)) {
            control(m, "wind-answer off");
        }
        control(m, "capacity SM 40"); // room for a burst besides what waits
        // A SIM taken from a phone: drafts and sent messages stay; messages read before
        // but never handed on are handed on.
        if (!out_.pdu && chance(0.4)) {
            for (int i = between(1, 3); i > 0; --i) {
                std::string tag = "#S" + std::to_string(++outgoing) + "#";
                outgoing_tags_.push_back(tag);
                control(m, std::string("store-in SM status=") +
                               (chance(0.5) ? "STO_UNSENT" : "STO_SENT") + " +4960" +
                               std::to_string(100000 + outgoing) + " " + tag + " draft " +
                               words[pick(std::size(words))]);
            }
        }
        if (chance(0.3)) {
            received_record r;
            r.tag = "#R" + std::to_string(++next_received_) + "#";
            r.modem = m;
            char from[32];
            snprintf(from, sizeof from, "+4930%06u", next_received_);
            r.from = from;
            r.text = simapp::printable(text_of(40, r.tag, false));
            r.kind = "store-in";
            r.at = app_->elapsed_s();
            books_->received_injected(r);
            control(m, "store-in SM status=REC_READ " + r.from + " " + r.text);
        }
    }
}

// The injected messages still in the simulated modems' storages.
std::vector<std::string> run::stored_messages()
{
    std::vector<std::string> out;
    for (int m = 0; m < out_.modems; ++m) {
        // Marked before the command goes out, so the wait and the search see this answer and not
        // one from an earlier round.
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
    o.start_daemons = false;
    simapp::appliance app(o);
    ledger books(out_.modems, set_.time_scale);
    app_ = &app;
    books_ = &books;
    modems_.assign(static_cast<size_t>(out_.modems), modem_state{});
    if (!app.start()) {
        out_.violations.push_back("the appliance did not start: " + app.error());
        return out_;
    }
    double started = app.elapsed_s();
    draw_world();
    usleep(100 * 1000); // the modems take their settings before the daemons open them
    for (int m = 0; m < out_.modems; ++m) {
        if (!app.start_daemon(m)) {
            check({"the daemon of modem " + std::to_string(m) + " did not start"});
        }
    }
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
