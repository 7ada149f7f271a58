// What extensions see of the pattern engine: inversion lists, the optimiser's findings, and who owns what.
#include "interpreter.h"
#include "regex/program.h"

namespace {

using PatternEngine = InterpreterTest;

// The program is mortal, so a test can use it inside one expression and must not release it.
REGEXP* compiled(const char* text) { return mortal(Vesk_pregcomp(mortal_string(text), 0)); }
SV* range(UV first, UV last) { return Vesk__add_range_to_invlist(nullptr, first, last); }
// Makes the list mortal, so the caller hands over its count here. The text shows each range as two
// hexadecimal bounds, both inclusive.
std::string contents(SV* list) { return std::string(mortal(Vesk__invlist_contents(mortal(list)))->pv_view()); }

TEST_F(PatternEngine, CombinesInversionLists) {
    auto combined = [](auto operation, bool complement) {
        SV* result = nullptr;
        operation(mortal(range(0, 9)), mortal(range(5, 14)), complement, &result);
        return contents(result);
    };
    EXPECT_EQ(combined(Vesk__invlist_union_maybe_complement_2nd, false), "\n0000\t000E\n");
    EXPECT_EQ(combined(Vesk__invlist_intersection_maybe_complement_2nd, false), "\n0005\t0009\n");
    // Complementing the second list turns the intersection into a subtraction: 0..9 without 5..14
    // leaves 0..4.
    EXPECT_EQ(combined(Vesk__invlist_intersection_maybe_complement_2nd, true), "\n0000\t0004\n");
    // Ranges that touch are joined: 0..9 and 10..19 become one range up to 19, which is 0x13.
    EXPECT_EQ(contents(Vesk__add_range_to_invlist(range(0, 9), 10, 19)), "\n0000\t0013\n");
    EXPECT_EQ(contents(Vesk__add_range_to_invlist(range(256, UV_MAX), 300, 300)), "\n0100\tINFINITY\n");

    SV* property = range('A', 'A');
    // Inverting a property stops at the last Unicode code point, not at UV_MAX. 'A' is 0x41, so
    // the gaps around it are 0..0x40 and 0x42..0x10FFFF.
    Vesk__invlist_invert_prop(property);
    EXPECT_EQ(contents(property), "\n0000\t0040\n0042\t10FFFF\n");
}

// A missing optimisation changes no answer, so only this notices it.
TEST_F(PatternEngine, FindsShortcuts) {
    EXPECT_TRUE(compiled("abc")->has_extflag(RegexFlag::CHECK_ALL));
    // A dot does not match a newline, so if `.*foo` fails at the start of a line it fails
    // everywhere in that line, and only line starts need a try.
    EXPECT_TRUE(compiled(".*foo")->has_extflag(RegexFlag::ANCH_MBOL));
    EXPECT_TRUE(compiled("\\Gabc")->has_extflag(RegexFlag::ANCH_GPOS));
    // `a*` has no fixed length, so the start of the match cannot be computed back from \G.
    EXPECT_TRUE(compiled("a*\\Gb")->has_extflag(RegexFlag::GPOS_FLOAT));

    REGEXP* run = compiled("a+bc");
    // One a, then b and c, make 3. The last a of any run stands right before "bc", so "abc" is the
    // text to look for.
    EXPECT_EQ(run->fields().MINLEN, 3);
    EXPECT_EQ(Vesk_re_intuit_string(run)->pv_view(), "abc");
    EXPECT_TRUE(run->fields().INTFLAGS & ProgramFlag::SKIP_RUN);

    auto program = [](const char* text) { return compiled(text)->fields().PPRIVATE; };
    EXPECT_EQ(program("(a)*")->first_node()->type, Node::CURLYN);
    EXPECT_EQ(program("(?:ab)*")->first_node()->type, Node::CURLYM);
    EXPECT_EQ(program("foo|bar|baz")->first_node()->kind(), Node::TRIE);
    // The trailing \d keeps the pattern from being a bare trie, but the trie still serves to find
    // where a match can begin.
    EXPECT_EQ(program("(?:foo|bar)\\d")->start_class->kind(), Node::TRIE);
    EXPECT_EQ(program("x?\\d")->start_class->type, Node::ANYOF);
}

TEST_F(PatternEngine, FindsTheFirstPlausibleStart) {
    SV* subject = mortal_string("xxx1abc");
    auto start = [&](const char* text) {
        return Vesk_re_intuit_start(compiled(text), subject, subject->pv(), subject->pv_end(), 0, nullptr);
    };
    // "abc" is found at offset 4 and one digit must stand before it, which gives 3.
    EXPECT_EQ(start("\\dabc"), subject->pv() + 3);
    // "abd" is nowhere in the subject, so the answer is null.
    EXPECT_EQ(start("\\d+abd"), nullptr);
}

// Through the engine's table a subject is three pointers: \G stands at the subject's pos, or where `data` says when it
// has none, or at the start under EXEC_IGNORE_POS. A pattern with code runs on a copy, and all of those move with it.
TEST_F(PatternEngine, PlacesAMatchByTheTablesArguments) {
    evaluate(R"vesk(our $s = "xaab"; our $t = "xaab"; pos($s) = 1; our $scan = qr/\G(a+)/;
        our $code = qr/\G(?{ 1 })(a+)/; our $floating = qr/a(?{ 1 })\Ga/)vesk");
    auto found = [](const char* pattern, const char* name, I32 start, I32 gpos, U32 flags) -> std::string {
        REGEXP* rx = Vesk_get_sv(pattern, 0)->rv()->as<REGEXP>();
        SV* subject = Vesk_get_sv(name, 0);
        char* text = subject->pv();
        // The offset travels in the pointer's own bits; nothing is stored behind it.
        void* data = reinterpret_cast<void*>(gpos);
        if (!rx->engine().exec(rx, text + start, subject->pv_end(), text, 0, subject, data, flags)) return "none";
        return std::to_string(rx->group(0).start) + "-" + std::to_string(rx->group(0).end);
    };
    for (const char* pattern : {"scan", "code"}) {
        EXPECT_EQ(found(pattern, "s", 0, 0, 0), "1-3") << pattern;
        // $t has no pos, so \G stands at 2 and just one a is left to match. With 0 in the next
        // case it stands before the x, and nothing matches.
        EXPECT_EQ(found(pattern, "t", 0, 2, 0), "2-3") << pattern;
        EXPECT_EQ(found(pattern, "t", 0, 0, 0), "none") << pattern;
        EXPECT_EQ(found(pattern, "t", 1, 0, EXEC_IGNORE_POS), "1-3") << pattern;
        // The flag overrides the pos of 1: \G stands at 3, before the b.
        EXPECT_EQ(found(pattern, "s", 3, 0, EXEC_IGNORE_POS), "none") << pattern;
    }
    // The match starts one character before \G: the first a is at 1, \G at 2 and the second a
    // follows it. With \G at 1 the character before it is x.
    EXPECT_EQ(found("floating", "t", 0, 2, 0), "1-3");
    EXPECT_EQ(found("floating", "s", 0, 0, 0), "none");
}

TEST_F(PatternEngine, ACopyOutlivesItsMotherAndItsSubject) {
    REGEXP* mother = Vesk_pregcomp(mortal_string("(?<n>b+)c"), 0);
    REGEXP* copy = mortal(Vesk_reg_temp_copy(nullptr, mother));
    // The mother goes before the copy is first used, so the copy must hold on to whatever it
    // shares with her.
    Vesk_pregfree(mother);
    SV* subject = new_string("abbc");
    ASSERT_TRUE(Vesk_pregexec(copy, subject->pv(), subject->pv_end(), subject->pv(), 0, subject, false));
    // The capture is read only after the subject is gone, so "bb" must come from what the match
    // itself kept.
    release(subject);
    EXPECT_EQ(text_of(mortal(Vesk_reg_named_buff_fetch(copy, mortal_string("n"), 0))), "bb");
}

TEST_F(PatternEngine, LeavesNoValuesBehind) {
    // Work is broken off at different points: compilation fails after a group has been named, code
    // dies in the middle of a match, and `die` or `last` leaves a substitution half done.
    evaluate(R"vesk(sub turn {
        use re 'eval';
        eval { "ab" =~ $_ } for '(?<n>a)[\x{100}\w](', '(?<n>a)(*:m)[\x{100}]\k<m>', '(?:ab|cd)(?<=a+)', '(?{1})\2',
            '(a)(??{"b"})', 'a(?{die})';
        eval { (my $s = "aa") =~ s/(a)/die/ge };
        for my $once (1) { (my $s = "aa") =~ s/(a)/last/ge }
    })vesk");
    // Temporaries are freed before the count is read, so only values that something still holds
    // are counted.
    auto count_after = [](const char* source) {
        enter_scope_with_temporaries();
        evaluate(source);
        Vesk_free_tmps();
        leave_scope();
        return VK_sv_count;
    };
    // The first turns may fill caches that stay. After them, one value lost in each turn would
    // raise the count by 20.
    auto settled = count_after("turn() for 1 .. 3");
    EXPECT_EQ(count_after("turn() for 1 .. 20"), settled);
}

}  // namespace
