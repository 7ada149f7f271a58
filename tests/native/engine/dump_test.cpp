// Escaped strings, summaries and dumps of values and ops, and the tracing run loop.
#include "interpreter.h"

namespace {

using Dump = InterpreterTest;

// What the body writes to standard error, with every address as ADDR.
template <class Body>
std::string output_of(Body body) {
    testing::internal::CaptureStderr();
    body();
    // The interpreter buffers its own handle, so text still waiting there would be missing from
    // the capture without this flush.
    Vesk_VeskIO_flush(Vesk_VeskIO_stderr());
    // The text goes through $_, on which the tr and s in the next line work.
    Vesk_get_sv("_", LOOKUP_ADD)->set_text(testing::internal::GetCapturedStderr());
    // Only runs of five or more hex digits count as addresses: 0x7f12ab becomes ADDR, while a
    // short number such as 0x10 stays readable.
    return evaluate("tr/\r//dr =~ s/0x[0-9a-f]{5,}/ADDR/gr");
}

// The search resumes at the start of the piece just found, not after it, so neighbouring pieces
// may overlap, but two equal pieces would both match the same place. A failed assertion leaves
// only this helper; the calling test goes on.
void expect_in_order(const std::string& text, std::initializer_list<std::string> pieces) {
    size_t position = 0;
    for (const std::string& piece : pieces) {
        position = text.find(piece, position);
        ASSERT_NE(position, std::string::npos) << "no " << piece << " in its place in\n" << text;
    }
}

SV* value_of(const char* source) { return Vesk_eval_pv(source, true); }

TEST_F(Dump, StringsAreEscaped) {
    struct {
        std::string_view text;
        // Zero sets no limit. An escape is never cut in half: with a limit of 2, the two
        // characters of \n no longer fit after the "a" and are dropped whole.
        STRLEN max;
        U32 flags;
        // An octal escape takes three digits only when a digit follows, since \7 before "1" would
        // read as \71; before a letter \7 is enough. ESCAPE_PERCENT makes % the escape character,
        // so a quote becomes %" and a percent sign %%.
        const char* shown;
    } cases[] = {
        {"\a1\aa\n\\\"", 0, 0, "\\0071\\7a\\n\\\\\""},
        {std::string_view("\a1", 1), 0, 0, "\\7"},
        {"a\"%\\", 0, ESCAPE_QUOTE | ESCAPE_PERCENT, "\"a%\"%%\\\""},
        {"abcdefgh", 5, ESCAPE_QUOTE | ESCAPE_ELLIPSIS, "\"abcde\"..."},
        {"a\n", 2, ESCAPE_ANGLE_BRACKETS, "<a>"},
        {"\xc4\x80\xc3\xa9", 0, ESCAPE_DETECT_UTF8, "\\x{100}\\351"},
        {"\xe9\t", 0, ESCAPE_NON_ASCII | ESCAPE_NO_BACKSLASH, "\\x{e9}\t"},
        {"\xc4\x80z", 0, ESCAPE_UTF8 | ESCAPE_FIRST_CHAR, "100"},
    };
    for (auto [text, max, flags, shown] : cases) {
        EXPECT_STREQ(Vesk_pv_pretty(Vesk_sv_newmortal(), text.data(), text.size(), max, nullptr, nullptr, flags),
                     shown);
    }
}

TEST_F(Dump, AValueIsSummarised) {
    EXPECT_STREQ(Vesk_sv_peek(nullptr), "VOID");
    EXPECT_STREQ(Vesk_sv_peek(&VK_sv_yes), "SV_YES");
    // Each reference followed adds one backslash, so a reference to a reference to 5 gives two. A
    // variable that refers to itself would go on forever; its summary stops with dots after three.
    for (auto [source, summary] : {std::pair{"\\\\5", "\\\\IV(5)"},
                                   {"1.5", "NV(1.5)"},
                                   {"qq(\\x{100})", "PV(\"\\304\\200\"\\0) [UTF8 \"\\x{100}\"]"},
                                   {"\\&utf8::encode", "\\CV(encode)"},
                                   {"my $r; $r = \\$r", "\\\\\\..."}}) {
        EXPECT_STREQ(Vesk_sv_peek(value_of(source)), summary);
    }
}

TEST_F(Dump, AValueIsShownInFull) {
    // Vesk_newRV_noinc takes over the only reference to the integer, hence a count of 1 inside as
    // well as outside.
    EXPECT_EQ(output_of([] { Vesk_sv_dump(mortal(Vesk_newRV_noinc(Vesk_newSViv(-5)))); }),
              "SV = IV(ADDR) at ADDR\n  REFCNT = 1\n  FLAGS = (TEMP,ROK)\n  RV = ADDR\n"
              "    SV = IV(ADDR) at ADDR\n      REFCNT = 1\n      FLAGS = (IOK,pIOK)\n      IV = -5\n");

    // The source is evaluated when the inner lambda is created, before output_of starts capturing,
    // so only the dump itself is compared.
    auto dump_of = [](const char* source) { return output_of([value = value_of(source)] { Vesk_sv_dump(value); }); };
    // The shift moves the start of the array past the freed slot, which shows as offset 1. FILL is
    // the last index, so 'x' and the reference to the array give 1.
    expect_in_order(dump_of("my @a = (0, 'x'); shift @a; push @a, \\@a; \\@a"),
                    {"SV = PVAV", "(offset=1)", "FILL = 1", "FLAGS = (REAL)", "Elt No. 0", "\"x\"\\0", "Elt No. 1"});
    // The pair counts read as chain length and number of buckets: with one key, seven of the eight
    // buckets are empty and one holds a single entry.
    expect_in_order(dump_of("bless { key => 1 }, 'Class'"),
                    {"OBJECT,SHAREKEYS", "STASH = ADDR\t\"Class\"", "(0:7, 1:1)", "hash quality = 100.0%", "KEYS = 1",
                     "Elt \"key\" HASH = ", "IV = 1"});
    expect_in_order(dump_of("my $x; sub ($) { $x }"), {"SV = PVCV", "ANON,CLONED", "PROTOTYPE = \"$\"",
                                                       "\"main\" :: \"__ANON__\"", "\"$x\"", "(UNIQUE)"});
    expect_in_order(dump_of("\\*STDOUT"), {"SV = PVGV", "MULTI", "NAME = \"STDOUT\"", "EGV = ADDR\t\"STDOUT\""});
    expect_in_order(dump_of("*STDIN{IO}"), {"SV = PVIO", "PAGE_LEN = 60", "TYPE = '<'"});
    expect_in_order(dump_of("qr/^(a)/i"), {"SV = REGEXP", "\"(?^i:^(a))\"", "(PMf_FOLD,ANCH_BOL", "NPARENS = 1"});
    expect_in_order(dump_of("\\substr $s = 'abc', 1"), {"SV = PVLV", "&VK_vtbl_substr", "TYPE = x", "TARGOFF = 1"});
    expect_in_order(dump_of("@K::ISA = 'L'; K->can('m'); \\%K::"), {"NAME = \"K\"", "MRO_WHICH = \"dfs\""});
    expect_in_order(dump_of("sub TIEHASH { bless [\\%h] } tie %h, 'main'; \\%h"), {"MG_TYPE = VESK_MAGIC_tied(P)"});
}

TEST_F(Dump, OpsAreShownWithTheirNumbers) {
    // The last assignment makes the package contain itself, so a walk through nested packages must
    // notice the cycle to come to an end.
    evaluate("package Shown; sub one { L: $x =~ /a/g and return 5 } sub stub; $Shown::{'Self::'} = *Shown::;");
    auto dump = [] { Vesk_dump_packsubs(Vesk_get_hv("Shown::", 0)); };
    std::string text = output_of(dump);
    expect_in_order(text, {"\nSUB Shown::one = {\n1   TYPE = leavesub  ===> NULL\n", "PRIVATE = (REFCOUNTED)",
                           "PACKAGE = \"Shown\"", "LABEL = \"L\"", "TYPE = and", "OTHER ===> ", "PMf_PRE /a)/",
                           "GLOBAL", "(was rv2sv)", "GV = Shown::x", "SV = IV(5)"});
    // Dumping again gives the same text, op numbers included, so a dump may not carry its
    // numbering over into the next one.
    EXPECT_EQ(output_of(dump), text);
    expect_in_order(output_of([] { Vesk_dump_all(); }), {"TYPE = leave  ===> NULL", "\nSUB utf8::encode = (xsub ADDR"});
}

TEST_F(Dump, TheDebuggingLoopTracesAndCounts) {
    evaluate("sub traced { my $n = 4; $n + $g }");
    std::string text = output_of([] {
        VK_runops = VK_runops_dbg;
        VK_debug = debug_trace | debug_profile;
        Vesk_call_argv("traced", CALL_DISCARD, nullptr);
        VK_debug = 0;
        Vesk_debprofdump();
    });
    // The trace comes first, then the profile. Both `my $n` and the later `$n` run as padsv, which
    // makes two, and each of the two statements has its nextstate.
    expect_in_order(text, {"(IV(4))\n($n)\n", "(main::g)\n", "    2 padsv\n", "    1 add\n", "    2 nextstate\n"});
}

}  // namespace
