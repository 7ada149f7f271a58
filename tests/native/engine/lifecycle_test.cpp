// An embedder's view of an interpreter's end, and of the next one's start.
#include "interpreter.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Null unless a sanitizer is linked in, so its address has to be tested before a call.
extern "C" [[gnu::weak]] size_t __sanitizer_get_current_allocated_bytes();

// Leaves behind much that a teardown must cope with: an object that holds itself, directly and
// through a closure, which reference counts alone would never free, a signal handler, a changed
// environment, an open handle, and errors caught inside a sort and an eval.
static const char BUSY_PROGRAM[] = R"(
    use strict; use warnings;
    our $count++;
    sub twice { 2 * shift }
    sub DESTROY { }
    our $cycle = bless []; push @$cycle, $cycle, sub { $cycle };
    $ENV{SETTING} = "\x{100}" =~ /\w/ . uc "\xe9" =~ s/(.)/<$1>/r;
    $SIG{USR1} = sub { };
    my @sorted = sort { eval { die }; $a <=> $b } 2, 1;
    eval '1 + ;';
    open our $file, '>', \my $text or die;
    END { }
)";

TEST(Lifecycle, AFullTeardownGivesEverythingBackAndTheNextInterpreterStartsAfresh) {
    VK_use_safe_putenv = false;  // the host never frees an entry that it has made itself
    // Runs one interpreter from start to end and returns the bytes still allocated afterwards. The
    // inner block ends its life before the output and the bytes are looked at. Without the
    // sanitizer the result is 0, and only the silence and the answers are checked.
    auto live = [] {
        CaptureStderr();
        {
            Interpreter interpreter({"-e", BUSY_PROGRAM});
            VK_vesk_destruct_level = 2;
            EXPECT_EQ(interpreter.status(), 0);
            EXPECT_EQ(evaluate("twice($count)"), "2");
        }
        EXPECT_EQ(GetCapturedStderr(), "");
        // Only under the sanitizer does every block come from, and go back to, the host's allocator.
        return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
    };
    // The first run absorbs what a process allocates just once; the second sets the figure that
    // the third must match.
    live();
    size_t in_use = live();
    EXPECT_EQ(live(), in_use);
}

TEST(Lifecycle, AnInterpreterThatFailedToStartIsTornDownToo) {
    // The programs fail at different stages: in parsing, by an exit during compilation, and by a
    // die inside nested scopes with a localised variable to restore.
    for (const char* program : {"1 + ;", "BEGIN { exit 3 }", "sub { for (1) { local $x; die } }->()"}) {
        CaptureStderr();
        // The temporary interpreter is destroyed at the end of this statement, so complaints from
        // its teardown are already in the capture when it is read.
        EXPECT_NE(Interpreter({"-e", program}).status(), 0);
        EXPECT_EQ(GetCapturedStderr().find("Unbalanced"), std::string::npos);
    }
    Interpreter interpreter;
    EXPECT_EQ(evaluate("1 + 1"), "2");
}

TEST(Lifecycle, ExitCallbacksRunLastFirstAndImbalanceIsReported) {
    // Static, so that the callback, which must convert to a plain function pointer and can capture
    // nothing, can reach it.
    static std::string order;
    char first[] = "A", second[] = "B";
    CaptureStderr();
    {
        Interpreter interpreter;
        VK_vesk_destruct_level = 2;
        for (char* name : {first, second})
            Vesk_call_atexit([](void* text) { order += static_cast<char*>(text); }, name);
        // Deliberately left open, to give the teardown one scope too many to report.
        enter_scope();
    }
    EXPECT_TRUE(GetCapturedStderr().starts_with("Unbalanced scopes: 1 more ENTERs than LEAVEs"));
    EXPECT_EQ(order, "BA");
}

TEST(Lifecycle, TheThreadHookVetoesTheDestruction) {
    // Declared before the interpreter and so destroyed after it: the callback stays registered
    // past the vetoed attempt and may still write here at the real teardown.
    bool called_back = false;
    Interpreter interpreter({"-e", "$kept = 5"});
    Vesk_call_atexit([](void* flag) { *static_cast<bool*>(flag) = true; }, &called_back);
    VK_threadhook = [] { return 1; };
    vesk_destruct(VK_curinterp);
    // Reads the veto and clears it in one step. The callbacks have not run and the variables are
    // still alive.
    EXPECT_TRUE(std::exchange(VK_veto_cleanup, false));
    EXPECT_FALSE(called_back);
    EXPECT_EQ(evaluate("$kept"), "5");
    // Must be put back before the interpreter goes out of scope, or its own destruction would meet
    // the veto too.
    VK_threadhook = Vesk_nothreadhook;
}

TEST(Lifecycle, ASecondProgramReplacesTheFirstAndCanRunItsEndBlocksItself) {
    // $0 is "-e", the one argument is "a", and the environment holds a single key, which gives "-e
    // a this 1"; the END block adds the "!".
    char name[] = "vesk", program[] = "-e$done = qq($0 @ARGV $ENV{ONLY} ) . keys %ENV; END { $done .= '!' } exit 4";
    char argument[] = "a", setting[] = "ONLY=this";
    char* argv[] = {name, program, argument, nullptr};
    char* env[] = {setting, nullptr};
    Interpreter interpreter({"-e", "$done = 'first'"});
    // With no exit flags set, vesk_run runs the END blocks itself, so the "!" is there before any
    // teardown.
    VK_exit_flags = 0;
    ASSERT_EQ(vesk_parse(VK_curinterp, nullptr, 3, argv, env), 0);
    EXPECT_EQ(vesk_run(VK_curinterp), 4);
    EXPECT_EQ(evaluate("$done"), "-e a this 1!");
    EXPECT_STREQ(getenv("ONLY"), "this");
}

// The check for names used only once borrows the statement's file and line while it warns.
TEST(Lifecycle, WarningsAtCompileTimeLeaveTheTeardownClean) {
    struct Case {
        std::vector<std::string> words;
        const char* warnings;
    };
    const Case cases[] = {
        {{"-w", "-e", "1"}, ""},
        {{"-e", "use warnings; 1"}, ""},
        {{"-w", "-e", "\n$once = 1"}, "Name \"main::once\" used only once: possible typo at -e line 2.\r\n"},
    };
    for (const Case& each : cases) {
        CaptureStderr();
        { Interpreter interpreter(each.words); }
        EXPECT_EQ(GetCapturedStderr(), each.warnings) << each.words.back();
    }
    Interpreter next;
    EXPECT_EQ(evaluate("1 + 1"), "2");
}
