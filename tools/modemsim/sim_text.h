// Helpers the parts of the simulated modem share: text and argument handling, and the
// pieces of the PDUs it shows and checks. Internal to tools/modemsim.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct sim_sms;

namespace sim_text
{

constexpr char ctrl_z = 0x1A;
constexpr char esc = 0x1B;
constexpr size_t max_line_len = 2048;
constexpr size_t max_body_len = 8192;
constexpr int64_t forever_ms = -1;

std::string upper(std::string s);
bool starts_with_nocase(const std::string &text, const std::string &prefix);
// Whole-string decimal integer.
bool parse_int(const std::string &s, int *out);
std::string unquote(const std::string &s);
// Splits on commas that are not inside double quotes; quotes are kept.
std::vector<std::string> split_args(const std::string &s);
// "\r\n<text>\r\n"
std::string line(const std::string &text);
std::string hex_of(const std::string &bytes);
std::string hex_byte(int v);
bool is_hex_text(const std::string &s);
// Each byte as a UCS-2 character in hex ("A" -> "0041").
std::string ucs2_hex_of(const std::string &bytes);
// The bytes of UCS-2 hex whose characters all lie below 256; false when it is none.
bool bytes_of_ucs2_hex(const std::string &hex, std::string *out);
std::string address_field(const std::string &address, int type);
std::string sca_field(const std::string &sca, int tosca);
// "yy/MM/dd,hh:mm:ss+zz" as the 7 octets of a service-centre time stamp.
std::string scts_field(const std::string &ts);

enum alphabet_kind { ALPHABET_7BIT, ALPHABET_8BIT, ALPHABET_UCS2 };
alphabet_kind alphabet_of(int dcs);
std::string user_data_field(const sim_sms &sms);
int pdu_status_number(const std::string &status);
bool is_submit_status(const std::string &status);
// The TPDU octet count of a PDU with its service-centre field, or -1 when it is no PDU.
int tpdu_length(const std::string &pdu);
// Why a PDU written after AT+CMGS=<length> is no SMS-SUBMIT of that length ("" when it is).
std::string submit_pdu_problem(const std::string &pdu, int announced);
// Control bytes made visible for the transcript.
std::string printable(const std::string &text);

int address_type(const sim_sms &sms);
std::string quoted(const std::string &s);
std::string alpha_field(const sim_sms &sms);

} // namespace sim_text
