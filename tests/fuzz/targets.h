// The fuzz targets. Each feeds arbitrary bytes to one part of a running interpreter. An input may be refused with any
// message, but must not crash, upset a sanitizer or break a law that the target knows.
#pragma once

#include <array>
#include <string>
#include <string_view>

struct FuzzTarget {
    std::string_view name;                       // also that of its folder in corpus/
    std::string (*run)(std::string_view input);  // the law that the input broke; empty when there is none
};

extern const std::array<FuzzTarget, 5> FUZZ_TARGETS;

// Readies the interpreter for the targets.
void prepare_for_fuzzing();
