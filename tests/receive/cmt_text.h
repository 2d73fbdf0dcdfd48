// A pushed text-mode message as a modem with AT+CSDH=1 shows it, for the tests of its parser
// and of its road.
#pragma once
#include <string>

inline const std::string stamp = "\"24/01/02,10:11:12+04\"";

// fields: tooa, fo, pid, dcs, service centre, tosca and length.
inline std::string cmt(const std::string &fields, const std::string &body)
{
    return "\r\n+CMT: \"+12345\",," + stamp + "," + fields + "\r\n" + body + "\r\n";
}
