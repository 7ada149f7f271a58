// The names of the host's signals. Entry i names signal i up to SIGNAL_LIMIT - 1, and the aliases follow.
#pragma once

#include <array>
#include <csignal>
#include <iterator>

namespace host {

struct Signal {
    const char* name;
    int number;
};

inline constexpr int SIGNAL_LIMIT = NSIG;  // one more than the highest signal number

// clang-format off
inline constexpr Signal SIGNALS[] = {
    {"ZERO", 0},         {"HUP", SIGHUP},     {"INT", SIGINT},       {"QUIT", SIGQUIT},   {"ILL", SIGILL},
    {"TRAP", SIGTRAP},   {"ABRT", SIGABRT},   {"BUS", SIGBUS},       {"FPE", SIGFPE},     {"KILL", SIGKILL},
    {"USR1", SIGUSR1},   {"SEGV", SIGSEGV},   {"USR2", SIGUSR2},     {"PIPE", SIGPIPE},   {"ALRM", SIGALRM},
    {"TERM", SIGTERM},   {"STKFLT", SIGSTKFLT}, {"CHLD", SIGCHLD},   {"CONT", SIGCONT},   {"STOP", SIGSTOP},
    {"TSTP", SIGTSTP},   {"TTIN", SIGTTIN},   {"TTOU", SIGTTOU},     {"URG", SIGURG},     {"XCPU", SIGXCPU},
    {"XFSZ", SIGXFSZ},   {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},   {"WINCH", SIGWINCH}, {"IO", SIGIO},
    {"PWR", SIGPWR},     {"SYS", SIGSYS},     {"NUM32", 32},         {"NUM33", 33},       {"RTMIN", 34},
    {"NUM35", 35}, {"NUM36", 36}, {"NUM37", 37}, {"NUM38", 38}, {"NUM39", 39}, {"NUM40", 40}, {"NUM41", 41},
    {"NUM42", 42}, {"NUM43", 43}, {"NUM44", 44}, {"NUM45", 45}, {"NUM46", 46}, {"NUM47", 47}, {"NUM48", 48},
    {"NUM49", 49}, {"NUM50", 50}, {"NUM51", 51}, {"NUM52", 52}, {"NUM53", 53}, {"NUM54", 54}, {"NUM55", 55},
    {"NUM56", 56}, {"NUM57", 57}, {"NUM58", 58}, {"NUM59", 59}, {"NUM60", 60}, {"NUM61", 61}, {"NUM62", 62},
    {"NUM63", 63}, {"RTMAX", 64},
    {"IOT", SIGIOT}, {"CLD", SIGCHLD}, {"POLL", SIGPOLL},
};
// clang-format on

inline constexpr int SIGNAL_COUNT = std::size(SIGNALS);  // the entries, aliases included

// The table as two parallel arrays, ended by null and by 0.
constexpr std::array<const char*, SIGNAL_COUNT + 1> signal_names() {
    std::array<const char*, SIGNAL_COUNT + 1> names{};
    for (int i = 0; i < SIGNAL_COUNT; i++) names[i] = SIGNALS[i].name;
    return names;
}

constexpr std::array<int, SIGNAL_COUNT + 1> signal_numbers() {
    std::array<int, SIGNAL_COUNT + 1> numbers{};
    for (int i = 0; i < SIGNAL_COUNT; i++) numbers[i] = SIGNALS[i].number;
    return numbers;
}

static_assert(
    [] {
        for (int i = 0; i < SIGNAL_LIMIT; i++) {
            if (SIGNALS[i].number != i) return false;
        }
        return true;
    }(),
    "entry i must name signal i");

}  // namespace host
