// A run loop that an embedder installs in place of the standard one is shown every op, one a turn.
#include <array>

#include "interpreter.h"

namespace {

using RunLoopOfItsOwn = InterpreterTest;

std::array<int, OP_TYPE_COUNT> turns_of_type;

int counting_loop() {
    do {
        turns_of_type[VK_op->type]++;
    } while ((VK_op = VK_op->ppaddr()));
    VK_tainted = false;
    return 0;
}

// Defines the subs of `program`, then calls `sub` under the counting loop.
void count_turns(const char* program, const char* sub) {
    ASSERT_EQ(evaluate(program), "1");
    turns_of_type = {};
    RunLoop standard = std::exchange(VK_runops, counting_loop);
    Vesk_call_argv(sub, CALL_DISCARD, nullptr);
    VK_runops = standard;
}

// Named calls with and without arguments, some of them computed, a method, a closure made and called with none, and
// arguments shifted and copied into lexicals: the standard loop would make each call, or begin the statement after, in
// the turn of an op before.
constexpr const char* CALLS = R"(
    package Watched;
    sub none { 1 }
    sub inner { return $_[0] }
    sub outer { my $w = shift; my $v = inner($w); $v }
    sub method { $_[0] }
    sub pair { my ($p, $q) = @_; $q }
    sub computed { my $k = shift; Watched->method($k - 1); inner($k - 1, $k) }
    sub run_all {
        my $c = sub { none() }; none(); outer(1); outer(2); Watched->method; $c->(); inner(3); pair(4, 5); computed(6)
    }
    1;
)";

TEST_F(RunLoopOfItsOwn, SeesEveryStatementAndEveryCall) {
    count_turns(CALLS, "Watched::run_all");

    // run_all has 9 statements, none 1 (called twice), outer 3 (twice), inner 1 (four times), method 1 (twice), pair
    // 2, computed 3 and the closure 1. The call of run_all itself is made before the loop starts.
    EXPECT_EQ(turns_of_type[OP_NEXTSTATE], 9 + 2 + 6 + 4 + 2 + 2 + 3 + 1);
    EXPECT_EQ(turns_of_type[OP_ENTERSUB], 2 + 2 + 4 + 2 + 1 + 1 + 1);
    EXPECT_EQ(turns_of_type[OP_LEAVESUB], 1 + 2 + 2 + 4 + 2 + 1 + 1 + 1);
    EXPECT_EQ(turns_of_type[OP_METHOD_NAMED], 2);
    // A mark for each call but run_all's, two for the list assignment and one for the reference to the closure.
    EXPECT_EQ(turns_of_type[OP_PUSHMARK], 2 + 2 + 4 + 2 + 1 + 1 + 1 + 2 + 1);
    EXPECT_EQ(turns_of_type[OP_SUBTRACT], 2);
    EXPECT_EQ(turns_of_type[OP_ANONCODE], 1);
    EXPECT_EQ(turns_of_type[OP_REFGEN], 1);
}

// Operators whose operands are lexicals and constants, and elements of a reference's containers: the standard loop
// would do an operator's or an element's work in the turn of the op before it.
constexpr const char* OPERATORS = R"(
    package Watched;
    sub operate {
        my ($x, $y, $h, @a) = (2, 3, { k => { j => 1 } }, 1, 2);
        my $s = $x - 1;
        my $t = 5 - $y;
        my $u = ($x + $y) * 2;
        my $b = $u < 4 ? 1 : 0;
        $a[$x] = $h->{k}{j};
        $s + $t + $b
    }
    1;
)";

TEST_F(RunLoopOfItsOwn, SeesEveryOperatorAndEveryElement) {
    count_turns(OPERATORS, "Watched::operate");

    EXPECT_EQ(turns_of_type[OP_SUBTRACT], 2);
    EXPECT_EQ(turns_of_type[OP_ADD], 3);
    EXPECT_EQ(turns_of_type[OP_MULTIPLY], 1);
    EXPECT_EQ(turns_of_type[OP_LT], 1);
    EXPECT_EQ(turns_of_type[OP_HELEM], 2);
    EXPECT_EQ(turns_of_type[OP_AELEM], 1);
}

// Loops over integers, as a sieve has: the standard loop would end a turn, and begin the next with its test, in the
// turn of the step or of the body's last op, and take a constant into an element, or a branch on an element, in the
// turn of the op before.
constexpr const char* LOOPS = R"(
    package Watched;
    sub loop {
        my @a = (0) x 10;
        for (my $i = 0; $i <= 9; $i += 3) { $a[$i] = 1 }
        my ($j, $n) = (0, 2);
        while ($j < 4) { $j += $n }
        for my $k (0 .. 2) { next if $a[$k]; $j++ }
        $j
    }
    1;
)";

TEST_F(RunLoopOfItsOwn, SeesEveryTurnOfALoop) {
    count_turns(LOOPS, "Watched::loop");

    // The C-style loop has an end of turn before its first test, then four turns and five tests; the while loop two
    // turns and three tests; the foreach three turns, the first of them ended by `next`, and four steps.
    EXPECT_EQ(turns_of_type[OP_UNSTACK], 1 + 4 + 2 + 3);
    EXPECT_EQ(turns_of_type[OP_LE], 5);
    EXPECT_EQ(turns_of_type[OP_LT], 3);
    EXPECT_EQ(turns_of_type[OP_ADD], 4 + 2);
    EXPECT_EQ(turns_of_type[OP_AELEM], 4 + 3);
    EXPECT_EQ(turns_of_type[OP_SASSIGN], 1 + 4);  // the first step, and each element
    EXPECT_EQ(turns_of_type[OP_ITER], 4);
    EXPECT_EQ(turns_of_type[OP_NEXT], 1);
    EXPECT_EQ(turns_of_type[OP_PREINC], 2);
}

// A doubly recursive step, a sum of quotients and products of its arguments, and a scan of fields whose captures go
// into lexicals: the standard loop would work out a call's argument, leave a sub in the turn of its last operator,
// choose a branch in a comparison's turn and copy the captures in the turn of their mark.
constexpr const char* STEPS = R"(
    package Watched;
    sub fib { my $n = shift; return $n < 2 ? $n : fib($n - 1) + fib($n - 2) }
    sub e { my ($i, $j) = @_; 1.0 / (($i + $j) * ($i + $j + 1) / 2 + $i + 1) }
    sub fields {
        my $line = shift;
        my $n = 0;
        while ($line =~ /\G(\w)(,)?(;)?/gc) { my ($w, $c, $s) = ($1, $2, $3); $n++ }
        $n
    }
    sub steps { fib(4); e(1, 2); fields("a,b,c") }
    1;
)";

TEST_F(RunLoopOfItsOwn, SeesEveryOpOfTheRecursiveStepArithmeticAndCaptures) {
    count_turns(STEPS, "Watched::steps");

    // fib(4) is nine calls, four of which make two more; e has five sums, a product and two quotients; the scan
    // matches three fields and fails once.
    EXPECT_EQ(turns_of_type[OP_ENTERSUB], 3 + 8);
    EXPECT_EQ(turns_of_type[OP_LT], 9);
    EXPECT_EQ(turns_of_type[OP_COND_EXPR], 9);
    EXPECT_EQ(turns_of_type[OP_SUBTRACT], 8);
    EXPECT_EQ(turns_of_type[OP_ADD], 4 + 5);
    EXPECT_EQ(turns_of_type[OP_MULTIPLY], 1);
    EXPECT_EQ(turns_of_type[OP_DIVIDE], 2);
    EXPECT_EQ(turns_of_type[OP_SHIFT], 9 + 1);
    EXPECT_EQ(turns_of_type[OP_MATCH], 4);
    EXPECT_EQ(turns_of_type[OP_AASSIGN], 1 + 3);
    EXPECT_EQ(turns_of_type[OP_GVSV], 3 * 3);
    EXPECT_EQ(turns_of_type[OP_NEXTSTATE], 9 * 2 + 2 + 3 + 3 * 2 + 1 + 3);
}

}  // namespace
