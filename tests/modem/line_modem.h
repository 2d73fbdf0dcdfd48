// A small scripted modem for the modem-link tests: the daemon's writes are split into
// commands at each carriage return, a responder chooses the answer to each, and the answer
// becomes readable a little later on the virtual clock. Pushed text can be timed as well.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "tools/modemsim/fake_platform.h"

class line_modem : public byte_device
{
  public:
    using responder = std::function<std::string(const std::string &command)>;

    explicit line_modem(responder answer = nullptr, int64_t delay_ms = 100)
        : answer_(std::move(answer)), delay_ms_(delay_ms)
    {
    }

    void set_responder(responder answer)
    {
        answer_ = std::move(answer);
    }

    void receive(const char *bytes, size_t n, int64_t now_ms) override
    {
        byte_device::receive(bytes, n, now_ms);
        for (size_t i = 0; i < n; ++i) {
            if (bytes[i] != '\r') {
                partial_ += bytes[i];
                continue;
            }
            commands_.push_back(partial_);
            times_ms_.push_back(now_ms);
            std::string reply = answer_ ? answer_(partial_) : std::string();
            partial_.clear();
            if (!reply.empty()) {
                reply_at(now_ms + delay_ms_, reply);
            }
        }
    }

    const std::vector<std::string> &commands() const
    {
        return commands_;
    }
    const std::vector<int64_t> &command_times_ms() const
    {
        return times_ms_;
    }
    int count(const std::string &command) const
    {
        int n = 0;
        for (const auto &c : commands_) {
            n += c == command ? 1 : 0;
        }
        return n;
    }

  private:
    responder answer_;
    int64_t delay_ms_;
    std::string partial_;
    std::vector<std::string> commands_;
    std::vector<int64_t> times_ms_;
};

// Answers "OK" to everything.
inline std::string answer_ok(const std::string &)
{
    return "\r\nOK\r\n";
}
