// Compiling gives back all that it took, whether it succeeds or fails, and wherever it fails.
#include <malloc.h>

#include "interpreter.h"

// Compiles many small sources again and again and compares two figures before and after: the
// interpreter's count of live values, and the bytes that the host's allocator has handed out. Each
// test supplies statements and says whether they must fail; expect_no_leak wraps them in nested
// subs and loops, warms up, and measures a run of compilations. The weak symbol has a null address
// when no sanitizer is linked in, and that choice decides both where the bytes come from and how
// many turns are made.
extern "C" [[gnu::weak]] size_t __sanitizer_get_current_allocated_bytes();

using CompilerLeaks = InterpreterTest;

// Ops come from the host's allocator.
static long host_bytes_in_use() {
    return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : mallinfo2().uordblks;
}

static void compile(const std::string& source, int times, bool fails) {
    while (times-- > 0) {
        enter_scope_with_temporaries();
        Vesk_eval_pv(source.c_str(), false);
        EXPECT_EQ(Vesk_errsv()->truth(), fails) << source << text_of(Vesk_errsv());
        leave_scope_with_temporaries();
    }
}

static void expect_no_leak(const std::string& statement, bool fails) {
    // The C library counts the blocks in its caches as used, and only many turns outweigh those.
    const int turns = __sanitizer_get_current_allocated_bytes ? 20 : 400;
    // The statement sits inside two closures and a loop, so an error strikes while all of these
    // are still half built.
    std::string source =
        "#line 1 x\nmy ($x, @a, %h); sub { my $y = $x . 1; for my $z (@a) { sub { $y . $z; " + statement + "; $x } } }";
    // Five turns go unmeasured, so that whatever only the first compilations set up is already
    // there when the figures are taken.
    compile(source, 5, fails);
    long values = VK_sv_count, bytes = host_bytes_in_use();
    compile(source, turns, fails);
    EXPECT_EQ(VK_sv_count, values) << statement;
    // Growth has to stay below one op a turn: a single op lost in each of 400 turns would already
    // reach the limit, while smaller noise passes.
    EXPECT_LT(host_bytes_in_use() - bytes, turns * static_cast<long>(sizeof(OP))) << statement;
}

TEST_F(CompilerLeaks, NoneWhenItSucceeds) {
    for (const char* statement :
         {"L: for (1 .. 3, 1 + 2) { next L; goto L }", "s/a$x/$1 . 1/e; tr/a/b/; m?a?; @g = split /a/; $g .= <F>",
          "@a = sort { $a <=> $b } map { $_ } grep /a/, @a", "0 and $x . 1; 1 while 0; 1 ? $g[1] : $h{a}; 1 / 0",
          "package Other; BEGIN { $^H{key} = 1 } eval $x; open my $f, $x; -e F; sub () { 1 }"}) {
        expect_no_leak(statement, false);
    }
}

TEST_F(CompilerLeaks, NoneAfterAnError) {
    for (const char* statement : {"$x + )", "\"a @{[ $x . ) ]}\"", "s/a/$x ]/e", "sub {{{", "'open", "$x + 1 = 2",
                                  "local $x", "$x . delete $x", "$x =~ /(/", "BEGIN { die }", "use No::Such $x . 1",
                                  "BEGIN { $^H |= 0x600 } word . $undeclared", "my sub f { $x }"}) {
        expect_no_leak(statement, true);
    }
}

TEST_F(CompilerLeaks, NoneWhenAConstructorDies) {
    // With the handler dying, a warning raised while an op is being built becomes an error at that
    // very point.
    evaluate("$^W = 1; $SIG{__WARN__} = sub { die @_ }; sub malformed(x) { }");
    std::string ten_errors;
    for (int i = 0; i < 10; ++i) ten_errors += "substr $x . 1;";
    for (const char* statement :
         {ten_errors.c_str(), "push @a", "if ($x = 1) { f($x) }", "$x & $x == 1", "f(1) while $x + 1, defined @a",
          "@a =~ s/a/$x/", "malformed($x . 1)", "for (@a) { $x + 1 }", "$x = sort @a", "my $v = $x if 0; my $w if 0",
          "@a = 1 .. 1e19", "f(split /a/g, $x)", "local $#a", "@a = map { 5; $x } @a", "@a->[$x . 1]"}) {
        expect_no_leak(statement, true);
    }
}
