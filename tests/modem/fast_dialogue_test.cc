// The fast dialogue on virtual time: the setting, the initialisation, and answers that come
// in pieces or behind indications. Under both settings the same commands go out and the same
// answers are collected; with the fast dialogue each pause ends once the answer is whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/modem/at_exchange.h"
#include "daemon/modem/at_io.h"
#include "daemon/modem/modem_init.h"
#include "daemon/state/modem_state.h"
#include "tests/modem/line_modem.h"
#include "tests/support/fixture.h"

namespace
{

constexpr int modem_fd = 1000;
using strings = std::vector<std::string>;

struct setting_case {
    const char *name;
    const char *api_conf; // null: no file
    int fast;
    bool complaint;
};

const setting_case setting_cases[] = {
    {"no file", nullptr, 0, false},
    {"no key", "pdu-status=disable\n", 0, false},
    {"enable", "pdu-status=disable\nfast-dialogue=enable\n", 1, false},
    {"disable", "fast-dialogue=disable\n", 0, false},
    {"anything else", "fast-dialogue=yes\n", 0, true},
    {"case matters", "fast-dialogue=Enable\n", 0, true},
};

class fast_dialogue_setting : public modem_fixture
{
};

TEST_F(fast_dialogue_setting, only_enable_turns_it_on)
{
    for (const auto &c : setting_cases) {
        SCOPED_TRACE(c.name);
        if (c.api_conf != nullptr) {
            root.write_file("/var/config/api.conf", c.api_conf);
        }
        logs.clear();
        modem_state.fast_dialogue = 1 - c.fast;
        get_fast_dialogue();
        EXPECT_EQ(modem_state.fast_dialogue, c.fast);
        EXPECT_EQ(logs.contains("fast-dialogue"), c.complaint) << logs.dump();
    }
}

// One run of the dialogue on a fresh record and modem. answer gives the pieces of the
// modem's answer to a command, each with its delay after the command.
using pieces = std::vector<std::pair<int64_t, std::string>>;

struct dialogue_outcome {
    int result = 0;
    std::string answer;
    strings commands;
    std::string cmti_queue;
    int64_t elapsed_ms = 0;
};

class dialogue_run : public modem_fixture
{
  public:
    void TestBody() override {}

    void answer_with(std::function<pieces(const std::string &command)> answer)
    {
        modem.set_responder([this, answer](const std::string &command) {
            for (const auto &[after_ms, text] : answer(command)) {
                modem.reply_at(clock.now_ms() + after_ms, text);
            }
            return std::string();
        });
        clock.attach(modem_fd, &modem);
        modem_state.ttyfd = modem_fd;
    }

    // Runs step with the setting in api.conf, read as an initialisation reads it.
    dialogue_outcome go(bool fast, const std::function<int(char *answer, int size)> &step)
    {
        root.write_file("/var/config/api.conf",
                        fast ? "fast-dialogue=enable\n" : "fast-dialogue=disable\n");
        get_fast_dialogue();
        char answer[2048] = "";
        int64_t start = clock.now_ms();
        dialogue_outcome o;
        o.result = step(answer, static_cast<int>(sizeof answer) - 1);
        o.elapsed_ms = clock.now_ms() - start;
        o.answer = answer;
        o.commands = modem.commands();
        o.cmti_queue = modem_state.cmti_queue;
        return o;
    }

    line_modem modem;
};

using step_fn = std::function<int(char *answer, int size)>;

dialogue_outcome run_dialogue(bool fast, const std::function<pieces(const std::string &)> &answer,
                              const step_fn &step)
{
    auto run = std::make_unique<dialogue_run>();
    run->answer_with(answer);
    return run->go(fast, step);
}

int signal_query(char *answer, int size)
{
    return issue_command_and_return_OK_response(modem_fd, "AT+CSQ", answer, size);
}

int prompt_wait(char *answer, int size)
{
    if (at_command_write(modem_fd, "AT+CMGS=+4912345") != 0) {
        return -9;
    }
    return modem_wait_for_expected_response(modem_fd, answer, size, ">", 60);
}

struct piece_case {
    const char *name;
    pieces answer;
    step_fn step;
    int64_t default_ms;
    int64_t fast_ms;
};

const piece_case piece_cases[] = {
    // Read 1 s after the first bytes by default; at the last piece with the fast dialogue.
    {"split within the second",
     {{100, "\r\n+CSQ: 1"}, {400, "5,0\r\n\r\nO"}, {700, "K\r\n"}},
     signal_query,
     1100,
     700},
    // A whole line but no result yet: the fast dialogue waits its second out, then reads on.
    {"result after the second",
     {{100, "\r\n+CSQ: 15,0\r\n"}, {1500, "\r\nOK\r\n"}},
     signal_query,
     2500,
     1500},
    {"indication between command and result",
     {{100, "\r\n+CMTI: \"SM\",3\r\n"}, {600, "\r\n+CSQ: 15,0\r\n\r\nOK\r\n"}},
     signal_query,
     1100,
     600},
    {"indication split from the result",
     {{100, "\r\n+CMTI: \"SM\""}, {300, ",4\r\n\r\n+CSQ: 15,0\r"}, {1800, "\n\r\nOK\r\n"}},
     signal_query,
     2800,
     1800},
    {"error result", {{100, "\r\n+CME ERROR: 3"}, {200, "0\r\n"}}, signal_query, 4 * 1100, 4 * 200},
    {"prompt after a line end", {{100, "\r\n"}, {300, "> "}}, prompt_wait, 1100, 300},
    {"prompt behind an indication",
     {{100, "\r\n+CMTI: \"SM\",5\r\n"}, {250, "\r\n> "}},
     prompt_wait,
     1100,
     250},
};

TEST(fast_dialogue_pieces, same_answers_only_sooner)
{
    for (const auto &c : piece_cases) {
        SCOPED_TRACE(c.name);
        auto answer = [&c](const std::string &) { return c.answer; };
        dialogue_outcome slow = run_dialogue(false, answer, c.step);
        dialogue_outcome fast = run_dialogue(true, answer, c.step);
        EXPECT_EQ(fast.result, slow.result);
        EXPECT_EQ(fast.answer, slow.answer);
        EXPECT_FALSE(slow.answer.empty());
        EXPECT_EQ(fast.commands, slow.commands);
        EXPECT_EQ(fast.cmti_queue, slow.cmti_queue);
        EXPECT_EQ(slow.elapsed_ms, c.default_ms);
        EXPECT_EQ(fast.elapsed_ms, c.fast_ms);
    }
}

// The start-up list: the SIM reported ready with the answer to AT+WIND=9 or a while after it.
struct init_case {
    const char *name;
    pieces answer;      // to every other command
    pieces wind_answer; // to AT+WIND=9
    int64_t default_ms; // nine commands, each read 3 s after it was written
    int64_t fast_ms;
};

const pieces ok_answer = {{100, "\r\nOK\r\n"}};
const pieces ok_sim_ready = {{100, "\r\nOK\r\n\r\n+WIND: 4\r\n"}};

const init_case init_cases[] = {
    {"SIM ready with the answer", ok_answer, ok_sim_ready, 9 * 3000, 9 * 100},
    // The full pause after AT+WIND=9 took the indication in; the fast one waits for it
    // before the command that needs the SIM.
    {"SIM ready 2.6 s later",
     ok_answer,
     {{100, "\r\nOK\r\n"}, {2600, "\r\n+WIND: 4\r\n"}},
     9 * 3000,
     2600 + 8 * 100},
    // One read after the pause: it must not come while the answer is half there, nor at a
    // whole indication before the result.
    {"answers in pieces", {{100, "\r\nO"}, {400, "K\r\n"}}, ok_sim_ready, 9 * 3000, 8 * 400 + 100},
    {"indication before each answer",
     {{100, "\r\n+CDS: 2,1\r\n"}, {500, "\r\nOK\r\n"}},
     ok_sim_ready,
     9 * 3000,
     8 * 500 + 100},
};

TEST(fast_dialogue_init, same_commands_only_sooner)
{
    for (const auto &c : init_cases) {
        SCOPED_TRACE(c.name);
        auto answer = [&c](const std::string &command) {
            return command == "AT+WIND=9" ? c.wind_answer : c.answer;
        };
        auto init = [](char *, int) { return init_modem(modem_fd); };
        dialogue_outcome slow = run_dialogue(false, answer, init);
        dialogue_outcome fast = run_dialogue(true, answer, init);
        EXPECT_EQ(slow.result, 1);
        EXPECT_EQ(fast.result, slow.result);
        EXPECT_EQ(slow.commands.size(), 9u);
        EXPECT_EQ(fast.commands, slow.commands);
        EXPECT_EQ(slow.elapsed_ms, c.default_ms);
        EXPECT_EQ(fast.elapsed_ms, c.fast_ms);
    }
}

} // namespace
