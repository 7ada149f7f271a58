// A compilation that ends in the middle of a token leaves no value behind.
#include "interpreter.h"

using LexerLeaks = InterpreterTest;

// Each turn has its own scope and temporaries, so what a compilation merely borrowed is gone
// before the count is taken. Errors stay in $@ and do not end the loop.
static I32 live_values_after(const char* source, int turns) {
    while (turns-- > 0) {
        enter_scope_with_temporaries();
        Vesk_eval_pv(source, false);
        leave_scope_with_temporaries();
    }
    return VK_sv_count;
}

TEST_F(LexerLeaks, NoneAfterAnErrorOrAFatalWarning) {
    // Warnings become fatal, so that they too can cut a compilation short. The two subs give
    // -known and "new Class" something to refer to.
    evaluate("sub known { } sub Class::new { } $SIG{__WARN__} = sub { die @_ }; $^W = 1");
    for (const char* source : {
             R"("a$x@y[1]\U$z" . <<E . qw(a b);)"
             "\na\nE\n",
             R"(new Class; s/a$x/"b" . 1/e; y/a-c/d/; v1.2)",
             R"("a$x @{[ 1, 'b )",
             R"("a @{[ 1, , ) ]} b"; 2)",
             R"("a$x\q")",
             R"(s/a$x/b)",
             R"(s/a/b/c)",
             R"(s/$x[1 1]/b/)",
             R"(y/z-a/b/)",
             R"(1 . <<E)",
             R"(qw(a, b))",
             R"(sub f (x) { })",
             R"(sub g ($) h)",
             R"(sub h :a(1) :b( { })",
             R"(use Module 1__0;)",
             R"(1 2)",
             R"(1 'a')",
             R"(-known)",
             R"($x = word)",
             R"(1 *Word)",
             "format =\n@<\n1, 2 3\n.\n",
         }) {
        // Three turns create whatever is made once and then kept. From there ten more must leave
        // the count unchanged: one value lost per turn would show as ten.
        I32 settled = live_values_after(source, 3);
        EXPECT_EQ(live_values_after(source, 10), settled) << source;
    }
}
