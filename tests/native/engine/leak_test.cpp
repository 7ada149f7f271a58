// Every way into and out of a construct gives back the values and the stack room that it took.
#include "interpreter.h"

using EngineLeaks = InterpreterTest;

// Runs each body as a sub, first to warm it up and then for two rounds of turns, and expects what the measure sees to
// be the same after both rounds.
template <class Measure>
static void expect_steady(std::initializer_list<std::string> bodies, int turns, Measure measure) {
    for (const std::string& body : bodies) {
        ASSERT_EQ(evaluate(("*turn = sub { " + body + "; 1 }; turn()").c_str()), "1") << body;
        auto after_turns = [&] {
            for (int turn = 0; turn < turns; turn++) Vesk_call_argv("turn", CALL_DISCARD, nullptr);
            return measure();
        };
        auto before = after_turns();
        EXPECT_EQ(after_turns(), before) << body;
    }
}

TEST_F(EngineLeaks, NoneOverManyTurns) {
    evaluate(R"(sub plain { @_ } sub TIESCALAR { bless [] } sub FETCH { 1 } sub STORE { die if $armed && $armed-- }
                tie $tied, 'main')");
    expect_steady(
        {
            "my $x = [1]; sub { $x }->(2); main->plain(3); () = sub { caller 0 }->()",
            "eval { for my $s ('a' .. 'c') { for (@{[1]}) { sub { local @_ = 1; die [] }->(2) } } }",
            "eval 'my $x = 1; sub { $x }'; eval '1 + ;'; eval 'BEGIN { die }'; eval 'UNITCHECK { die }'",
            "sub { push @_, []; goto &plain }->(1); sub { @_ = 'a'; goto &utf8::encode }->()",
            "eval { my $x = []; sub { local $tied; $armed = 1; goto sub { $x } }->() }",
            "eval { sub { local $tied; $armed = 1; [] }->() }",
            "L: for (1, 2) { sub { eval 'next L' }->() } for (1) { map { goto M } [] } M: 1",
            "my @m = map { ([], \"$_\") } grep { [] } 1 .. 3; eval { map { die if $_; [] } 0, 1 }",
            "CORE::given ([1]) { CORE::when (qr/x/) { } CORE::when (sub { [] }) { CORE::continue } }",
            "local @INC = sub { \\'1', sub { 0 }, [] }; require Hooked; delete $INC{'Hooked.vm'}",
            "local @INC = sub { \\'1 + ;' }; eval { require Bad }; delete $INC{'Bad.vm'}",
            "my @s = sort { eval { die }; eval 'BEGIN { die }'; 0 } 1, 2",
        },
        10, [] { return std::tuple(VK_sv_count, VK_savestack_ix, VK_scopestack_ix, VK_tmps_ix, stack_height()); });
}

// What a long-lived program repeats gives back every value, those in the arenas too, which the leak checker still
// sees as reachable.
TEST_F(EngineLeaks, NoneFromTheWorkThatProgramsRepeat) {
    evaluate(
        R"(package Kept { sub TIESCALAR { bless [1] } sub FETCH { $_[0][0] } sub STORE { } *TIEHASH = *TIEHANDLE = \&TIESCALAR }
                open my $w, '>', 'file' or die; print $w "line\n"; close $w; our ($serial, $scalar, @array, %hash) = 0)");
    expect_steady(
        {
            "eval q{my $x = 'a' . $serial; sub { $x . 1 }->()} or die $@",
            "eval q{my $x = 'a'; sub { $x + ) }} and die",
            "my $x = 'a'; my $outer = sub { my $y = $x; sub { $x . $y } }; $outer->()->()",
            "eval { my @x = 1; sub { die [@_] }->(2) }; eval { die { a => 1 } }; eval { die qq{a\\n} }",
            "my $n = ++$serial; my $p = qr/(?<n>$n|b+)[c-e]?/; qq{x$n} =~ /x$p/ or die; eval { /($p/ }; my %c = %+",
            "local ($scalar, @array) = (1) x 2; local $hash{ ++$serial } = 1; local *glob = [1]; local $_ = 1",
            "tie my $x, 'Kept'; tie my %h, 'Kept'; tie *HANDLE, 'Kept'; $h{$x} = $h{k}; untie $x; untie *HANDLE",
            "my @x = map { qq{$_ a} } 2, 3, 1; @x = sort { lc $b cmp $a } @x; eval { @x = sort { die } @x }; @x = sort @x",
            "open my $f, '<', 'file' or die; my $l = <$f>; close $f; open my $g, '<', 'file'; $l = <$g>; open my $no, '<', 'none'",
        },
        20,
        [] { return std::tuple(VK_sv_count, VK_strtab->fields().KEYS, VK_savestack_ix, VK_tmps_ix, stack_height()); });
}
