#include "daemon/pdu/pdu_decode.h"
#include "daemon/receive/pdu_receive.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common-quillpost/text.h"
#include "daemon/pdu/pdu_encode.h"
#include "daemon/state/modem_state.h"
#include "tests/support/fixture.h"

namespace
{

// Originating address 12345, TP-PID 0; the DCS, time stamp and user data follow.
const std::string oa = "05912143F5";
// The digits of each octet are swapped: 42 10 20 reads as 24/01/02 and 11 32 15 as 11:23:51. The
// seventh octet is the time zone.
const std::string stamp = "42102011321500";

// A first octet of 04 makes a plain delivery and 44 one whose user data opens with a header. The
// last argument starts with the length octet, which counts septets for 7-bit data and octets for
// 8-bit and UCS2 data, so "05E8329BFD06" is five septets packed into five octets.
std::string tpdu(const char *first_octet, const char *dcs, const std::string &udl_and_ud)
{
    return std::string(first_octet) + oa + "00" + dcs + stamp + udl_and_ud;
}

// One TPDU and what the decoder must make of it. The text and enctype columns are compared only
// when the result is 1; in the other rows they are fillers.
struct decode_case {
    const char *name;
    std::string tpdu;
    int result;
    // For the UCS2 rows, and for several rows with a message class, this is the user data as hex
    // digits rather than characters.
    const char *text;
    int enctype;
};

// Rows with a wrong length matter most here, since the length octet comes from the network. In the
// row with a trailer, 9 septets need 8 octets, or 16 characters. The ten hex digits plus the six
// characters of "\r\nOK\r\n" are exactly 16, so comparing the length with the size of the string
// is not enough: the characters have to be hex digits too.
TEST(pdu_decode_deliver, table)
{
    // A header shifts 7-bit text to the next septet boundary. Six header octets are 48 bits, so
    // one fill bit completes 7 septets; a length of 9 leaves two for "hi", whose packed form E834
    // becomes D069 when moved up by that bit. Seven header octets are 56 bits, exactly 8 septets,
    // so E834 stays as it is and the length is 10. When the length covers no more than the header,
    // the result is still 1, with empty text.
    const decode_case cases[] = {
        {"7-bit", tpdu("04", "00", "05E8329BFD06"), 1, "hello", 0},
        {"6-octet header, one fill bit", "4405912143F500004210201132150009050003070201D069", 1,
         "hi", 0},
        {"7-octet header, no fill bits", "4405912143F50000421020113215000A06080400070201E834", 1,
         "hi", 0},
        {"UCS2 behind a header", tpdu("44", "08", "0A05000307020100680069"), 1, "00680069", 2},
        {"7-bit with a class: packed digits", tpdu("04", "10", "02E834"), 1, "E834", 0},
        {"7-bit with a class, longer than 7 septets", tpdu("04", "10", "0AE8329BFD4697D9EC37"), 1,
         "E8329BFD4697D9EC37", 0},
        {"8-bit", tpdu("04", "04", "026869"), 1, "hi", 1},
        {"8-bit with a class", tpdu("04", "F4", "026869"), 0, "", 0},
        {"8-bit with a class, uncompressed", tpdu("04", "14", "026869"), 1, "6869", 1},
        {"UCS2 with a class", tpdu("04", "18", "0400680069"), 1, "00680069", 2},
        {"reserved alphabet", tpdu("04", "0C", "026869"), 1, "6869", 0},
        {"message waiting group, 7-bit", tpdu("04", "C8", "0AE8329BFD4697D9EC37"), 1,
         "E8329BFD4697D9EC37", 2},
        {"header as long as the length", tpdu("44", "00", "07050003070201"), 1, "", 0},
        {"length shorter than the header", tpdu("44", "00", "03050003070201"), 1, "", 0},
        {"empty 7-bit", tpdu("04", "00", "00"), 1, "", 0},
        {"compressed", tpdu("04", "F1", "05E8329BFD06"), 0, "", 0},
        {"compressed, general group", tpdu("04", "20", "05E8329BFD06"), 0, "", 0},
        {"status report", tpdu("06", "00", "05E8329BFD06"), PDU_DECODE_FAILED, "", 0},
        {"SMS-SUBMIT", tpdu("01", "00", "05E8329BFD06"), PDU_DECODE_FAILED, "", 0},
        // Lengths that claim more than the PDU holds.
        {"7-bit length past the end", tpdu("04", "00", "06E8329BFD06"), PDU_DECODE_BAD_TEXT, "", 0},
        {"7-bit length past the end, trailer after it",
         tpdu("04", "00", "09E8329BFD06") + "\r\nOK\r\n", PDU_DECODE_BAD_TEXT, "", 0},
        {"8-bit length past the end", tpdu("04", "04", "036869"), PDU_DECODE_FAILED, "", 0},
        {"8-bit empty", tpdu("04", "04", "00"), PDU_DECODE_FAILED, "", 0},
        {"UCS2 length past the end", tpdu("04", "08", "0500680069"), PDU_DECODE_FAILED, "", 0},
        {"header length past the end", tpdu("44", "00", "0AFF0003070201E834"), PDU_DECODE_FAILED,
         "", 0},
        {"header length octet missing", tpdu("44", "00", "0A"), PDU_DECODE_FAILED, "", 0},
        {"no user data length", tpdu("04", "00", ""), PDU_DECODE_FAILED, "", 0},
        {"time stamp cut", "0405912143F5000042102011", PDU_DECODE_FAILED, "", 0},
        {"address digits cut", "040B912143", PDU_DECODE_FAILED, "", 0},
        {"address longer than its buffer", "04319121", PDU_DECODE_FAILED, "", 0},
        {"empty", "", PDU_DECODE_FAILED, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pdu_deliver d;
        int r = pdu_decode_deliver(c.tpdu.c_str(), &d);
        EXPECT_EQ(r, c.result);
        // The fields are read only after a full decode, because d starts out uninitialised and a
        // refused PDU gives no promise about its contents.
        if (r == 1) {
            EXPECT_STREQ(d.address, "12345");
            EXPECT_STREQ(d.date, "24/01/02");
            EXPECT_STREQ(d.time, "11:23:51");
            EXPECT_STREQ(d.text, c.text);
            EXPECT_EQ(d.enctype, c.enctype);
        }
    }
}

// Covers both ends of the address field: the longest number accepted here, 48 digits (30 in hex,
// one below the 31 refused in the table above), and an odd count, where 11 digits fill six octets
// and the spare half octet holds F.
TEST(pdu_decode_deliver, odd_address_and_long_address)
{
    pdu_deliver d;
    std::string digits48(48, '1');
    std::string pdu = "04"
                      "30"
                      "81" +
                      digits48 + "0000" + stamp + "00";
    ASSERT_EQ(pdu_decode_deliver(pdu.c_str(), &d), 1);
    EXPECT_EQ(std::string(d.address), digits48);
    // The same d is used again on purpose: the 11-digit number has to end with its own terminator,
    // or digits of the 48-digit one would show behind it.
    ASSERT_EQ(pdu_decode_deliver(("04"
                                  "0B"
                                  "91"
                                  "9421436587F9"
                                  "0000" +
                                  stamp + "00")
                                     .c_str(),
                                 &d),
              1);
    EXPECT_STREQ(d.address, "49123456789");
}

// 8-bit data may hold zero bytes; the length tells them.
TEST(pdu_decode_deliver, eight_bit_data_keeps_its_length)
{
    pdu_deliver d;
    // The data octets are 61 00 62. Read as a C string the text would stop after "a", so callers
    // need text_len to find the "b".
    ASSERT_EQ(pdu_decode_deliver(tpdu("04", "04", "03610062").c_str(), &d), 1);
    EXPECT_EQ(d.text_len, 3);
    EXPECT_EQ(std::string(d.text, 3), std::string("a\0b", 3));
}

// What the encoder submits, the decoder reads back once the network turns it into a
// delivery (same user data, a DELIVER header in front).
TEST(pdu_decode_deliver, reads_back_what_the_encoder_sends)
{
    // One span to encode: its encoding, whether spans are joined by a header, how many spans the
    // job claims, the text given and the text expected back.
    struct row {
        int enctype;
        bool combine;
        int total;
        std::string text;
        const char *expected;
    };
    // The rows with more than one span all use the header. With combine off, a multi-span text
    // would carry a visible marker such as "(1of3)", which the decoder would hand back as part of
    // the text; that is why the row without combine has a total of 1.
    const row rows[] = {
        {0, true, 3, "hello there", "hello there"},
        {0, false, 1, "hello there", "hello there"},
        {1, true, 2, "bytes", "bytes"},
        {2, true, 2, "00680069", "00680069"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.expected);
        pdu_span_input in{};
        in.number = "+12345";
        in.enctype = r.enctype;
        in.text = r.text.data();
        in.text_len = static_cast<int>(r.text.size());
        in.max_span_len = span_max_len(r.enctype);
        in.total_spans = r.total;
        // Only the first span is built. Each text is shorter than a span, so it holds the whole
        // text whatever total is claimed.
        in.span = 1;
        in.pdu_ref = 3;
        in.combine = r.combine;
        char out[511];
        int span_len = 0;
        ASSERT_EQ(pdu_format_span(in, out, sizeof out, &span_len), 1);
        std::string submit(out);
        // Skip SCA, first octet, MR, DA (length 06, type, 3 octets), PID; keep DCS onwards.
        std::string rest = submit.substr(2 + 2 + 2 + 2 + 2 + 6 + 2);
        rest.pop_back(); // Ctrl-Z
        // The two formats differ ahead of the user data: a delivery has a time stamp between the
        // DCS and the length octet, so the stamp goes in after the first two digits of rest. The
        // first octet must be 44 exactly when the encoder wrote a header, otherwise the header
        // octets would be decoded as text.
        std::string deliver = std::string(r.combine && r.total > 1 ? "44" : "04") + oa + "00" +
                              rest.substr(0, 2) + stamp + rest.substr(2);
        pdu_deliver d;
        ASSERT_EQ(pdu_decode_deliver(deliver.c_str(), &d), 1) << deliver;
        EXPECT_EQ(std::string(d.text, static_cast<size_t>(d.text_len)), r.expected);
    }
}

TEST(PDU_parse_phonenumber, table)
{
    struct row {
        const char *digits;
        int count;
        size_t size;
        int result;
        const char *out;
    };
    // Digits are written in pairs, so an odd count needs room for one more: 5 digits take 6
    // characters and the terminator, which makes 7 enough and 6 too small. A negative count is
    // refused as well.
    const row rows[] = {
        {"2143F5", 5, 7, 0, "12345"}, {"2143", 4, 6, 0, "1234"},
        {"2143F5", 5, 6, -1, "##"},   {"", 0, 2, 0, ""},
        {"2143F5", -1, 9, -1, "##"},
    };
    for (const auto &r : rows) {
        char out[16];
        // Leaves "##" as a readable string in the buffer, so a refused call that wrote anything at
        // the start would be noticed.
        memset(out, '#', sizeof out);
        out[2] = '\0';
        EXPECT_EQ(PDU_parse_phonenumber(r.digits, r.count, out, r.size), r.result) << r.digits;
        EXPECT_STREQ(out, r.out);
    }
}

TEST(PDU_parse_date_and_time, table)
{
    struct row {
        bool is_date;
        const char *text;
        size_t size;
        int result;
        const char *out;
    };
    // The date parser is content with its own six digits, while the time parser refuses six and
    // accepts eight, that is, with the time zone octet behind the seconds.
    const row rows[] = {
        {true, "421020113215", 9, 0, "24/01/02"},
        {true, "421020", 16, 0, "24/01/02"},
        {true, "42102", 16, -1, "##"},
        {true, "421020", 8, -1, "##"}, // eight characters and the terminator need nine
        {false, "11321500", 9, 0, "11:23:51"},
        {false, "113215", 16, -1, "##"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        char out[16];
        memset(out, '#', sizeof out);
        out[2] = '\0';
        int n =
            r.is_date ? PDU_parse_date(r.text, out, r.size) : PDU_parse_time(r.text, out, r.size);
        EXPECT_EQ(n, r.result);
        EXPECT_STREQ(out, r.out);
    }
}

TEST(pdu_find_tpdu, table)
{
    // 22 octets: a service centre field of one octet, 00, and the 21 octets of TPDU that the
    // result lines announce. The announced length leaves out the service centre field.
    const std::string pdu = "000405912143F500004210201132150005E8329BFD06";
    // Describes one modem answer. The commas column says how many commas outside quotes come
    // before the length: one for +CMT, two for +CMGR.
    struct row {
        const char *name;
        std::string result;
        const char *prefix;
        int commas;
        int len;          // the length read, 0 when none
        bool read;        // a length was read (0 included)
        long tpdu_offset; // -1: refused
    };
    // Offsets count from the start of the answer. "+CMT: ,21\r\n" has 11 characters and the empty
    // service centre field two digits, giving 13; a service centre field of 07 covers 8 octets,
    // giving 11 + 16. In the row announcing 23 octets, 46 digits are needed, and the 42 digits
    // left plus "\r\nOK" also make 46 characters, so counting characters alone would let it
    // through.
    const row rows[] = {
        {"+CMT", "+CMT: ,21\r\n" + pdu + "\r\n", "+CMT:", 1, 21, true, 13},
        {"+CMT without line feed", "+CMT: ,21\r" + pdu, "+CMT:", 1, 21, true, 12},
        {"+CMT with alpha", "+CMT: \"x\",21\r\n" + pdu, "+CMT:", 1, 21, true, 16},
        {"+CMGR", "+CMGR: 0,,21\r\n" + pdu + "\r\n\r\nOK\r\n", "+CMGR:", 2, 21, true, 16},
        {"+CMT with a comma in the quoted alpha", "+CMT: \"Doe, J\",21\r\n" + pdu, "+CMT:", 1, 21,
         true, 21},
        {"+CMGR with a comma in the quoted alpha", "+CMGR: 0,\"Doe, J\",21\r\n" + pdu, "+CMGR:", 2,
         21, true, 24},
        {"unclosed quote ends at the line end", "+CMT: \"x,21\r\n" + pdu, "+CMT:", 1, 0, false, -1},
        {"service centre skipped", "+CMT: ,21\r\n0791947106004034" + pdu.substr(2), "+CMT:", 1, 21,
         true, 11 + 16},
        {"length 0", "+CMT: ,0\r\n" + pdu, "+CMT:", 1, 0, true, -1},
        {"length 12", "+CMT: ,12\r\n" + pdu, "+CMT:", 1, 12, true, -1},
        {"no comma", "+CMT: 21\r\n" + pdu, "+CMT:", 1, 0, false, -1},
        {"comma only on a later line", "+CMT: 21\r\n,21\r\n" + pdu, "+CMT:", 1, 0, false, -1},
        {"one comma for +CMGR", "+CMGR: 0,21\r\n" + pdu, "+CMGR:", 2, 0, false, -1},
        {"wrong prefix", "+CMTI: ,21\r\n" + pdu, "+CMT: ", 1, 0, false, -1},
        {"too short", "+CMT: ,13\r\n0004", "+CMT:", 1, 0, false, -1},
        {"no carriage return", "+CMT: ,21 " + pdu, "+CMT:", 1, 21, true, -1},
        {"PDU shorter than the length", "+CMT: ,23\r\n" + pdu + "\r\nOK", "+CMT:", 1, 23, true, -1},
        {"service centre past the PDU", "+CMT: ,21\r\nFF" + pdu.substr(2), "+CMT:", 1, 21, true,
         -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A value no row expects. Rows without a length want 0 here, so the function has to store
        // something even when it refuses the answer.
        int len = -5;
        const char *t = pdu_find_tpdu(r.result.c_str(), r.prefix, r.commas, &len);
        if (r.tpdu_offset < 0) {
            EXPECT_EQ(t, nullptr);
        } else {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t - r.result.c_str(), r.tpdu_offset);
        }
        EXPECT_EQ(len, r.len);
        // Starts from the opposite of the expected value, so the check fails if the call leaves
        // the flag unwritten. The flag is what tells a length of 0 that was read from no length at
        // all.
        bool read = !r.read;
        (void)pdu_find_tpdu(r.result.c_str(), r.prefix, r.commas, &len, &read);
        EXPECT_EQ(read, r.read);
    }
}

// The entry points with the SMS server's socket and a modem that answers "OK".
class pdu_receive_test : public modem_fixture
{
  protected:
    // Not an opened descriptor, just a number under which the simulated clock finds the modem
    // device.
    static constexpr int tty_fd = 1000;

    // The server socket has to be bound before a message is handed on, since a datagram to a path
    // nobody has bound is refused. The daemon's own socket needs no name because it only sends.
    pdu_receive_test()
    {
        clock.attach(tty_fd, &modem);
        modem_state.ttyfd = tty_fd;
        copy_text(modem_state.global_ttySX, "/dev/ttyMU0a");
        std::string path = root.at("/var/run/UNIXSOCKET");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        copy_text(addr.sun_path, path.c_str());
        // Non-blocking, so that reading an empty queue returns an error at once instead of hanging
        // the test.
        server_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        EXPECT_EQ(bind(server_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        modem_state.unix_sockfd = socket(AF_UNIX, SOCK_DGRAM, 0);
        modem_state.smsserver_addr = addr;
        // The answer to the acknowledgement command is queued ahead, 200 ms into simulated time.
        modem.reply_at(clock.now_ms() + 200, "\r\nOK\r\n");
    }
    ~pdu_receive_test() override
    {
        close(server_fd);
        close(modem_state.unix_sockfd);
        // Clears the number after closing it, so that modem_state does not go on naming a
        // descriptor the system may give out again.
        modem_state.unix_sockfd = -1;
    }

    // Empties the server's queue and returns one string per datagram. A second call without new
    // traffic gives an empty list, so a test that needs the contents twice must keep the result.
    std::vector<std::string> datagrams()
    {
        std::vector<std::string> out;
        char buf[8192];
        ssize_t n = 0;
        while ((n = recv(server_fd, buf, sizeof buf, 0)) >= 0) {
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }

    byte_device modem;
    int server_fd = -1;
};

const std::string hello_cmt = "+CMT: ,21\r\n000405912143F500004210201132150005E8329BFD06\r\n";

TEST_F(pdu_receive_test, pushed_message_is_handed_on_logged_counted_and_acknowledged)
{
    EXPECT_EQ(PDU_CMT_parse_msg(hello_cmt.c_str()), 1);
    EXPECT_EQ(datagrams(),
              std::vector<std::string>{"SMSG0^|^12345^|^24/01/02^|^11:23:51^|^hello^|^0^|^"});
    EXPECT_EQ(modem.written(), "AT+CNMA\r");
    EXPECT_EQ(modem_state.recv_in_period, 1u);
    EXPECT_TRUE(logs.contains("Send acknowledgement to modem for received message."))
        << logs.dump();
    bool recvlog = false;
    for (const auto &rec : logs.records()) {
        // The low three bits of the priority are the syslog level. The search strings must all be
        // in one record, since a match spread over several records would not show a complete
        // entry.
        recvlog |= (rec.priority & 0x07) == LOG_INFO &&
                   rec.message.find("recvlog") != std::string::npos &&
                   rec.message.find("RECV FROM") != std::string::npos &&
                   rec.message.find("12345") != std::string::npos &&
                   rec.message.find("hello") != std::string::npos;
    }
    EXPECT_TRUE(recvlog) << logs.dump();
}

TEST_F(pdu_receive_test, datagram_carries_the_modem_index)
{
    modem_state.modem_index = 3;
    EXPECT_EQ(PDU_CMT_parse_msg(hello_cmt.c_str()), 1);
    // Kept in a variable because reading removes the datagrams from the socket.
    auto got = datagrams();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("SMSG3^|^12345^|^", 0), 0u) << got[0];
}

// One modem answer and the traces it must leave: the return value, the acknowledgement, the
// datagram and the log.
struct entry_case {
    const char *name;
    std::string result;
    bool stored; // +CMGR rather than +CMT
    int returned;
    bool acknowledged;
    bool handed_on;
    const char *log_line; // nullptr: none in particular
    const char *absent_line;
};

TEST_F(pdu_receive_test, entry_point_outcomes)
{
    const std::string compressed = "000405912143F500F14210201132150005E8329BFD06";
    const std::string report = "000605912143F500004210201132150005E8329BFD06";
    const std::string hello = "000405912143F500004210201132150005E8329BFD06";
    const entry_case cases[] = {
        {"compressed, pushed", "+CMT: ,21\r\n" + compressed + "\r\n", false, -1, true, false,
         "Message is compressed. Compression is not supported, rejecting message.", nullptr},
        {"compressed, stored", "+CMGR: 0,,21\r\n" + compressed + "\r\n", true, 1, false, false,
         "data_coding: 0XF1", nullptr},
        {"status report, pushed", "+CMT: ,21\r\n" + report + "\r\n", false, -1, false, false,
         "Error parsing PDU +CMT message!", nullptr},
        {"status report, stored", "+CMGR: 0,,21\r\n" + report + "\r\n", true, -1, false, false,
         "Error parsing PDU +CMGR message!", nullptr},
        {"length 12, pushed", "+CMT: ,12\r\n" + hello + "\r\n", false, -1, false, false,
         "Error parsing PDU +CMT message!", "Error parsing PDU data!"},
        {"length 0 is traced, then refused", "+CMT: ,0\r\n" + hello + "\r\n", false, -1, false,
         false, "TPDU Length (bytes): 0", "Error parsing PDU data!"},
        {"no comma: no length to trace", "+CMT: 21\r\n" + hello + "\r\n", false, -1, false, false,
         "Error parsing PDU +CMT message!", "TPDU Length"},
        {"stored, length 0 is traced", "+CMGR: 0,,0\r\n" + hello + "\r\n", true, -1, false, false,
         "TPDU Length (bytes): 0", "Error parsing PDU data!"},
        {"stored message", "+CMGR: 1,,21\r\n" + hello + "\r\n\r\nOK\r\n", true, 1, false, true,
         "Send Message to SMS Server:[SMSG0^|^12345^|^24/01/02^|^11:23:51^|^hello^|^0^|^]",
         nullptr},
        {"7-bit text followed by more digits",
         "+CMT: ,21\r\n000405912143F500004210201132150009E8329BFD06" + std::string(20, '0') +
             "\r\n",
         false, 1, true, true, nullptr, "Error parsing sms text."},
        {"7-bit length beyond the PDU",
         "+CMT: ,21\r\n000405912143F5000042102011321500FFE8329BFD06" + std::string(20, '0') +
             "\r\n",
         false, -1, false, false, "Error parsing sms text.", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        modem.clear_written();
        logs.clear();
        modem_state.recv_in_period = 0;
        modem.reply_at(clock.now_ms() + 200, "\r\nOK\r\n");
        // The stored road's typed result, in the pushed road's terms: 1 deleted, -1 not.
        int r = c.stored ? (receive_action_for(receive_road::stored_pdu,
                                               PDU_CMGR_parse_message(c.result.c_str())) ==
                                    receive_action::delete_stored
                                ? 1
                                : -1)
                         : PDU_CMT_parse_msg(c.result.c_str());
        EXPECT_EQ(r, c.returned);
        EXPECT_EQ(modem.written(), c.acknowledged ? "AT+CNMA\r" : "");
        EXPECT_EQ(datagrams().size(), c.handed_on ? 1u : 0u);
        EXPECT_EQ(modem_state.recv_in_period, c.handed_on ? 1u : 0u);
        if (c.log_line != nullptr) {
            EXPECT_TRUE(logs.contains(c.log_line)) << logs.dump();
        }
        if (c.absent_line != nullptr) {
            EXPECT_FALSE(logs.contains(c.absent_line)) << logs.dump();
        }
        if (!c.handed_on && c.returned < 0 && !c.acknowledged) {
            EXPECT_TRUE(logs.contains("Error parsing PDU")) << logs.dump();
        }
        // Let any unread answer go before the next row.
        clock.advance_ms(1000);
        char sink[256];
        while (modem.take_output(sink, sizeof sink, clock.now_ms()) > 0) {
        }
    }
}

} // namespace
