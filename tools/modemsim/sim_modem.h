// A simulated GSM modem: the AT dialogue the daemon relies on, message storage, pushed
// results and scripted faults. The core never reads a clock: every entry point is given the
// time in milliseconds (or asks the clock function it was built with), so the same modem runs
// on the virtual clock of in-process tests and on real time under the pty program.
//
// Typical in-process use:
//     fake_platform clock;
//     sim_modem modem(clock);            // control calls take their time from the fake clock
//     clock.attach(1000, &modem);        // the daemon's writes to fd 1000 reach the modem
//     modem_state.ttyfd = 1000;
//     modem.push_cmt(sim_sms{.from = "+12345", .text = "Hello"});
//     ... run the daemon code ...
//     EXPECT_EQ(modem.commands().back(), "AT+CNMA");
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tools/modemsim/fake_platform.h"

// One short message as the modem holds or shows it.
struct sim_sms {
    std::string from = "+12345"; // originating (or, for stored submits, destination) address
    std::string alpha;           // alpha field, normally empty
    std::string timestamp = "24/01/02,10:11:12+04"; // yy/MM/dd,hh:mm:ss+zz
    int tooa = -1; // type of address; -1: 145 with a leading "+", else 129
    int fo = 4;    // first octet (text-mode header)
    int pid = 0;
    int dcs = 0;
    std::string sca = "+4911"; // service centre
    int tosca = 145;
    // The body as a text-mode line shows it. For dcs 0 and 4 this is the text itself (the
    // modem shows it as hex when AT+CSCS="HEX" is in force); for dcs 8 (UCS-2) it is the hex text.
    std::string text;
    int length = -1; // header length field; -1: computed from text and dcs
    // The whole PDU in hex, service-centre field included. Empty: built from the fields above
    // (an SMS-DELIVER, or an SMS-SUBMIT for the "STO ..." states) when shown in PDU mode.
    std::string pdu;
    std::string status = "REC UNREAD"; // REC UNREAD, REC READ, STO UNSENT, STO SENT
    // A user data header in hex, without its length octet (e.g. "0003A70301": part 1 of 3 of
    // the message with reference A7); PDU mode only. The first octet gets its header bit.
    std::string udh;
};

// One AT+CMGS dialogue that reached the end of its body (Ctrl-Z) or was abandoned (ESC).
struct sim_submission {
    enum outcome_kind { SUBMIT_ACCEPTED, SUBMIT_REJECTED, SUBMIT_ABORTED, SUBMIT_INVALID };
    outcome_kind outcome = SUBMIT_ACCEPTED;
    bool pdu_mode = false;
    std::string number;  // text mode: the destination as given (quotes removed)
    int pdu_length = -1; // PDU mode: the announced TPDU length in octets
    // The bytes before Ctrl-Z/ESC (leading CR/LF of the prompt removed). A text-mode body must
    // fit one message: 160 characters (140 for 8-bit, 70 or 140 hex octets for UCS-2 by the
    // dcs of AT+CSMP; under AT+CSCS="HEX" two hex digits make one character); otherwise it is
    // SUBMIT_INVALID with +CMS ERROR: 305. A PDU-mode body must be an SMS-SUBMIT in hex whose
    // octets after the service centre are as many as announced and whose user data length
    // fits its data; otherwise SUBMIT_INVALID with +CMS ERROR: 304.
    std::string body;
    int ref = -1;        // the +CMGS reference given, -1 when not accepted
    std::string charset; // AT+CSCS in force when it was submitted
    int csmp_dcs = 0;    // dcs of AT+CSMP in force
    std::string result;  // the final result line the modem answered with (empty for ESC)
    int64_t at_ms = 0;
};

// One entry of the transcript: a command line or body the modem took in, bytes it queued,
// or a note on something the modem did on its own (input lost while booting, a refused body).
struct sim_event {
    int64_t at_ms; // when received, or when the output becomes readable
    bool from_modem;
    std::string text; // raw bytes, or the note's text
    bool note = false;
};

// Time from the Ctrl-Z of a submission to its result, as on real modems.
constexpr int64_t default_submit_delay_ms = 3000;

class sim_modem : public fake_device
{
  public:
    // Control calls (pushes, resets, faults with durations) take the time from now_fn. Without
    // one, they use the latest time the modem saw in receive/next_output_ms/take_output.
    explicit sim_modem(std::function<int64_t()> now_fn = nullptr);
    // Binds the control calls to the virtual clock.
    explicit sim_modem(fake_platform &clock);

    // --- fake_device: the line ---------------------------------------------------------------
    void receive(const char *bytes, size_t n, int64_t now_ms) override;
    int64_t next_output_ms(int64_t now_ms) override;
    size_t take_output(char *buf, size_t n, int64_t now_ms) override;

    // --- settings ----------------------------------------------------------------------------
    // Output leaves at this line speed (8N1; default 115200: about 87 us a byte), so a long
    // answer arrives over several reads; 0 makes every chunk readable whole when due.
    void set_line_speed(int baud);
    // With a seed other than 0, reads end at random points of what has arrived (the same
    // seed, the same points); 0 hands over all that has arrived. The default is seed 1, or what
    // MODEMSIM_READ_SPLITS says (a seed or "off").
    void set_read_splits(uint32_t seed);
    // Delay of every answer (echo excepted), default 10 ms. Answers never overtake each other.
    void set_reply_delay_ms(int64_t ms);
    // Delay of the answers to commands that start with prefix (e.g. "AT+CMGR"); overrides the
    // above. AT+CMGS (the prompt) takes 100 ms unless set.
    void set_command_delay_ms(const std::string &prefix, int64_t ms);
    // Delay between the Ctrl-Z of a submission and its +CMGS result (default 3000 ms; -1: the
    // reply delay).
    void set_submit_delay_ms(int64_t ms);
    // AT+IPR? answers "+IPR: 0" (automatic speed) until the speed is set and stored with AT&W.
    void set_ipr_auto(bool automatic);
    // AT+CSQ answer "+CSQ: rssi,ber" (default 17,99).
    void set_signal(int rssi, int ber);
    // SMS commands answer "+CMS ERROR: 515" while the SIM starts, as real modems do; with
    // kind on, "+CME ERROR: 515" (plain "ERROR" before AT+CMEE=1) like the other commands.
    void set_kind_errors(bool kind);
    // Without network service a message body is answered "+CMS ERROR: 331"; without a known
    // service centre "+CMS ERROR: 330" (both present by default).
    void set_network_service(bool on);
    void set_service_centre_known(bool known);
    // Numeric +CME ERROR answers as after AT+CMEE=1 (a real modem starts with plain ERROR).
    // This and set_echo change the stored profile too, so they hold over resets.
    void set_numeric_errors(bool on);
    // Echo as before/after ATE0 (default on, like a modem after power-up).
    void set_echo(bool on);
    // Message format as after AT+CMGF (default 0 = PDU, the modem's power-up state).
    void set_text_mode(bool on);
    // Full text-mode headers as after AT+CSDH=1 (default 0).
    void set_full_headers(bool on);
    // The +WIND indication mask (default 9: SIM insert/remove and "ready"); kept over resets.
    void set_wind_mask(int mask);
    // Every AT+WIND=n with bit 8 brings a "+WIND: 4" once the SIM is up, as the modem family
    // does; with once on, only the first after a boot or SIM insertion does (a kind modem).
    void set_wind_ready_once(bool once);
    // With answer off, AT+WIND never brings "+WIND: 4": only a boot or a SIM insertion does
    // (a modem of another family). Default on.
    void set_wind_answer(bool answer);
    // Storages of AT+CPMS (mem1 reading/deleting, mem2 writing, mem3 receiving), default SM,SM,SM.
    void set_storages(const std::string &mem1, const std::string &mem2, const std::string &mem3);
    // Time from a reset to the "+WIND: 1" boot indication (default 1000 ms; input meanwhile is
    // lost) and from a reset or AT+WIND to "+WIND: 4" (default 2000 ms / 500 ms). "+WIND: 4"
    // comes once per boot or SIM insertion: AT+WIND with bit 8 gives it only when it has not
    // been given yet (or is not due anyway).
    void set_boot_ms(int64_t boot_ms, int64_t ready_after_reset_ms, int64_t ready_after_wind_ms);

    // With ms > 0, a +CMT left unacknowledged that long makes the modem give up routing, as
    // a real one does on the network's time-out: the mt and ds fields of AT+CNMI fall to 0,
    // later messages (and those held by push-after-acknowledgement) are stored without an
    // announcement until AT+CNMI is given again, and
    // the unacknowledged message is dropped (the network delivers it again). Default 15000;
    // 0 turns it off.
    void set_ack_timeout_ms(int64_t ms);
    // With on, a +CMT is not pushed while an earlier one waits for its AT+CNMA: it is held
    // and pushed right after the OK of the acknowledgement, as 27.005 modems do (so it
    // arrives inside the acknowledgement's wait). Off by default: every push goes out at once.
    void set_push_after_acknowledgement(bool on);
    // With ms > 0, a +CMT that was never acknowledged (routing given up, or the modem rebooted
    // before its AT+CNMA) comes again from the network ms later, routed as AT+CNMI then says,
    // as a network retries a delivery it saw fail; so does a message that found the radio or
    // SIM off or the storage full. Default 0: the message is gone.
    void set_redelivery_ms(int64_t ms);
    int redeliveries() const
    {
        return redelivered_;
    }
    // Messages held that way, not yet pushed.
    int held_pushes() const
    {
        return static_cast<int>(held_pushes_.size());
    }
    // How many times routing was given up that way.
    int routing_losses() const
    {
        return routing_losses_;
    }

    // --- the SIM -----------------------------------------------------------------------------
    // Removing the SIM sends "+WIND: 0"; inserting it "+WIND: 1" and later "+WIND: 4".
    // Without a SIM, SMS commands answer +CMS ERROR: 310 and no "+WIND: 4" is given.
    void set_sim_present(bool present);

    // --- resets and functionality ------------------------------------------------------------
    // The board's reset line (what the serial driver's reset request does): the modem reboots,
    // loses unsaved settings and input until booted, then announces itself with +WIND.
    // Nothing happens on a board whose line is not wired (set_reset_line_wired).
    void reset();
    // Power off and on: the same reboot, whatever the reset line.
    void power_cycle();
    // Whether reset() reaches the modem (default true).
    void set_reset_line_wired(bool wired);
    // AT+CFUN=0 switches to minimum functionality: radio and SIM off, so nothing is received
    // or sent and the SIM's commands answer +CMS ERROR: 310 (the settings stay). AT+CFUN=1
    // brings full functionality back (the SIM ready again, "+WIND: 4" with mask bit 8);
    // only AT+CFUN=1,1 reboots. With kind on, AT+CFUN=0 and AT+CFUN=1 reboot as well.
    void set_kind_power_commands(bool kind);
    // The AT+CFUN level: 1 full functionality, 0 minimum.
    int functionality() const
    {
        return cfun_;
    }
    int reset_count() const
    {
        return reset_count_;
    }

    // --- incoming messages -------------------------------------------------------------------
    // Pushes "+CMT:" in the current format (text header as AT+CSDH gives it, or the PDU).
    // With AT+CSMS=1 the modem then expects one AT+CNMA.
    void push_cmt(const sim_sms &sms);
    // Pushes "+CMT: ,<len>" with the given PDU hex (service-centre field included) as is.
    void push_cmt_pdu(const std::string &pdu_hex);
    // Stores a message silently; returns its index, or -1 when the storage is full or unknown.
    int store(const sim_sms &sms, const std::string &storage = "SM");
    // How many messages a storage holds at most (SM 30, ME 99 by default); a smaller number
    // makes it full sooner. Messages beyond it stay until deleted.
    void set_capacity(const std::string &storage, int capacity);
    // While on, announcements of stored messages are held; at off they all go out at once,
    // as from a modem that fills its SIM while routing is off and then announces.
    void set_hold_announcements(bool on);
    // Stores and announces it with "+CMTI: \"<storage>\",<index>"; returns the index or -1.
    int store_and_announce(const sim_sms &sms, const std::string &storage = "SM");
    // A message arriving from the network, routed as AT+CNMI says: mt 2 pushes +CMT, mt 1
    // stores in mem3 and announces, mt 0 stores silently.
    void deliver(const sim_sms &sms);
    // Pushes "+WIND: n".
    void push_wind(int n);
    // Pushes a line "\r\n<text>\r\n" / raw bytes (garbage, partial lines, anything).
    void push_line(const std::string &text);
    void push_raw(const std::string &bytes);
    // Any of the above at a later moment (absolute time on the modem's clock).
    void push_raw_at(int64_t at_ms, const std::string &bytes);

    // --- faults (each command takes at most one matching fault, oldest first) ---------------
    // The next `times` commands starting with prefix (any command when empty; the prefix
    // includes "AT", e.g. "AT+CMGR") answer `result` instead of their own answer; for AT+CMGS
    // this replaces the "> " prompt. A "+CME ERROR:" result reads "ERROR" until AT+CMEE=1.
    void fail_next(int times, const std::string &result, const std::string &prefix = "");
    // "+CME ERROR: 515" (busy) the next `times` times.
    void busy_next(int times, const std::string &prefix = "");
    // The next `times` submissions answer `result` after the body instead of +CMGS and OK.
    void fail_submit(int times, const std::string &result);
    // Congestion: "+CMS ERROR: <code>" (42, 512 or 513) after the next `times` bodies.
    void congest_next(int times, int code = 512);
    // No answer at all (no echo either) to the next `times` matching commands.
    void silence_next(int times, const std::string &prefix = "");
    // The next `times` submissions get no answer after their body.
    void silence_submit(int times);
    // Deaf and mute for duration_ms from now (-1: for ever; 0 ends it): commands are
    // recorded but neither echoed nor executed. Pushed results still go out.
    void silence_for_ms(int64_t duration_ms);
    // The answers of the next `times` matching commands start with these bytes.
    void garbage_next(int times, const std::string &bytes, const std::string &prefix = "");
    // Drops every fault that is still armed, ends the silence and puts the submit delay back
    // to its default (a late result is drawn as a fault).
    void clear_faults();

    // --- what happened -----------------------------------------------------------------------
    // Every command line received, without its carriage return (e.g. "AT+CMGS=+4912345").
    const std::vector<std::string> &commands() const
    {
        return commands_;
    }
    // How many received command lines start with prefix.
    int count_commands(const std::string &prefix) const;
    // Accepted submissions, in order.
    std::vector<sim_submission> submitted() const;
    // Every submission dialogue, whatever its outcome.
    const std::vector<sim_submission> &submission_attempts() const
    {
        return submissions_;
    }
    // Messages held in a storage ("SM" or "ME"), by index.
    const std::map<int, sim_sms> &stored(const std::string &storage = "SM") const;
    // AT+CMGD indexes in order, with the storage they applied to ("SM:3").
    const std::vector<std::string> &deletions() const
    {
        return deletions_;
    }
    // +CMT results pushed but not yet acknowledged with AT+CNMA, and AT+CNMA taken.
    int unacknowledged() const
    {
        return cnma_pending_;
    }
    int acknowledgements() const
    {
        return cnma_count_;
    }
    // Every byte received, and every byte taken by the reader, in order.
    const std::string &received_bytes() const
    {
        return received_;
    }
    const std::string &sent_bytes() const
    {
        return sent_;
    }
    // Command lines and bodies in, output chunks out, in the order they happened.
    const std::vector<sim_event> &transcript() const
    {
        return transcript_;
    }
    // The transcript as readable lines: "<- AT+CMGS=+4912345", "-> > ", "-> +CMGS: 1", "-> OK",
    // and "-- <note>".
    std::string transcript_text() const;
    // Called with each new transcript entry (the pty program prints them).
    void on_event(std::function<void(const sim_event &)> fn)
    {
        on_event_ = std::move(fn);
    }
    void clear_transcript();
    // One transcript entry as readable lines (see transcript_text).
    static std::string format_event(const sim_event &e);
    // How many times the settings were stored with AT&W.
    int profile_saves() const
    {
        return profile_saves_;
    }

    // --- state that tests may look at --------------------------------------------------------
    bool echo() const
    {
        return echo_;
    }
    bool text_mode() const
    {
        return cmgf_ == 1;
    }
    bool full_headers() const
    {
        return csdh_ == 1;
    }
    int cmee() const
    {
        return cmee_;
    }
    int ipr() const
    {
        return ipr_;
    }
    int wind_mask() const
    {
        return wind_mask_;
    }
    const std::string &charset() const
    {
        return cscs_;
    }
    const std::string &cnmi() const
    {
        return cnmi_;
    }
    int csdh() const
    {
        return csdh_;
    }
    int csms() const
    {
        return csms_;
    }
    const std::string &csmp() const
    {
        return csmp_;
    }
    // The current storages "mem1,mem2,mem3".
    std::string storages() const;
    // True while the modem is in the text/PDU entry state after the "> " prompt.
    bool in_prompt() const
    {
        return mode_ == MODE_BODY;
    }

    // Builds the PDU hex (service-centre field included) the modem shows for a message in
    // PDU mode: an SMS-DELIVER, or an SMS-SUBMIT for the "STO ..." states.
    static std::string build_pdu(const sim_sms &sms);

  private:
    enum input_mode { MODE_COMMAND, MODE_BODY };
    enum fault_stage { STAGE_COMMAND, STAGE_SUBMIT };
    enum fault_action { ACT_RESULT, ACT_SILENCE, ACT_GARBAGE };
    struct fault {
        fault_stage stage;
        fault_action action;
        std::string prefix;
        std::string text;
        int left;
    };
    struct profile {
        bool echo = true;
        int cmee = 0;
        int ipr = 115200;
        std::string mem[3] = {"SM", "SM", "SM"};
    };
    struct store_t {
        int capacity;
        std::map<int, sim_sms> messages;
    };

    int64_t now();
    int64_t byte_us() const;
    // When the first queued chunk starts on the line (fixed once it is due).
    int64_t front_start_us();
    // Bytes of the first queued chunk that have crossed the line by now_ms.
    size_t front_arrived(int64_t now_ms);
    void see(int64_t now_ms);
    void record(bool from_modem, int64_t at_ms, const std::string &text);
    void note(int64_t at_ms, const std::string &text);
    void emit_at(int64_t at_ms, const std::string &bytes);
    // Queues an answer after delay_ms, never before an earlier answer; returns its time.
    int64_t emit_answer(const std::string &bytes, int64_t now_ms, int64_t delay_ms);
    int64_t delay_for(const std::string &command) const;
    bool take_fault(fault_stage stage, const std::string &command, fault *out);
    std::string fault_result(const std::string &result) const;
    bool silent(int64_t now_ms) const;

    void handle_command_byte(char c, int64_t now_ms);
    void handle_body_byte(char c, int64_t now_ms);
    void run_line(const std::string &line, int64_t now_ms);
    struct command_outcome {
        std::string result; // final result line ("OK", "ERROR", "+CMS ERROR: 321", ...)
        bool prompt;        // AT+CMGS: the "> " prompt follows instead of a result
        bool reboot;        // AT+CFUN: the modem restarts after its OK
    };
    // Runs one command ("AT" + its text) and appends its information lines to info.
    command_outcome run_command(const std::string &cmd, std::string &info, int64_t now_ms);
    std::string cme(int code) const;
    std::string cms(int code) const;
    void finish_submission(bool aborted, int64_t now_ms);
    // Why a text-mode body cannot be sent as it is ("" when it can).
    std::string text_body_problem(const sim_submission &s) const;
    void expire_acknowledgements(int64_t now_ms);
    // The network's retries of unacknowledged messages: schedules them / delivers those due.
    void retry_unacknowledged(int64_t now_ms);
    void run_redeliveries(int64_t now_ms);
    int cnmi_mt() const; // the <mt> field of AT+CNMI
    void note_push_needing_ack(int64_t at_ms, const sim_sms &sms);
    void load_profile();
    void start_reboot(int64_t at_ms);
    // AT+CFUN=<level> without a reboot; the outcome of the command.
    void set_functionality(int level, int64_t now_ms);
    bool radio_on() const
    {
        return cfun_ == 1;
    }
    store_t *store_named(const std::string &name);
    std::string show_message(int index, const sim_sms &sms, bool list) const;
    std::string render_cmt(const sim_sms &sms) const;
    std::string body_for_line(const sim_sms &sms, int *length) const;
    // A text-mode header's address or name as the character set shows it (UCS2: hex).
    std::string in_charset(const std::string &text) const;
    std::string shown_alpha(const sim_sms &sms) const;

    std::function<int64_t()> now_fn_;
    int64_t last_now_ms_ = 0;
    std::multimap<int64_t, std::string> output_;
    int line_baud_ = 115200;
    int64_t front_start_us_ = -1; // -1: the first chunk is not on the line yet
    size_t front_sent_ = 0;       // bytes of it already taken
    int64_t line_end_us_ = 0;     // when the line is done with the chunks started so far
    bool split_reads_ = false;
    std::mt19937 split_rng_;
    int64_t answers_not_before_ms_ = 0;

    // settings
    int64_t reply_delay_ms_ = 10;
    // A submission's prompt and its result take as long as on a real modem.
    std::map<std::string, int64_t> command_delay_ms_{{"AT+CMGS", 100}};
    int64_t submit_delay_ms_ = default_submit_delay_ms;
    int64_t boot_ms_ = 1000;
    int64_t ready_after_reset_ms_ = 2000;
    int64_t ready_after_wind_ms_ = 500;
    bool ipr_auto_ = false;
    int rssi_ = 17;
    int ber_ = 99;

    // line state
    input_mode mode_ = MODE_COMMAND;
    std::string line_;
    std::string body_;
    sim_submission pending_submit_;
    int64_t deaf_until_ms_ = 0;   // booting: input lost
    int64_t silent_until_ms_ = 0; // scripted silence; -1 for ever
    std::vector<fault> faults_;

    // modem settings
    profile saved_;
    bool echo_ = true;
    int cmee_ = 0;
    int ipr_ = 115200;
    int cmgf_ = 0;
    int csdh_ = 0;
    int csms_ = 0;
    std::string cnmi_ = "0,0,0,0,0";
    std::string cscs_ = "PCCP437";
    std::string csmp_ = "17,167,0,0";
    int wind_mask_ = 9;
    int wuss_ = 0;
    std::string mem_[3] = {"SM", "SM", "SM"};
    bool sim_present_ = true;
    int cfun_ = 1;
    bool reset_line_wired_ = true;
    bool kind_power_commands_ = false;
    bool kind_errors_ = false;
    bool wind_ready_once_ = false;
    bool network_service_ = true;
    bool service_centre_known_ = true;
    int64_t sim_ready_at_ms_ = 0; // +WIND: 4 time of the current boot
    bool ready_reported_ = false; // +WIND: 4 given (or due) since the boot or SIM insertion
    int next_ref_ = 1;
    int cnma_pending_ = 0;
    std::vector<int64_t> cnma_pushed_ms_;  // push times of the unacknowledged +CMT results
    std::vector<sim_sms> cnma_pushed_sms_; // and their messages, for the network's retry
    int64_t redelivery_ms_ = 0;
    std::vector<std::pair<int64_t, sim_sms>> redeliveries_; // due time, message
    int redelivered_ = 0;
    bool wind_answer_ = true;
    bool hold_announcements_ = false;
    std::string held_announcements_;
    int64_t ack_timeout_ms_ = 15000;
    bool push_after_ack_ = false;
    bool release_held_push_ = false;
    std::vector<sim_sms> held_pushes_;
    int routing_losses_ = 0;
    int cnma_count_ = 0;
    int reset_count_ = 0;
    int profile_saves_ = 0;
    store_t sm_{30, {}};
    store_t me_{99, {}};

    // records
    std::vector<std::string> commands_;
    std::vector<sim_submission> submissions_;
    std::vector<std::string> deletions_;
    std::string received_;
    std::string sent_;
    std::vector<sim_event> transcript_;
    std::function<void(const sim_event &)> on_event_;
};
