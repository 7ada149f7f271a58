// Work on values leaves none behind, whether it succeeds or dies.
#include "interpreter.h"

using ValueLeaks = InterpreterTest;

TEST_F(ValueLeaks, NoValueOrKeyOutlivesItsStatement) {
    evaluate(
        R"(package Fatal { sub TIESCALAR { bless [] } sub FETCH { die } sub STORE { die } use overload '""' => sub { die } }
        package Table { sub TIEHASH { bless [] } sub TIEARRAY { bless [] } sub FETCHSIZE { 1 } sub AUTOLOAD { $_[1] ? () : "k" } }
        tie $fatal, "Fatal"; $object = tied $fatal; tie %tied, "Table"; tie @tied, "Table";
        %locked = (a => 1); Internals::SvREADONLY(%locked, 1); @frozen = 1; Internals::SvREADONLY(@frozen, 1);)");
    for (const char* code : {
             "my %h = (++$n => 1, chr(256) . $n => 2); delete $h{ each %h }; my @keys = keys %h",
             "my %h = map { chr(0) x $_, 1 } 1 .. 40; %h = (++$n, 1)",
             "my @all = (%tied, @tied, $tied{ ++$n }, delete $tied{k}, exists $tied[0]); each %tied; keys %tied",
             "my $g = *STDIN; $g = ${ qr/a/ }; $g .= 1; local *h = [$g]; local *h = sub { $g }",
             "my $x = sprintf '%vd %s %y', ++$n, chr 256; $x = sprintf '%s', $object",
             "my $x = [1, $fatal]",
             "my $x = { a => 1, b => $fatal }",
             "my $x = { a => 1, $object => 1 }",
             "my @a = (1, $fatal)",
             "my %h = (a => $fatal)",
             "my %h = ($object => 1)",
             "my @a; push @a, $fatal",
             "my @a; unshift @a, $fatal",
             "$locked{ ++$n } = 1",
             "%locked = (++$n => 1)",
             "push @frozen, 1",
             "my @a; $a[1 << 30] = 1",
         }) {
        SV* sub = retain(Vesk_eval_pv(("sub { eval { " + std::string(code) + " } for 1 .. 5 }").c_str(), true));
        auto census_after_a_run = [&] {
            enter_scope_with_temporaries();
            push_mark();
            Vesk_call_sv(sub, CALL_VOID | CALL_DISCARD);
            leave_scope_with_temporaries();
            return std::pair(VK_sv_count, VK_strtab->fields().KEYS);
        };
        auto warmed_up = census_after_a_run();
        EXPECT_EQ(census_after_a_run(), warmed_up) << code;
        release(sub);
    }
}
