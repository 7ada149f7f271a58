// What a method call costs. It is measured in processor time, which scripts cannot read.
#include <algorithm>
#include <ctime>

#include "interpreter.h"

using MethodCache = InterpreterTest;

static clock_t cost_of(const char* source) {
    clock_t start = clock();
    EXPECT_EQ(evaluate(source), "found");
    return clock() - start;
}

// A search would be many times slower; the best of several turns is steady under load.
TEST_F(MethodCache, DepthCostsNothing) {
    evaluate(R"(sub Level0::m { "found" } @{"Level${_}::ISA"} = "Level" . ($_ - 1) for 1 .. 50;
                sub calls { my $object = bless [], shift; $object->m for 1 .. 3000; $object->m })");
    clock_t shallow = cost_of("calls('Level1')"), deep = cost_of("calls('Level50')");
    for (int turn = 0; turn < 4; turn++) {
        shallow = std::min(shallow, cost_of("calls('Level1')"));
        deep = std::min(deep, cost_of("calls('Level50')"));
    }
    EXPECT_LT(deep, 2 * shallow);
}
