// Where an extension joins the compiler: custom ops, call checkers, block hooks, check routines, the mask, the
// optimiser.
#include "interpreter.h"

using CompilerHooks = InterpreterTest;

// The tests compare the whole log exactly, so each one must start with it empty. A test that logs
// in two stages clears it in between.
static std::string calls;

// Pops nothing, because the checker below frees the call together with its arguments. The address
// of this function is also the key under which the custom op gets registered.
static OP* run_answer() {
    Stack stack;
    stack.push(mortal_integer(42));
    return stack.finish();
}

// The op returned takes the place of the call in the tree, so the old call has to be freed here.
static OP* call_becomes_custom_op(OP* call, GV*, SV*) {
    Vesk_op_free(call);
    OP* op = Vesk_newOP(OP_CUSTOM, 0);
    op->ppaddr = run_answer;
    return op;
}

// The checker acts while a call is compiled, so it must be set before the calling code is
// evaluated. The sub returns its arguments joined, which shows in what context they were taken.
// Null data means the sub itself.
static CV* sub_with_checker(CallChecker checker, SV* data) {
    evaluate("sub checked { join ',', 'called', @_ }");
    CV* cv = Vesk_get_cv("checked", 0);
    Vesk_cv_set_call_checker(cv, checker, data ? data : cv);
    return cv;
}

TEST_F(CompilerHooks, CustomOpRunsAndIsDescribedByItsLatestRegistration) {
    sub_with_checker(call_becomes_custom_op, nullptr);
    // 43 proves that the sub's body never ran: the text it returns would count as 0 and give 1.
    EXPECT_EQ(evaluate("checked() + 1"), "43");
    EXPECT_TRUE(evaluate("checked() = 1").starts_with("died: Can't modify unknown custom operator in"));

    static const XOP first{XOP::NAME | XOP::DESC, "first", "first description", OpClass::BASE, nullptr};
    // The flags tell which fields are filled in. NAME is missing here, so the name may stay null.
    static const XOP second{XOP::DESC | XOP::PEEP, nullptr, "the answer", OpClass::BASE,
                            [](OP*, OP* previous) { calls += op_name(previous); }};
    Vesk_custom_op_register(run_answer, &first);
    Vesk_custom_op_register(run_answer, &second);
    EXPECT_TRUE(evaluate("checked() = 1").starts_with("died: Can't modify the answer in"));
    EXPECT_EQ(evaluate("1 + checked()"), "43");
    // In running order the constant 1 comes just before the custom op, so that is the previous op
    // handed over. The assignment above dies before it gets as far as logging anything.
    EXPECT_EQ(calls, "const");
}

TEST_F(CompilerHooks, CustomOpIsFoundInTheOlderRegistries) {
    sub_with_checker(call_becomes_custom_op, nullptr);
    // The older registries are hashes keyed by the function's address as an integer. The error
    // message takes its words from the descriptions, not the names.
    SV* key = mortal_integer(reinterpret_cast<IV>(run_answer));
    (VK_custom_op_names = new_hash())->store_entry(key, new_string("old"));
    (VK_custom_op_descs = new_hash())->store_entry(key, new_string("old answer"));
    EXPECT_TRUE(evaluate("checked()++").starts_with("died: Can't modify old answer in"));
}

TEST_F(CompilerHooks, CallCheckerSeesOnlyPlainCallsAndOwnsItsData) {
    SV* prototype = new_string("$");
    CV* cv = sub_with_checker(Vesk_ck_entersub_args_proto, prototype);
    // One reference belongs to this test, the other to the checker.
    EXPECT_EQ(prototype->REFCNT, 2u);
    // The prototype puts @a in scalar context, giving its length, 2. A call with & or through a
    // method bypasses the checker and passes the elements, the method call with the class name
    // first.
    EXPECT_EQ(evaluate("@a = (7, 8); join ' ', checked(@a), &checked(@a), main->checked(@a)"),
              "called,2 called,7,8 called,main,7,8");
    EXPECT_TRUE(evaluate("checked(1, 2)").starts_with("died: Too many arguments for main::checked"));

    CallChecker checker;
    SV* data;
    Vesk_cv_get_call_checker(cv, &checker, &data);
    EXPECT_EQ(data, prototype);
    // Setting new data drops the reference to the old, so the count falls back to 1. With the sub
    // itself as data, which has no prototype, @a is flattened again.
    Vesk_cv_set_call_checker(cv, Vesk_ck_entersub_args_proto_or_list, cv);
    EXPECT_EQ(prototype->REFCNT, 1u);
    EXPECT_EQ(evaluate("checked(@a)"), "called,7,8");
    release(prototype);
}

TEST_F(CompilerHooks, BlockHooksRunNewestFirstAndMayReplaceTheBlock) {
    static blockhook older{blockhook::START | blockhook::PRE_END | blockhook::POST_END | blockhook::EVAL,
                           [](int full) { calls += full ? "{" : "("; }, [](OP**) { calls += "-"; },
                           [](OP**) { calls += "}"; }, [](OP* op) { calls += op_name(op); }};
    // Only PRE_END is flagged, so the start callback must not run although it is set; "absent" in
    // the log would give it away.
    static blockhook newer{blockhook::PRE_END, [](int) { calls += "absent"; },
                           [](OP** block) {
                               calls += "+";
                               *block = Vesk_op_append_elem(OP_LINESEQ, *block, new_constant_op(Vesk_newSViv(9)));
                           },
                           nullptr, nullptr};
    Vesk_blockhook_register(&older);
    evaluate("if ($x) { 1 }");
    // The eval is logged first, then three nested blocks open, the innermost not full. Each closes
    // with its - before its }.
    EXPECT_EQ(calls, "entereval{{(-}-}-}");

    calls.clear();
    Vesk_blockhook_register(&newer);
    // The appended 9 becomes the last statement of the block, and so its value.
    EXPECT_EQ(evaluate("1"), "9");
    EXPECT_EQ(calls, "entereval{+-}");
}

TEST_F(CompilerHooks, CheckRoutineIsWrappedOnce) {
    // Static, so that the lambda can reach it without a capture, which a plain function pointer
    // does not allow.
    static CheckFunction wrapped;
    CheckFunction subtract_instead = [](OP* op) {
        calls += "checked";
        op = wrapped(op);
        op->ppaddr = VK_ppaddr[OP_SUBTRACT];
        return op;
    };
    Vesk_wrap_op_checker(OP_ADD, subtract_instead, &wrapped);
    // The second call must do nothing because the pointer is already filled. Otherwise it would
    // come to hold the lambda itself, which would then call itself without end.
    Vesk_wrap_op_checker(OP_ADD, subtract_instead, &wrapped);
    EXPECT_EQ(evaluate("5 + 3"), "2");
    EXPECT_EQ(calls, "checked");
}

TEST_F(CompilerHooks, MaskTrapsOpsOfEveryConstructor) {
    static char mask[OP_TYPE_COUNT];
    VK_op_mask = mask;
    for (auto [type, source] : {std::pair{OP_FORK, "fork"},
                                {OP_SYSTEM, "system 'x'"},
                                {OP_BACKTICK, "`x`"},
                                {OP_ADD, "$x + 1"},
                                {OP_AND, "$x && 1"},
                                {OP_COND_EXPR, "$x ? 1 : 2"},
                                {OP_MATCH, "/x/"},
                                {OP_FTIS, "-e STDIN"},
                                {OP_GOTO, "goto X"},
                                {OP_ENTERITER, "for (1) { }"}}) {
        // Only one type is masked at a time, so the message can come from no other entry.
        mask[type] = true;
        std::string message = std::string("died: '") + VK_op_desc[type] + "' trapped by operation mask";
        EXPECT_EQ(evaluate(source).substr(0, message.size()), message);
        mask[type] = false;
    }
    // A mask that is set but has no type marked lets everything through. The undefined $x counts
    // as 0.
    EXPECT_EQ(evaluate("$x + 1"), "1");
    VK_op_mask = nullptr;
}

// The ops that a sub runs when no branch is taken.
static std::string chain_of(const std::string& body) {
    // The lexicals are declared outside the sub, so that their introduction adds no ops to its
    // chain.
    SV* code = Vesk_eval_pv(("my ($x, $y, @a, %h); sub { " + body + " }").c_str(), true);
    std::string names;
    // Following next alone skips the branches: for "f() if %h; 1" it goes from the and straight to
    // the constant, past the call.
    for (OP* op = code->rv()->as<CV>()->start(); !op->is(OP_LEAVESUB); op = op->next) {
        if (!op->is(OP_NEXTSTATE) && !op->is(OP_NULL)) names += std::string(names.empty() ? "" : " ") + op_name(op);
    }
    return names;
}

TEST_F(CompilerHooks, OptimiserLeavesTheShortChains) {
    // A shorter chain shows work merged into a neighbour. In "$x = \"a$y\"" neither an assignment
    // nor an op for the target is left, and index 255 still fits the short element op where 256
    // does not. The trailing 1 keeps the statement before it from being the return value.
    for (auto [body, chain] : {std::pair{"'a' . 2 * 3", "const"},
                               {"$g", "gvsv"},
                               {"$g[3]", "aelemfast"},
                               {"$a[255]", "aelemfast_lex"},
                               {"$a[256]", "padav const aelem"},
                               {"$x = \"a$y\"", "const padsv concat"},
                               {"$x .= <F>", "padsv rcatline"},
                               {"$x++; 1", "padsv preinc const"},
                               {"f() if %h; 1", "padhv boolkeys and const"},
                               {"@a = sort { $b <=> $a } @a; 1", "pushmark pushmark padav sort const"},
                               {"@g = split /,/, $x", "pushre padsv const split"}}) {
        EXPECT_EQ(chain_of(body), chain) << body;
    }
}

TEST_F(CompilerHooks, OptimiserHookSeesEveryBranch) {
    // The optimiser comes back through this pointer for each branch, which here starts with the
    // constant to the right of an ||. The start may be null.
    VK_rpeepp = [](OP* start) {
        if (start && start->is(OP_CONST)) calls += text_of(start->as<SVOP>()->sv);
        Vesk_rpeep(start);
    };
    evaluate("($x || 'a') . ($x || 'b') . ($x || 'c') . ($x || 'd') . ($x || 'e')");
    EXPECT_EQ(calls, "aedcb");
}

TEST_F(CompilerHooks, LexicalsSurviveTheWrapOfSequenceNumbers) {
    for (U32 before : {1, 2, 3, 4}) {
        // Starts the counter 1 to 4 steps below its maximum, so that it wraps at a different place
        // in the program each time.
        VK_cop_seqmax = UINT32_MAX - before;
        // The eval in the inner block must find 2, while the outer $x and the last eval must both
        // find 1: "211".
        EXPECT_EQ(evaluate("my $x = 1; { my $x = 2; my $y; $r = eval '$x' } my $z; $r . $x . eval '$x'"), "211");
    }
}

// An op that an extension takes over once the optimiser is done still runs, where the optimiser had let an op before
// it do its work: here any one of the new lexicals of `my (...) = @_`, in lists that know their length and in one
// that counts it.
static size_t taken_over;  // which new lexical of the program
static int taken_over_runs;

// Counts, then does what the op would have done, returning the next op to run.
static OP* counted_lexical() {
    taken_over_runs++;
    return VK_ppaddr[OP_PADSV]();
}

TEST_F(CompilerHooks, LexicalTakenOverAfterTheOptimiserRuns) {
    VK_rpeepp = [](OP* start) {
        Vesk_rpeep(start);
        size_t seen = 0;
        for (OP* op = start; op; op = op->next) {
            // The counter moves on only for new scalars, so arrays, hashes and later uses of a
            // lexical do not shift the index.
            if (op->is(OP_PADSV) && op->has_private(OpPrivate::INTRO) && seen++ == taken_over)
                op->ppaddr = counted_lexical;
        }
    };
    // In the last row, index 3 is $d, which gets no value from either call; its op must run all
    // the same.
    for (auto [lexicals, which] : {std::pair{"$a, $b, $c", 0},
                                   {"$a, $b, $c", 1},
                                   {"$a, $b, $c", 2},
                                   {"$a, @c", 0},
                                   {"$a, $b, %c", 1},
                                   {"$a, $b, $c, $d, $e", 3}}) {
        std::string source =
            std::string("sub f { my (") + lexicals + ") = @_; join '', " + lexicals + " } f(1, 2, 3) . f(4)";
        taken_over = which;
        taken_over_runs = 0;
        // The first call gives "123", the second "4". With %c, the lone 3 becomes a key whose
        // undefined value joins as nothing.
        EXPECT_EQ(evaluate(source.c_str()), "1234") << lexicals;
        EXPECT_EQ(taken_over_runs, 2) << lexicals << ", lexical " << which;
    }
}
