// Process priorities: OS/2's classes and levels, followed by Linux's nice value.
//
// The 128 priorities are ranked by urgency, from idle at level 0 to time-critical at level 31. Regular at level 0,
// where every process starts, stands for nice 0; the less urgent ones share nice 1 to 19 and the more urgent ones
// nice -1 to -20, each in order. The class and level themselves are kept, so they read back as they were set.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "host/kernel.h"

namespace host {

namespace {

constexpr int NICE_LEAST_URGENT = 19;
constexpr int NICE_MOST_URGENT = -20;
constexpr int HIGHEST_LEVEL = PRIORITY_LEVELS - 1;
constexpr int NEUTRAL_RANK = PRIORITY_LEVELS;  // regular at level 0
constexpr int HIGHEST_RANK = std::size(CLASSES_BY_URGENCY) * PRIORITY_LEVELS - 1;

// What each process that was given a priority here was given, by pid.
std::map<int, uint16_t> given_priorities;

int ceiling_of(int dividend, int divisor) { return (dividend + divisor - 1) / divisor; }

uint8_t class_of(uint16_t word) { return word >> PRIORITY_WORD_SHIFT; }
int level_of(uint16_t word) { return word & PRIORITY_LEVEL_MASK; }
uint16_t word_of(uint8_t priority_class, int level) { return priority_class << PRIORITY_WORD_SHIFT | level; }

bool is_class(uint8_t priority_class) {
    return std::ranges::find(CLASSES_BY_URGENCY, priority_class) != std::end(CLASSES_BY_URGENCY);
}

// The place of a word that this file made among all priorities, 0 for the least urgent.
int rank_of(uint16_t word) {
    return (std::ranges::find(CLASSES_BY_URGENCY, class_of(word)) - std::begin(CLASSES_BY_URGENCY)) * PRIORITY_LEVELS +
           level_of(word);
}

uint16_t word_at_rank(int rank) { return word_of(CLASSES_BY_URGENCY[rank / PRIORITY_LEVELS], rank % PRIORITY_LEVELS); }

int nice_at_rank(int rank) {
    if (rank < NEUTRAL_RANK) return ceiling_of((NEUTRAL_RANK - rank) * NICE_LEAST_URGENT, NEUTRAL_RANK);
    return -ceiling_of((rank - NEUTRAL_RANK) * -NICE_MOST_URGENT, HIGHEST_RANK - NEUTRAL_RANK);
}

// Of the ranks that share a nice value, the least urgent.
int rank_of_nice(int nice) {
    nice = std::clamp(nice, NICE_MOST_URGENT, NICE_LEAST_URGENT);
    if (nice >= 0) return NEUTRAL_RANK - nice * NEUTRAL_RANK / NICE_LEAST_URGENT;
    return NEUTRAL_RANK + (-nice - 1) * (HIGHEST_RANK - NEUTRAL_RANK) / -NICE_MOST_URGENT + 1;
}

Status query_nice(int pid, int* nice) {
    errno = 0;
    *nice = getpriority(PRIO_PROCESS, pid);
    return status_of(errno);
}

uint16_t word_for(int pid, int nice) {
    auto given = given_priorities.find(pid);
    if (given != given_priorities.end() && nice_at_rank(rank_of(given->second)) == nice) return given->second;
    return word_at_rank(rank_of_nice(nice));
}

}  // namespace

Status query_process_priority(int pid, uint16_t* word) {
    if (!pid) pid = getpid();
    int nice;
    if (Status status = query_nice(pid, &nice)) return status;
    *word = word_for(pid, nice);
    return Error::NONE;
}

// The nearest thing to a process's tree is the group that it leads. A nice value that need not change is left alone,
// so that an unprivileged process may move among the priorities that share it.
Status set_process_priority(PriorityScope scope, uint8_t priority_class, int level_delta, int pid) {
    bool known_class = priority_class == PriorityClass::UNCHANGED || is_class(priority_class);
    if (!known_class || std::abs(level_delta) > HIGHEST_LEVEL) return Error::BAD_PARAMETER;
    if (!pid) pid = getpid();
    int nice;
    if (Status status = query_nice(pid, &nice)) return status;

    uint16_t word = word_for(pid, nice);
    bool same_class = priority_class == PriorityClass::UNCHANGED;
    int level = std::clamp((same_class ? level_of(word) : 0) + level_delta, 0, HIGHEST_LEVEL);
    word = word_of(same_class ? class_of(word) : priority_class, level);

    int new_nice = nice_at_rank(rank_of(word));
    bool whole_group = scope == PriorityScope::process_tree && getpgid(pid) == pid;
    if ((whole_group || new_nice != nice) && setpriority(whole_group ? PRIO_PGRP : PRIO_PROCESS, pid, new_nice) < 0) {
        return status_of(errno);
    }
    given_priorities[pid] = word;
    return Error::NONE;
}

}  // namespace host
