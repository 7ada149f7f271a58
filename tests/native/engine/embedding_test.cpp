// Native code calling the language: contexts, results, and what becomes of a die.
#include "interpreter.h"

namespace {

// Supplies a few subs to call, and helpers that turn the results into text such as "[a][b]" while
// checking that every stack is back at its old height.
class Embedding : public InterpreterTest {
protected:
    void SetUp() override {
        // `context` notes its context in $seen and returns @_, which in scalar context is the
        // number of arguments. `recovers` dies twice inside its own evals and still returns
        // normally, so an outer call must not mistake those for its own failure.
        evaluate(R"(sub context { $seen = wantarray ? 'list' : defined wantarray ? 'scalar' : 'void'; @_ }
                    sub fails { die "failed\n" }
                    sub recovers { eval { die }; eval 'die'; 'recovered' }
                    sub Class::method { "method of @_" })");
    }

    // The results are the topmost `count` entries, the first of them deepest: with two, it lies at
    // VK_stack_sp - 1. They are read in order and then popped.
    static std::string take_results(I32 count) {
        std::string results;
        for (SV* result : std::span(VK_stack_sp + 1 - count, count)) results += "[" + text_of(result) + "]";
        VK_stack_sp -= count;
        return results;
    }

    // Runs something that leaves results, and checks that it leaves nothing else.
    template <class Call>
    static std::string results_of(Call call) {
        auto heights = [] {
            return std::tuple(stack_height(), VK_markstack_ptr - VK_markstack, VK_scopestack_ix, VK_savestack_ix,
                              top_frame_index(), VK_top_env, VK_in_eval);
        };
        auto before = heights();
        // The results have to be popped before the heights are compared, or each would count as
        // something left behind.
        std::string results = take_results(call());
        EXPECT_EQ(heights(), before);
        return results;
    }

    static std::string call(const char* name, I32 flags) {
        char a[] = "a", b[] = "b";
        char* arguments[] = {a, b, nullptr};
        return results_of([&] { return Vesk_call_argv(name, flags, arguments); });
    }

    static std::string eval(const char* source, I32 flags) {
        return results_of([&] { return Vesk_eval_sv(mortal_string(source), flags); });
    }

    static std::string error() { return text_of(Vesk_errsv()); }
};

TEST_F(Embedding, TheFlagsChooseTheContextAndTheResults) {
    // Discarding changes what comes back, not the context: the sub still sees a list, yet no
    // result is left on the stack.
    for (auto [flags, context, results] : {std::tuple<I32, const char*, const char*>{0, "scalar", "[2]"},
                                           {CALL_LIST, "list", "[a][b]"},
                                           {CALL_LIST | CALL_EVAL, "list", "[a][b]"},
                                           {CALL_LIST | CALL_DISCARD, "list", ""},
                                           {CALL_VOID | CALL_DISCARD, "void", ""}}) {
        EXPECT_EQ(call("context", flags), results);
        EXPECT_EQ(text_of(Vesk_get_sv("seen", 0)), context);
    }
    evaluate("@_ = 'shared'");
    // With CALL_NOARGS the sub sees the @_ of its surroundings, and the "a" and "b" given to the
    // call are ignored.
    EXPECT_EQ(call("context", CALL_LIST | CALL_NOARGS), "[shared]");
    EXPECT_EQ(results_of([] {
                  // The mark goes down before the first argument, because it is what tells the
                  // call where its arguments begin.
                  push_mark();
                  Stack stack;
                  stack.push(mortal_string("Class"));
                  stack.store();
                  return Vesk_call_method("method", CALL_SCALAR);
              }),
              "[method of Class]");
}

TEST_F(Embedding, ADieIsCaughtOnlyOnRequest) {
    // A caught die still yields one undef in scalar context, so a caller can pop its single
    // result; in list context it yields nothing.
    EXPECT_EQ(call("fails", CALL_EVAL | CALL_SCALAR), "[undef]");
    EXPECT_EQ(call("fails", CALL_EVAL | CALL_LIST), "");
    // CALL_KEEPERR leaves the error variable alone both when a call fails, as here, and when one
    // succeeds, as in the next line, so the text of the earlier die survives both.
    EXPECT_EQ(call("absent", CALL_EVAL | CALL_KEEPERR | CALL_DISCARD), "");
    EXPECT_EQ(call("context", CALL_EVAL | CALL_KEEPERR), "[2]");
    EXPECT_EQ(error(), "failed\n");
    // Calling the missing sub by name has left an entry for it, which a lookup without LOOKUP_ADD
    // now finds.
    EXPECT_NE(Vesk_get_cv("absent", 0), nullptr);

    // Without CALL_KEEPERR a successful call clears the error, even though the sub caught dies of
    // its own.
    EXPECT_EQ(call("recovers", CALL_EVAL), "[recovered]");
    EXPECT_EQ(error(), "");
    EXPECT_EQ(call("recovers", 0), "[recovered]");
    EXPECT_EQ(error_of([] { Vesk_call_argv("fails", CALL_VOID, nullptr); }), "failed\n");
}

TEST_F(Embedding, SourceTextIsEvaluated) {
    EXPECT_EQ(eval("eval { die }; 1, 2", CALL_LIST), "[1][2]");
    // One source fails while it is parsed, one while it runs, and one in a block that runs during
    // compilation; all three must look alike to the caller.
    for (const char* source : {"1 + ;", "die", "BEGIN { die }"}) {
        EXPECT_EQ(eval(source, CALL_SCALAR), "[undef]");
        EXPECT_EQ(eval(source, CALL_LIST), "");
        EXPECT_NE(error(), "");
    }
    EXPECT_EQ(error_of([] { Vesk_eval_pv("die qq(text\\n)", true); }), "text\n");
    EXPECT_TRUE(error_of([] { Vesk_eval_pv("die bless [], 'Thrown'", true); }).starts_with("Thrown=ARRAY"));

    // A failed require does not die here but leaves its message in the error variable.
    Vesk_require_pv("No/Such.vm");
    EXPECT_TRUE(error().starts_with("Can't locate No/Such.vm in @INC"));
    Vesk_require_pv("strict.vm");
    EXPECT_EQ(evaluate("defined &strict::import"), "1");
}

TEST_F(Embedding, VariablesAreCreatedOnlyOnRequest) {
    EXPECT_EQ(Vesk_get_sv("Other::name", 0), nullptr);
    // The name exists as a sub, but it has no array or hash, and asking for one must not create
    // it.
    EXPECT_EQ(Vesk_get_av("context", 0), nullptr);
    EXPECT_EQ(Vesk_get_hv("context", 0), nullptr);
    Vesk_av_push(Vesk_get_av("Other::name", LOOKUP_ADD), Vesk_newSViv(7));
    EXPECT_EQ(evaluate("$Other::name[0]"), "7");
    evaluate("@Child::ISA = 'Class'; Child->method");
    EXPECT_EQ(Vesk_get_cv("Child::method", 0), nullptr) << "a cached method is no sub of the class";
}

// The sanitizer's bookkeeping for a million pads does not fit into the address space.
TEST_F(Embedding, ASubRecursesAsDeepAsMemoryAllows) {
#ifdef __SANITIZE_ADDRESS__
    const std::string depth = "20000";
#else
    const std::string depth = "1000000";
#endif
    // Each level adds 1 to the result of the next, so depth(2) is 1 + (1 + 0), and the answer
    // equals the depth reached.
    EXPECT_EQ(evaluate(("sub depth { $_[0] ? 1 + depth($_[0] - 1) : 0 } depth(" + depth + ")").c_str()), depth);
}

TEST_F(Embedding, TheOlderFormsPassTheirFixedArguments) {
    // FETCH returns a running count, so every value read tells how many fetches have been made so
    // far.
    evaluate("sub TIESCALAR { bless [] } sub FETCH { ++$fetches } sub STORE { $stored = $_[1] } tie $tied, 'main'");
    SV* tied = Vesk_get_sv("tied", 0);
    STRLEN length;
    EXPECT_EQ(Vesk_sv_2iv(tied), 1);
    EXPECT_STREQ(Vesk_sv_pvn(tied, &length), "2");
    // The _nomg form reads the value already fetched, so the count stays at 2.
    EXPECT_STREQ(Vesk_sv_pvn_nomg(tied, &length), "2");
    // This fetches 3, appends, and stores "3x". The append after it, without _mg, never calls
    // STORE, so $stored keeps "3x".
    Vesk_sv_catpvn_mg(tied, "x", 1);
    Vesk_sv_catpvn(tied, "y", 1);
    EXPECT_EQ(evaluate("$stored"), "3x");
    EXPECT_STREQ(Vesk_sv_pvutf8(mortal_string("\xe9")), "\xc3\xa9");
    EXPECT_STREQ(Vesk_sv_pvbyte(mortal_string("\xc3\xa9", true)), "\xe9");

    HV* hash = mortal(Vesk_newHV());
    // A negative length marks the key as UTF-8: these two bytes are the one character U+0100. The
    // same bytes with length 2 are two characters, and so a different key.
    Vesk_hv_store(hash, "\xc4\x80", -2, Vesk_newSViv(5), 0);
    EXPECT_EQ(Vesk_hv_fetch(hash, "\xc4\x80", 2, false), nullptr);
    EXPECT_TRUE(Vesk_hv_exists_ent(hash, mortal_string("\xc4\x80", true), 0));
    EXPECT_EQ(text_of(Vesk_hv_delete(hash, "\xc4\x80", -2, 0)), "5");
    // Asking for an lvalue creates the missing entry, here under the empty key, and the deleted
    // key no longer counts.
    EXPECT_NE(Vesk_hv_fetch(hash, "", 0, true), nullptr);
    EXPECT_EQ(hash->key_count(), 1u);

    SV* name = Vesk_sv_newmortal();
    Vesk_gv_fullname(name, VK_stderrgv);
    EXPECT_EQ(text_of(name), "main::STDERR");

    IV number = 1;
    SV* values[] = {mortal_integer(1), mortal_integer(2)};
    enter_scope();
    Vesk_save_iv(&number);
    // The list is counted from index 1, so a count of 1 covers values[1] and not values[0]. On
    // leaving the scope the number returns to 1 and values[1] to 2, while values[0] keeps its 9,
    // which reads "192".
    Vesk_save_list(values, 1);
    for (SV* value : values) value->set_integer(number = 9);
    leave_scope();
    EXPECT_EQ(std::to_string(number) + text_of(values[0]) + text_of(values[1]), "192");
}

}  // namespace
