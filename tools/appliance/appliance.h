// The simulated appliance: everything the daemon's peer processes provide, in one folder used
// as BOLM_ROOT. It creates the shared-memory segments, the model, pid and configuration files,
// reads the load-distributor FIFO, binds the SMS server's socket and the system-log socket,
// starts one simulated modem and one daemon per modem, and turns everything it sees into
// timestamped event lines that a person reads and a script waits for.
// It stops only the processes it started (by pid) and removes what it created.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simapp
{

// Creates a fresh System V segment; one left behind by an earlier run that reused the folder's
// inode (and that nobody has attached) is removed first. Returns its id, or -1 with why.
int create_fresh_segment(key_t key, size_t size, int mode, std::string &why);

// The SMS server's UDP command port of a modem (port 40410 is skipped), 0 outside 0..7.
int command_port_of_modem(int modem_index);
// The letter of a modem's tty ("a" for 0); '?' outside 0..7.
char tty_letter(int modem_index);
// "/dev/ttyMU1a" ... "/dev/ttyMU1h".
std::string tty_path(int modem_index);
// System-log identity of a modem's daemon: "modem", "bolm1-modem" ... "bolm7-modem".
std::string syslog_identity(int modem_index);
// Modem index of a system-log identity, -1 for any other.
int modem_of_identity(const std::string &ident);
// Model identifier of the model-no file for 1, 4 or 8 modems; empty for other counts.
std::string model_identifier(int modems);

// Async-signal-safe: makes every wait of the appliances in this process (for the port lock,
// for an event, a script's sleep) give up at once. For the handler of Ctrl-C and SIGTERM.
void interrupt_waits();
bool waits_interrupted();

// One system-log datagram "<PRI>Mmm dd hh:mm:ss IDENT: MESSAGE", split up.
struct syslog_record {
    int priority = -1;
    std::string ident;
    std::string message;
};
// Returns false when the datagram does not have that form.
bool parse_syslog_record(const std::string &datagram, syslog_record &out);

// Makes control bytes of modem or datagram text readable (CR "\r", LF "\n", Ctrl-Z "^Z",
// ESC "^[", other bytes below 0x20 or 0x7f and above as "\xNN").
std::string printable(const std::string &bytes);

// The message command of the SMS server: "message ID^|^NUMBER^|^ENC^|^LEN^|^TEXT", LEN being
// the text's length in bytes.
std::string message_command(unsigned id, const std::string &number, int enctype,
                            const std::string &text);

// Bytes of a job file: recipient count, encoding and text length as 32-bit integers in host
// order, the text, then one 51-byte record per number (50 bytes, zero padded, and one more).
// Numbers longer than 50 characters are cut.
std::string job_file_bytes(int enctype, const std::string &text,
                           const std::vector<std::string> &numbers);

// The control line that makes a simulated modem receive a message: kind "push" (+CMT) or
// "store" (stored and announced with +CMTI).
std::string sim_control_line(const std::string &kind, const std::string &from,
                             const std::string &text);

struct options {
    // Folder used as BOLM_ROOT; empty: a fresh folder under /tmp, removed at the end.
    std::string root;
    int modems = 1;              // 1, 4 or 8
    double time_scale = 60;      // BOLM_TIME_SCALE of the daemons and the simulated modems
    std::string bolm_binary;     // empty: "bolm" beside the running program
    std::string modemsim_binary; // empty: "modemsim_pty" beside the running program
    bool start_daemons = true;   // false: only the peers and modems; "start N" later
    bool start_modems = true;    // false: no simulated modems (tests of the peers alone)
    bool check_ports = true;     // refuse to start a daemon whose command port is taken
    bool pdu_mode = false;       // api.conf pdu-status
    bool combine_send = true;    // api.conf pdu-combinesend
    int log_level = 3;           // general_conf log_level
    std::string sim_number;      // sim_number of every init strings file (empty: none)
    bool echo = true;            // print each event line as it arrives
    bool echo_syslog = false;    // ... the system-log lines too
    bool keep_root = false;      // leave the folder in place at the end
};

// One thing that happened, as a line: "<source>[:<modem>] <text>".
struct event {
    double at_s = 0;    // real seconds since the appliance started
    std::string source; // udp, server, fifo, log, at, sim, status, stats, daemon, err, note
    int modem = -1;     // -1 when not tied to one modem
    std::string text;
    std::string line() const;
};

class appliance
{
  public:
    explicit appliance(options opts);
    ~appliance();
    appliance(const appliance &) = delete;
    appliance &operator=(const appliance &) = delete;

    // Creates the folder contents, the segments, the FIFO and the sockets, starts the event
    // collector, the simulated modems and (unless opts.start_daemons is false) the daemons.
    // Returns false with error() set when something could not be created; what was made is
    // removed by the destructor.
    [[nodiscard]] bool start();
    const std::string &error() const
    {
        return error_;
    }
    const std::string &root() const
    {
        return root_;
    }
    int modems() const
    {
        return opts_.modems;
    }
    // Real seconds since the start, on the clock of the event lines.
    double elapsed_s() const;
    // DIR + appliance path ("/var/run/x" -> DIR/var/run/x).
    std::string at(const std::string &appliance_path) const;

    // Daemons. start_daemon returns false when one already runs or the fork failed.
    bool start_daemon(int modem);
    // SIGTERM, then waits up to timeout_s real seconds (SIGKILL after it). Returns the exit
    // status, or -1 when it had to be killed or was not running.
    int stop_daemon(int modem, double timeout_s = 10);
    pid_t daemon_pid(int modem) const;
    bool daemon_running(int modem) const;
    // Sends a signal to the daemon of a modem; false when it does not run.
    bool signal_daemon(int modem, int signo);

    // SMS server side.
    bool send_udp(int modem, const std::string &datagram);
    // Writes a job file under /tmp named so that "api PATH" carries id and priority, returns
    // its path (removed at the end if still there), or "" on failure.
    std::string write_job_file(unsigned id, int priority, int enctype, const std::string &text,
                               const std::vector<std::string> &numbers);

    // Simulated modems: one control line to modem's simulator.
    bool modem_control(int modem, const std::string &line);

    // Other peers.
    bool request_reregister(int modem);
    // Closes or reopens the load-distributor's end of the FIFO.
    void fifo_close();
    bool fifo_open();
    // The SMS server stops taking datagrams (they queue up to the socket's limit, then the
    // daemons' sends wait or fail) / takes them again.
    void server_pause(bool paused);
    // The SMS server goes away (its socket is closed and removed) / comes back on the same path.
    void server_vanish();
    bool server_return();
    // Status byte of a modem ('\0' when unknown).
    char status_byte(int modem) const;
    // Writes the status byte of a modem, as the creator of the segment could.
    void set_status_byte(int modem, char value);
    std::string read_file(const std::string &appliance_path) const;

    // Events. Every event gets an index; waits look from a cursor on.
    void note(const std::string &text);
    // Index of the next event to come.
    size_t event_count() const;
    std::vector<event> events_since(size_t index) const;
    // Waits until an event at index >= from matches (substring of line(), or a regular
    // expression when is_regex). Returns its index, or -1 after timeout_s real seconds.
    long wait_for(size_t from, const std::string &pattern, double timeout_s, bool is_regex = false);
    // The same with any test of an event and its index.
    long wait_for_event(size_t from, const std::function<bool(size_t, const event &)> &matches,
                        double timeout_s);
    // Lines of all events so far whose line() contains pattern (all when empty).
    std::vector<std::string> grep(const std::string &pattern) const;
    // The last n event lines, one per line, for failure messages.
    std::string tail(size_t n) const;
    // Whether event lines are printed as they come: all but the system log and the daemons'
    // standard error, and those two each on request.
    void set_echo(bool on, bool syslog_too, bool stderr_too);
    void set_printer(std::function<void(const std::string &)> print);

  private:
    struct child {
        pid_t pid = -1;
        int out_fd = -1;     // its stdout (simulated modems) or stderr (daemons), -1 when none
        int in_fd = -1;      // control input of a simulated modem
        std::string partial; // an unfinished output line
        bool exited = false;
        int status = 0;
    };

    bool fail(const std::string &what);
    bool make_folder();
    bool write_files();
    bool make_segments();
    bool make_fifo();
    bool bind_sockets();
    bool start_modem(int modem);
    // One loop of the event threads: the peers' FIFO and sockets, or the children and files.
    void collect(bool peers);
    void poll_files();
    // Hands a request (fifo_request_, server_request_) to the peer reader, which owns the
    // FIFO and the server's socket, and waits until it is done.
    void ask_peer_reader(int &request, int what);
    // The peer reader's part of server_vanish and server_return (mu_ held).
    void take_server_request();
    void reap();
    void push(event e);
    // Reads what a child wrote (collector thread, mu_ held) into events.
    void take_output(child &c, const std::string &source, int modem, std::vector<event> &out);
    void output_line(const std::string &source, int modem, const std::string &l,
                     std::vector<event> &out);
    void remove_created();

    options opts_;
    std::string root_;
    bool root_made_ = false;
    std::string error_;
    std::vector<std::string> made_files_; // removed at the end, newest first
    std::vector<std::string> made_dirs_;
    std::vector<std::string> job_files_;
    int shm_status_id_ = -1;
    int shm_aux_id_ = -1;
    volatile char *status_ = nullptr;
    int fifo_fd_ = -1;
    int server_fd_ = -1;
    int syslog_fd_ = -1;
    int wake_[2] = {-1, -1};
    int peer_wake_[2] = {-1, -1};
    std::vector<child> daemons_;
    std::vector<child> sims_;
    std::vector<char> last_status_;
    std::vector<std::string> last_stats_;
    std::string fifo_partial_;
    std::thread collector_;
    std::thread peer_reader_;
    std::atomic<bool> stopping_{false};
    int64_t start_ns_ = 0;
    unsigned job_counter_ = 0;
    bool took_port_lock_ = false;
    int fifo_request_ = 0;   // 1 close, 2 open: done by the collector, which owns the reader
    int server_request_ = 0; // 1 vanish, 2 return: done by the peer reader, which owns the socket
    bool server_paused_ = false;
    std::vector<std::string> server_drained_; // read as the server went away

    mutable std::mutex mu_; // guards everything below, and the children's fields
    std::condition_variable cv_;
    std::deque<event> events_;
    size_t events_base_ = 0; // index of events_.front()
    bool echo_ = true;
    bool echo_syslog_ = false;
    bool echo_stderr_ = false;
    std::function<void(const std::string &)> print_;
};

} // namespace simapp
