// The books of one simulated board: what the driver handed the daemons, what the appliance saw
// come back, and the delivery promises checked against both.
#pragma once
#include <sys/types.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/appliance/appliance.h"

namespace boardsim
{

// One job the driver handed a daemon.
struct job_record {
    unsigned id = 0;
    int modem = 0;
    bool valid = true;    // false: the daemon must refuse it with a failure outcome
    bool is_file = false; // a job file, which survives a restart in the job list
    bool has_id = true;   // false: sent as a bare path (its outcome names identifier 0)
    std::vector<std::string> numbers;
    std::string path;        // the job file, when there is one
    std::string datagram;    // what was sent to the command port
    std::vector<int> also;   // other modems (or the same again) the path was named to
    int enc = 0;             // 0 7-bit, 1 8-bit, 2 UCS-2 (the text is then hex)
    std::string text;        // as the job asked for it
    double accepted_at = -1; // when the daemon read the datagram
    double sent_at = 0;
    double reported_at = -1; // the first outcome line
    double last_span_at = -1;
    int fifo_lines = 0;
    int fifo_ok = -1;
    int datagrams = 0;
    int status = -1;
};

// One message the network delivered to a modem.
struct received_record {
    std::string tag;
    int modem = 0;
    std::string kind; // push, store, store-in, deliver
    std::string from;
    std::string text; // as the appliance prints it (control bytes escaped)
    double at = 0;
    bool calm = false;      // nothing on its way could excuse losing it
    bool retried = false;   // the network delivers it again while unacknowledged
    double extra_sim_s = 0; // on top of the delivery bound: its place in a burst
    int group = -1;         // the parts of one long message share it
    int part = 0;           // its place among them
    std::vector<double> deliveries;
};

// What happened to a modem that excuses a repeated submission or delivery (a failed delete
// leaves a message handed on in storage, to be read again). reset is one from outside (a
// brown-out, the SIM pulled); own_reset the daemon's own AT+CFUN, which excuses nothing it
// loses. mute: a fault that may swallow or refuse an acknowledgement or a delete (silence,
// busy, garbage); fault: any modem fault armed, which may make a submission fail.
// routing_off: from a start or reset to the daemon's AT+CNMI that routes messages again, a
// message in it is stored unannounced and waits for a sweep.
enum class cut { kill, term, unplug, reset, delete_failed, own_reset, mute, fault, routing_off };

class ledger
{
  public:
    // scale: simulated seconds per real second (the bounds are in simulated seconds).
    ledger(int modems, double scale);

    // The driver's side.
    void job_sent(const job_record &j);
    void received_injected(const received_record &r);
    // The daemon of a modem, process pid, is about to be sent signo.
    void expect_end(int modem, pid_t pid, int signo, double at);
    void cut_happened(int modem, cut what, double at);
    // The SIM was put back: its "+WIND: 1" and "+WIND: 4" are no boot.
    void sim_inserted(int modem, double at)
    {
        modems_[static_cast<size_t>(modem)].sim_in_at = at;
    }
    void fifo_closed(double at);
    void fifo_opened(double at);
    void server_lost(double at); // the server vanished or stopped reading
    void server_back(double at);
    void decoy_injected(int modem, const std::string &kind, double at);
    // The path of job id was named again, to modem (the same or another).
    void job_named_again(unsigned id, int modem);
    // A fault on the modem from at for span_s real seconds.
    void fault_armed(int modem, cut what, double at, double span_s);
    // The faults stop: the windows of the armed ones close now.
    void faults_cleared(double at);

    // Takes in every event since the last call; returns the new violations.
    std::vector<std::string> take(const simapp::appliance &app);
    // Pushed messages (+CMT) of a modem not acknowledged yet: a modem that holds later pushes
    // until then delivers nothing meanwhile.
    int unacknowledged(int modem) const
    {
        return modems_[static_cast<size_t>(modem)].unacknowledged;
    }
    // The daemon of a modem runs and announced its modem free in this life.
    bool ready(int modem) const;
    int life(int modem) const
    {
        return modems_[static_cast<size_t>(modem)].life;
    }

    // Jobs still owed an outcome and stored messages still owed a delivery, for the wait at
    // the end; "" when nothing is owed.
    std::string owed() const;
    // The checks that hold only once the board has settled.
    std::vector<std::string> final_checks(const simapp::appliance &app) const;
    // Descriptors and memory of every running daemon, against the first sample of its life.
    std::vector<std::string> sample_resources(const simapp::appliance &app);

    const std::map<unsigned, job_record> &jobs() const
    {
        return jobs_;
    }
    size_t submissions() const
    {
        return submissions_;
    }
    size_t deliveries() const
    {
        return deliveries_;
    }
    size_t excused() const
    {
        return excused_;
    }
    long max_fds() const
    {
        return max_fds_;
    }
    long max_hwm_kb() const
    {
        return max_hwm_kb_;
    }

  private:
    struct modem_books {
        int life = 0;
        pid_t pid = -1;
        bool running = false;
        double started_at = 0;
        bool free = false;
        bool cmgs_open = false; // AT+CMGS written, its body not yet
        std::string cmgs_arg;
        bool body_open = false; // body written, +CMGS not yet
        bool body_late = false; // and other commands went out since: its result comes late
        std::string body;
        double body_at = 0; // when the text went out: the answer may come after a crash
        int next_ref = 1;   // the reference the modem gives next, as its results showed
        std::vector<std::string> echo_left; // lines of the body a modem with echo on repeats
        bool push_text_open = false;        // a +CMT came since the daemon's last command
        bool delete_open = false;           // AT+CMGD written, its OK not yet
        bool ack_open = false;              // AT+CNMA written, its OK not yet
        int unacknowledged = 0;
        std::vector<std::pair<double, cut>> cuts;
        long base_fds = -1;
        long base_rss_kb = -1;
        double decoy_wind_at = -1;
        int routing_window = -1; // the open routing_off window, an index in windows_
        double boot_at = -1;     // the modem's "+WIND: 1" of a boot
        double reinit_due = -1;  // a boot's "+WIND: 4" the daemon has not answered yet
        double reinit_boot = -1; // and the "+WIND: 1" of that boot
        double init_at = -1;     // the daemon's last ATE0 or AT+CFUN
        double sim_in_at = -1;
        bool exchange_open = false; // a command written, its final result not yet come
        double reinit_bound = 0;    // simulated seconds the re-initialisation may take
    };
    struct submission {
        int modem;
        int life;
        double at;
    };
    double now_ = 0; // the time of the event being taken in

    void on_event(const simapp::event &e, std::vector<std::string> &bad);
    void on_daemon(const simapp::event &e, std::vector<std::string> &bad);
    void on_dialogue(const simapp::event &e, std::vector<std::string> &bad);
    void on_server(const simapp::event &e, std::vector<std::string> &bad);
    void on_fifo(const simapp::event &e, std::vector<std::string> &bad);
    void outcome(unsigned id, bool fifo, int value, std::vector<std::string> &bad);
    bool cut_between(int modem, double from, double to, bool kill_only) const;
    // Whether one of the kinds happened on the modem between from and to.
    bool any_of(int modem, double from, double to, std::initializer_list<cut> kinds) const;
    // Whether a job had to be submitted to every recipient: nothing on its way could make a
    // span of it fail or be lost.
    bool owed_whole(const job_record &j) const;
    // SIGTERMs to a job file's daemons while it was being sent: each may leave one span in
    // doubt, whose recipient is counted failed and not sent again.
    int terms_while_sent(const job_record &j) const;
    // Routing is off from now until the daemon's next AT+CNMI (at most the start bound).
    void routing_lost(int modem, double at);
    // A boot the daemon heard of ("+WIND: 4") and has not re-initialised the modem after.
    void check_reinit(int modem, double now, std::vector<std::string> &bad);
    // A job that no outcome is owed for: its datagram died unread with its daemon, or the
    // daemon lost it with all its memory.
    bool lost_with_daemon(const job_record &j) const;
    // The outcome lines a job is owed and does not have yet: "FIFO", "datagram" or both.
    std::vector<std::string> missing_outcomes(const job_record &j) const;
    // Whether the server was away at some moment between from and to.
    bool server_away(double from, double to) const;
    // Whether a report of job j that its peer did not take (the peer away at the times of
    // absences) may be lost: the daemon of its modem ended while the peer was away, or
    // was killed before it could try again, or the peer has not come back.
    bool held_and_lost(const job_record &j,
                       const std::vector<std::pair<double, double>> &absences) const;

    std::vector<modem_books> modems_;
    double scale_;
    // Open fault windows (modem, kind, index in its cuts) until the faults stop.
    struct window {
        int modem;
        cut what;
        double from;
        double until;
    };
    std::vector<window> windows_;
    std::map<std::string, std::vector<std::string>> spans_; // recipient -> texts in order
    std::set<unsigned> spans_text_mode_;                    // jobs sent in text mode
    std::map<pid_t, int> expected_signal_;
    size_t cursor_ = 0;
    std::map<unsigned, job_record> jobs_;
    std::map<std::string, unsigned> number_job_; // recipient -> job
    std::map<std::string, unsigned> datagram_job_;
    std::map<std::string, received_record> received_;
    std::map<std::string, std::vector<submission>> submitted_; // modem|number|body
    std::vector<std::pair<double, double>> fifo_closures_;     // from, until
    std::vector<std::pair<double, double>> server_losses_;     // from, until
    int id0_outcomes_ = 0; // FIFO lines of jobs without an identifier
    size_t submissions_ = 0;
    size_t deliveries_ = 0;
    size_t excused_ = 0;
    long max_fds_ = 0;
    long max_hwm_kb_ = 0;
};

// The recipient of an SMS-SUBMIT PDU written after AT+CMGS=<length> ("" when unreadable), and
// the PDU without its message reference, which a retry may change.
std::string submit_pdu_number(const std::string &hex);
std::string submit_pdu_key(const std::string &hex);
// The text of an SMS-SUBMIT PDU without its user data header: 7-bit and 8-bit as bytes,
// UCS-2 as upper-case hex; "" when unreadable.
std::string submit_pdu_text(const std::string &hex);

} // namespace boardsim
