// Work on values leaves none behind, whether it succeeds or dies.
#include <string>

#include "interpreter.h"

using ValueLeaks = InterpreterTest;

// The live values and shared keys after a second run of the sub are those after the first, which warmed up caches.
static void expect_no_growth(const std::string& sub_text, const char* code) {
    // The sub must outlast both runs, so it is retained here and released after the second census.
    // It is alive at both counts and so cancels out.
    SV* sub = retain(Vesk_eval_pv(sub_text.c_str(), true));
    auto census_after_a_run = [&] {
        enter_scope_with_temporaries();
        push_mark();
        Vesk_call_sv(sub, CALL_VOID | CALL_DISCARD);
        leave_scope_with_temporaries();
        // Counted only after the scope is left, so that temporaries freed on the way out are not
        // taken for leaks.
        return std::pair(VK_sv_count, VK_strtab->fields().KEYS);
    };
    auto warmed_up = census_after_a_run();
    // Equality is asked for, so a count that falls between the runs fails as well, as when
    // something shared is released once too often.
    EXPECT_EQ(census_after_a_run(), warmed_up) << code;
    release(sub);
}

TEST_F(ValueLeaks, NoValueOrKeyOutlivesItsStatement) {
    // Reading $fatal, assigning to it or using $object as a string dies, which breaks statements
    // off with their lists half built. Table's AUTOLOAD answers every method not defined there:
    // FIRSTKEY passes no key and gets "k", then NEXTKEY passes "k" and gets an empty list, so
    // %tied has one key.
    evaluate(
        R"(package Fatal { sub TIESCALAR { bless [] } sub FETCH { die } sub STORE { die } use overload '""' => sub { die } }
        package Table { sub TIEHASH { bless [] } sub TIEARRAY { bless [] } sub FETCHSIZE { 1 } sub AUTOLOAD { $_[1] ? () : "k" } }
        tie $fatal, "Fatal"; $object = tied $fatal; tie %tied, "Table"; tie @tied, "Table";
        %locked = (a => 1); Internals::SvREADONLY(%locked, 1); @frozen = 1; Internals::SvREADONLY(@frozen, 1);)");
    // Many of these use ++$n for a key or value because it differs on every pass. A constant key
    // that leaked would already be in the shared table after the first run, while a leaked new
    // number raises KEYS in the second.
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
        // The eval swallows the deaths that many of these statements are meant to cause. It runs
        // inside the loop, so all five passes take place even if each one dies.
        expect_no_growth("sub { eval { " + std::string(code) + " } for 1 .. 5 }", code);
    }
}

TEST_F(ValueLeaks, NoneFromTheQuickPaths) {
    // STORE keeps its values in the object's own array, so later passes overwrite slots 0 and 1
    // and the count stays level after the first run. While $Undone::keep is true, DESTROY stores a
    // new reference to the object being destroyed, which brings it back to life.
    evaluate(
        R"(package Store { sub TIEARRAY { bless [] } sub TIEHASH { bless {} } sub STORE { $_[0][$_[1]] = $_[2] } sub FETCH { "f" }
        sub FETCHSIZE { 1 } sub CLEAR { } sub EXTEND { } sub STORESIZE { } }
        package Plain { } package Undone { sub DESTROY { $Undone::kept = $_[0] if $Undone::keep } }
        tie @stored, "Store"; %g = (a => 1, b => 2);)");
    for (const char* code : {
             "my %h = (x => 'v' . ++$n); my @q = ('s' . $n); my @a = (delete $h{x}, shift @q, 'a' . $n, (keys %g)[0])",
             "my @a = map { 'x' . $_ } 1 .. 3; my @b = map { ($_) x 2 } @a; my @c = (@b = (@a, 'y' . $n))",
             "@stored = ('a' . ++$n, 'b' . $n); my %h; my @r = (%h = (k => 'v' . $n, k => 'w' . $n, 'odd' . $n))",
             "my @s = sort ('b' . ++$n, 'a', 'c' . chr 256); @s = reverse sort @s; @s = sort { $b cmp $a } @s",
             "my @s = ('b' . ++$n, 'a'); eval { @s = sort { die } @s }; my @u = sort map { chr(256) . $_ } @s",
             "my $j = join ',', 'a' . ++$n, 'b', chr(256); $j = join $j, $j, 'x' . $n; $j = join '', 1, 2.5",
             "my $h = { a => 1, a => 2, chr(256) => 3, ++$n => 4, 'odd' }",
             "my %h = map { ('k' . $_ => [$_]) } 1 .. 300; while (my ($k) = each %h) { delete $h{$k} }",
             "my %h = map { ($_ => 'v' . $_) } 1 .. 100; Internals::SvREADONLY(%h, 1); delete $h{$_} for 1 .. 60",
             "my $h = { u => undef, i => ++$n, s => 's' . $n, f => 1.5, r => [1], o => bless({}, 'Plain') }",
             "my $h = { g => \\%g, map { ('k' . $_ => $_ % 2 ? $_ : \"v$_\") } 1 .. 70 }; $h = { l => {} }",
             "my @o = (bless({}, 'Plain'), bless([], 'Plain'), bless(\\my $s, 'Undone'))",
             "local $Undone::keep = 1; { my $o = bless {}, 'Undone' } undef $Undone::kept",
             "my @a = (0, 1); $a[0] = 5; $a[1] = 2.5; my $x = $a[0] || $a[1] && $a[2] ? 1 : 2",
             "my %h = (k => 0); $h{k} = 7; my $x = ($h{k} or $h{z}) and $h{k} < 3 ? 1 : 2",
             "my @a = (1 .. 20000); my $s = 0; for (my $i = 0; $i < @a; $i += 100) { $s += $a[$i] }",
             "sub shifted { my $x = shift; my $y = shift; $x . $y } shifted('a' . ++$n, 'b')",
             "my @f = split /,/, 'a,b,c,' . ++$n; push @f, 'x' . $n, 2",
         }) {
        // Here a death is a failure: the final 1 makes a successful eval true, and anything else
        // is thrown again. The sort whose block dies needs an eval of its own for that reason.
        expect_no_growth("sub { for (1 .. 5) { eval { " + std::string(code) + "; 1 } or die $@ } }", code);
    }
}
