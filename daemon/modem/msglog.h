// Operator-facing log lines: the live log of every byte run to and from the modem, and the
// sent/failed/received message lines. Both go to the system log at LOG_INFO, outside the
// level threshold of log_printf.
#pragma once

// Writes "livelog: [tag] : text" at LOG_INFO and mirrors it at log level 1. tag is "SEND" or
// "RECV"; text may span several lines.
void livelog(const char *text, const char *tag);

// Writes "log_name: [direction] : number : [MSG] : text" at LOG_INFO. For the direction
// "RECV FROM" the text is cut at its first "OK" in the caller's buffer.
void sms_event_log(const char *number, const char *direction, const char *log_name, char *text);
// The same for a text the caller cannot give up (a literal reason text): a "RECV FROM" line
// is cut in the written line only.
void sms_event_log(const char *number, const char *direction, const char *log_name,
                   const char *text);
