// Running the main program and the special blocks, and exiting from anywhere inside them.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/vesk/startup.h"

// Runs the main program and the queues of special blocks, and carries an exit out from any depth.
// The body that vesk_run gives to its jump environment starts the program, and is entered again
// with a code after a jump, to finish, resume or start over. The normal end of the program is an
// exit too, so the status must be in VK_statusvalue before S_exit_jump unwinds the stacks and
// jumps. Vesk_call_list wraps each block in an environment of its own and passes an exit on after
// tidying up.
static void leave_scopes_to(I32 scope_index) {
    while (VK_scopestack_ix > scope_index) leave_scope();
}

void unwind_after_exit(I32 scope_index) {
    leave_scopes_to(scope_index);
    free_temporaries();
    return_to_main_package();
}

void unwind_to_main_stack() {
    while (VK_curstack != VK_mainstack) {
        Vesk_dounwind(-1);
        // An assignment from split borrows the current record for its array, and gives it back through the save stack.
        if (!VK_curstackinfo->prev) return;
        Vesk_pop_stackinfo();
    }
}

void S_exit_jump() {
    replace_and_release(VK_e_script, nullptr);
    unwind_to_main_stack();
    Vesk_dounwind(-1);
    unwind_saves(0);
    Vesk_jump(Jump::EXIT);
}

// -1 is kept whole, and other values are cut to 16 bits: 256 stays 256, but 65537 becomes 1.
static I32 as_status(I32 status) { return status == -1 ? status : static_cast<U16>(status); }

void Vesk_my_exit(U32 status) {
    VK_statusvalue = as_status(status);
    if (status <= 1) VK_statusvalue_posix = status;
    S_exit_jump();
}

// Takes the first source whose low byte is not zero: errno, then the high byte of the child's
// status, then 255. With errno 0 and VK_statusvalue 512, 512 >> 8 gives status 2.
void Vesk_my_failure_exit() {
    I32 child_status = VK_statusvalue >> CHAR_BIT;
    VK_statusvalue = as_status(static_cast<U8>(errno)          ? errno
                               : static_cast<U8>(child_status) ? child_status
                                                               : UINT8_MAX);
    S_exit_jump();
}

void Vesk_my_unexec() { kill(getpid(), SIGABRT); }

// The block has left its queue but has yet to run, so its reference is either moved to a saved
// list or released at the end of the scope, not at once. INIT and END blocks have no saved list.
static void dispose_of_block(CV* block, const AV* blocks) {
    AV** kept = blocks == VK_beginav       ? &VK_beginav_save
                : blocks == VK_checkav     ? &VK_checkav_save
                : blocks == VK_unitcheckav ? &VK_unitcheckav_save
                                           : nullptr;
    if (VK_savebegin && kept) return Vesk_av_create_and_push(kept, block);
    release_at_scope_end(block);
}

static const char* queue_name(const AV* blocks) {
    if (blocks == VK_checkav) return "CHECK";
    if (blocks == VK_initav) return "INIT";
    return blocks == VK_unitcheckav ? "UNITCHECK" : "END";
}

static void return_to_compiling(U32 line) {
    VK_curcop = &VK_compiling;
    VK_compiling.line = line;
}

[[noreturn]] static void fail_block_list(const AV* blocks, I32 scope_index, U32 line) {
    SV* message = Vesk_errsv();
    return_to_compiling(line);
    if (blocks == VK_beginav) {
        Vesk_sv_catpv(message, "BEGIN failed--compilation aborted");
    } else {
        Vesk_sv_catpvf(message, "%s failed--call queue aborted", queue_name(blocks));
    }
    // The message is still the live error variable here, so it is copied before leaving the scopes
    // can change it.
    message = Vesk_sv_mortalcopy(message);
    leave_scopes_to(scope_index);
    Vesk_croak("%-p", message);
}

void Vesk_call_list(I32 scope_index, AV* blocks) {
    U32 line = VK_curcop ? VK_curcop->line : 0;
    while (blocks->size() > 0) {
        // Taken off before it runs, so that when a block exits and the queue is entered again, the
        // next block follows.
        CV* block = Vesk_av_shift(blocks)->as<CV>();
        dispose_of_block(block, blocks);
        bool failed = false;
        Jump outcome = catch_jump([&] {
            push_mark();
            Vesk_call_sv(block, CALL_EVAL | CALL_DISCARD | CALL_VOID);
            // CALL_EVAL catches a die inside the block, so failure shows only in the error
            // variable. A jump out of the block skips this line and leaves `failed` false.
            failed = Vesk_errsv()->is_defined() && !Vesk_errsv()->text().empty();
        });
        if (failed) fail_block_list(blocks, scope_index, line);
        if (outcome == Jump::NONE) continue;
        if (outcome == Jump::DIE) {
            if (VK_restartop) Vesk_jump(outcome);
            VeskIO_printf(Vesk_error_stream(), "panic: restartop in call_list\n");
            free_temporaries();
            continue;
        }
        if (outcome == Jump::RERUN) VK_statusvalue = VK_statusvalue_posix = 1;
        unwind_after_exit(scope_index);
        return_to_compiling(line);
        S_exit_jump();
    }
}

void run_end_blocks(I32 scope_index) {
    if (!VK_endav || VK_minus_c) return;
    VK_phase = PHASE_END;
    Vesk_call_list(scope_index, VK_endav);
}

static void prepare_main_program(I32 scope_index) {
    if (VK_minus_c) {
        VeskIO_printf(Vesk_error_stream(), "%s syntax OK\n", VK_origfilename);
        Vesk_my_exit(0);
    }
    if (debugger_wants(DbFlag::SINGLE) && VK_DBsingle) VK_DBsingle->set_integer(1);
    if (!VK_initav) return;
    VK_phase = PHASE_INIT;
    Vesk_call_list(scope_index, VK_initav);
}

// Starts the program, or resumes it after an eval has caught a die.
[[noreturn]] static void S_run_main_program(I32 scope_index) {
    // INIT blocks and the -c check belong to a fresh start only; a pending restart op means they
    // are already behind.
    if (!VK_restartop) prepare_main_program(scope_index);
    VK_phase = PHASE_RUN;
    if (VK_restartop) {
        VK_restartjmpenv = nullptr;
        VK_op = std::exchange(VK_restartop, nullptr);
        VK_runops();
    } else if (VK_main_start) {
        VK_main_cv->depth() = 1;
        VK_op = VK_main_start;
        VK_runops();
    }
    Vesk_my_exit(0);
}

int vesk_run(VeskInterpreter*) {
    I32 scope_index = VK_scopestack_ix;
    int result = 1;
    with_jump_env([&](Jump code) {
        if (code == Jump::EXIT) {
            unwind_after_exit(scope_index);
            if (!(VK_exit_flags & ExitFlag::END_IN_DESTRUCT)) run_end_blocks(scope_index);
            if (getenv("VESK_DEBUG_MSTATS")) Vesk_dump_mstats("after execution:  ");
            // Read after the END blocks, since they may change the status.
            result = VK_statusvalue;
            return;
        }
        if (code == Jump::DIE && !VK_restartop) {
            VeskIO_printf(Vesk_error_stream(), "panic: restartop in vesk_run\n");
            return free_temporaries();
        }
        if (code == Jump::DIE) unwind_to_main_stack();
        if (code == Jump::RERUN) VK_curstackinfo->cx_index = -1;
        S_run_main_program(scope_index);
    });
    return result;
}
