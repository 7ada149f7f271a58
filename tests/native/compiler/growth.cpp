// Compile time grows in step with the program.
#include <ctime>

#include "interpreter.h"

using CompilerGrowth = InterpreterTest;

// Processor time, the best of two, for a sub made of so many pieces. A "#" in the piece becomes its number.
static double time_to_compile(const std::string& piece, int count) {
    std::string source = "my $x; sub {";
    for (int number = 0; number < count; ++number) {
        for (char c : piece) source += c == '#' ? std::to_string(number) : std::string(1, c);
    }
    source += "1 }";

    std::clock_t best = std::numeric_limits<std::clock_t>::max();
    for (int turn = 0; turn < 2; ++turn) {
        std::clock_t start = std::clock();
        Vesk_eval_pv(source.c_str(), true);
        best = std::min(best, std::clock() - start);
    }
    return best;
}

// Ten times the text takes about ten times as long; a quadratic step would make it a hundred.
TEST_F(CompilerGrowth, IsLinear) {
    const int few = getenv("I386_EMULATED") ? 200 : 5000;
    for (const char* piece : {"my $v# = $x + #;", "sub s# { $x }", "$x ? # :"}) {
        EXPECT_LT(time_to_compile(piece, 10 * few), 30 * time_to_compile(piece, few)) << piece;
    }
}
