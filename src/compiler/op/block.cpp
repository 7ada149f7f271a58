// Statements, blocks, and the roots of the main program and of evals.
#include "compiler/op/tree.h"

// Builds the ops that mark statements and enclose blocks, and closes the tree once parsing ends.
// Vesk_newSTATEOP records the line, hints and warnings in force at a statement. Vesk_block_start
// and Vesk_block_end work as a pair: the first returns the savestack position that the second must
// unwind to. Vesk_newPROG takes the finished statements and stores a root and a start op for the
// eval or the main program, after pointing VK_curcop at VK_compiling.
COP VK_compiling;

// Stores the statement's address as the integer value of its source line's scalar, beside the
// text. The upgrade to PVNV makes room for that integer.
static void mark_breakable_line(COP* statement) {
    AV* lines = statement->file_gv ? statement->file_gv->av() : nullptr;
    SV* line = lines ? lines->fetch(statement->line) : nullptr;
    if (!line || line->is_readonly() || line->is_reference() || line->type() > SvType::PVMG) return;
    if (line->type() < SvType::PVNV) Vesk_sv_upgrade(line, SvType::PVNV);
    line->set_flags(SvFlag::INTEGER);
    line->iv() = reinterpret_cast<IV>(statement);
}

static U32 take_statement_line() {
    if (!VK_parser || VK_parser->statement_line == NO_STATEMENT_LINE) return VK_curcop->line;
    // The recorded line serves one statement. The exchange resets it, so the next statement falls
    // back to the line of VK_curcop unless the parser records another.
    return std::exchange(VK_parser->statement_line, NO_STATEMENT_LINE);
}

OP* Vesk_newSTATEOP(I32 flags, char* label, OP* statement) {
    bool is_debugged = VK_curstash != VK_debstash;
    bool may_stop = is_debugged && debugger_wants(DbFlag::LINE) && VK_curcop->line != 0;

    COP* cop = new_statement_record(may_stop ? OP_DBSTATE : OP_NEXTSTATE, VK_curstash);
    cop->next = cop;
    cop->flags = static_cast<U8>(flags);
    cop->seq = Vesk_intro_my();
    cop->line = take_statement_line();
    cop->file_gv = retain(VK_curcop->file_gv);
    cop->hints = VK_hints;
    cop->warnings = copy_warnings(VK_curcop->warnings);
    cop->hints_hash = Vesk_refcounted_he_inc(VK_curcop->hints_hash);

    if (label) {
        Vesk_cop_store_label(cop, free_at_scope_end(label), strlen(label), flags & SvFlag::UTF8);
        VK_hints |= Hint::BLOCK_SCOPE;
    }
    if (is_debugged && debugger_wants(DbFlag::KEEP_LINES)) mark_breakable_line(cop);
    // A null statement still stays in the tree, with its label and hints already stored.
    if (flags & OpFlag::SPECIAL) Vesk_op_null(cop);
    return Vesk_op_prepend_elem(OP_LINESEQ, cop, statement);
}

OP* Vesk_op_scope(OP* block) {
    if (!block) return nullptr;
    if (block->has(OpFlag::PARENS) || debugger_wants(DbFlag::NO_OPTIMISE) || VK_tainting) {
        block = Vesk_op_prepend_elem(OP_LINESEQ, Vesk_newOP(OP_ENTER, 0), block);
        // The prepend gives a line sequence that starts with the enter op. Retyping that sequence
        // makes it the matching leave.
        block->retype(OP_LEAVE);
        return block;
    }
    if (!block->is(OP_LINESEQ)) return Vesk_newLISTOP(OP_SCOPE, 0, block, nullptr);

    // With no frame of its own, a statement boundary would cut the stack back under the enclosing expression.
    block->retype(OP_SCOPE);
    OP* kid = first_of(block);
    if (is_statement(kid)) {
        Vesk_op_null(kid);
        // At most two leading statements are nulled; later ones remain.
        if (kid->sibling && is_statement(kid->sibling)) Vesk_op_null(kid->sibling);
    }
    return block;
}

// An else block always has a frame, even where a then block would have none: callers see its statement, and its value
// is the block's own. Where nothing in it needs a scope, its leave says so.
OP* else_block(OP* block) {
    // This must be read before PARENS is set below, or it would be true for every block.
    bool needs_scope = block->has(OpFlag::PARENS) || debugger_wants(DbFlag::NO_OPTIMISE) || VK_tainting;
    block->flags |= OpFlag::PARENS;
    block = Vesk_op_scope(block);
    if (!needs_scope) block->private_bits |= OpPrivate::FRAME_ONLY;
    return block;
}

// Calls one entry of every block hook that has it, the newest first.
template <class Argument>
static void call_block_hooks(U32 present, void (*blockhook::*entry)(Argument), Argument argument) {
    for (I32 index = VK_blockhooks ? VK_blockhooks->fill() : -1; index >= 0; --index) {
        SV* address = VK_blockhooks->fetch(index);
        blockhook* hook = address ? reinterpret_cast<blockhook*>(address->integer()) : nullptr;
        if (hook && (hook->flags & present) && hook->*entry) (hook->*entry)(argument);
    }
}

void call_eval_block_hooks(OP* eval_op) { call_block_hooks(blockhook::EVAL, &blockhook::eval, eval_op); }

I32 Vesk_block_start(I32 full) {
    I32 floor = VK_savestack_ix;
    Vesk_pad_block_start(full);
    Vesk_save_hints();
    // Cleared after the save, so a bit found at the block's end was set inside the block.
    VK_hints &= ~Hint::BLOCK_SCOPE;
    save_compile_warnings();
    call_block_hooks(blockhook::START, &blockhook::start, full);
    return floor;
}

OP* Vesk_block_end(I32 floor, OP* statements) {
    // Read before the unwind restores the outer hints, and put back after it, so that an inner
    // block's need for a scope also reaches the enclosing block.
    U32 needs_scope = VK_hints & Hint::BLOCK_SCOPE;
    OP* block = S_statement_sequence_context(statements);

    // Runs while the block's own hints are still in force. Both end hooks get the address of
    // `block`, so they can replace the tree that is returned.
    call_block_hooks(blockhook::PRE_END, &blockhook::pre_end, &block);
    unwind_saves(floor);
    VK_hints |= needs_scope;
    Vesk_pad_leavemy();
    call_block_hooks(blockhook::POST_END, &blockhook::post_end, &block);
    return block;
}

static void finish_eval(OP* statements) {
    OP* root = Vesk_newUNOP(OP_LEAVEEVAL, VK_in_eval & InEval::KEEPERR ? OpFlag::SPECIAL : 0, statements);
    // The eval takes its context from the calling frame, and an unknown context counts as scalar.
    Gimme context = top_frame().gimme == GIMME_UNKNOWN ? GIMME_SCALAR : top_frame().gimme;

    Vesk_op_contextualize(root, context);
    VK_curcop = &VK_compiling;

    VK_eval_start = complete_root(root, true);
    VK_eval_root = root;
}

static void finish_main_program(OP* statements) {
    // Marking the statements as parenthesised makes Vesk_op_scope give the program an enter and
    // leave pair.
    OP* root = Vesk_op_scope(Vesk_sawparens(Vesk_scalarvoid(statements)));
    VK_curcop = &VK_compiling;
    VK_main_start = complete_root(root, true);
    VK_main_root = root;
    VK_compcv = nullptr;
}

// Calls DB::postponed with the file's glob as its one argument, if the debugger asks for it and
// the sub exists.
void tell_debugger_of_file() {
    CV* postponed = debugger_wants(DbFlag::POSTPONED) ? Vesk_get_cv("DB::postponed", 0) : nullptr;
    if (!postponed) return;
    Stack stack;
    stack.mark();
    stack.push(VK_compiling.file_gv);
    stack.store();
    Vesk_call_sv(postponed, CALL_DISCARD);
}

void Vesk_newPROG(OP* statements) {
    if (VK_in_eval) {
        // If the eval already has a root, that root stays and the new statements are freed.
        VK_eval_root ? Vesk_op_free(statements) : finish_eval(statements);
    } else if (statements->is(OP_STUB)) {
        // An empty program gets no root and no start op, and the debugger is not told of the file.
        VK_comppad_name = nullptr;
        VK_compcv = nullptr;
        S_op_release(statements);
    } else {
        finish_main_program(statements);
        tell_debugger_of_file();
    }
}
