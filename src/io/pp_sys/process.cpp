// Commands and processes. Starting a program is the OS/2 layer's work; these ops prepare for it and keep $?.
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "io/op_support.h"

// Turns a wait status into the value of $?. An exit code stays in the second byte, so exit 3 gives
// 768. A signal gives its number plus the core flag: signal 9 with a core dump gives 9 | 128 =
// 137. A stopped or continued child gives 0, and -1 passes through as failure.
static I32 decoded_status(I32 raw) {
    constexpr I32 continued = 19;  // the status of a stopped child that runs again
    if (raw == -1) return -1;
    if (WIFEXITED(raw)) return raw & ~0xFF;
    return WIFSIGNALED(raw) && raw != continued ? WTERMSIG(raw) | (raw & WCOREFLAG) : 0;
}

void Vesk_set_child_status(I32 raw_status) {
    VK_statusvalue_posix = raw_status;
    VK_statusvalue = decoded_status(raw_status);
}

void Vesk_do_execfree() {
    // The pointer is cleared as it is handed over, so a second call finds null and frees nothing.
    if (VK_Argv) Vesk_mfree(std::exchange(VK_Argv, nullptr));
    if (VK_Cmd) Vesk_mfree(std::exchange(VK_Cmd, nullptr));
}

// ---- Backticks

static void discard_output(VeskIO* f) {
    char scrap[256];
    while (Vesk_VeskIO_read(f, scrap, sizeof scrap) > 0) continue;
}

static SV* whole_output(VeskIO* f) {
    SV* output = VK_op->target();
    output->set_text("", false);
    enter_scope();
    // With the record separator undefined, one read takes everything up to the end. Each further
    // round appends at the current length until nothing is left.
    set_for_scope(VK_rs, &VK_sv_undef);
    while (Vesk_sv_gets(output, f, output->cur())) continue;
    leave_scope();
    taint_value(output);
    return output;
}

static void push_output_records(Stack& stack, VeskIO* f) {
    // Each record needs a value of its own, since all of them stay on the stack together.
    for (SV* record; Vesk_sv_gets(record = mortal(Vesk_newSV(79)), f, 0);) {
        trim_list_record(record);
        taint_value(record);
        stack.push(record);
        stack.store();
    }
}

// Runs whenever take_output's scope ends, normally or by dying. It is given the address of the
// variable and not the stream, so that setting the variable to null cancels the close.
static void close_unfinished(void* pipe) {
    if (VeskIO* f = *static_cast<VeskIO**>(pipe)) Vesk_VeskIO_close(f);
}

// A signal handler may die meanwhile, as a timeout does. The pipe is then closed without waiting for the command.
static void take_output(Stack& stack, VeskIO* f, Gimme gimme) {
    VeskIO* unfinished = f;
    enter_scope();
    call_at_scope_end(close_unfinished, &unfinished);
    if (gimme == GIMME_SCALAR) stack.push(whole_output(f));
    if (gimme == GIMME_LIST) push_output_records(stack, f);
    if (gimme == GIMME_VOID) discard_output(f);
    // From here Vesk_pp_backtick closes the pipe, because only Vesk_my_pclose yields the command's
    // status. Without this line the stream would be closed twice.
    unfinished = nullptr;
    leave_scope();
}

OP* Vesk_pp_backtick() {
    Stack stack;
    const char* command = pop_value(stack)->c_str();
    Gimme gimme = VK_op->gimme();
    check_taint("``");
    const char* mode = VK_op->has_private(OpPrivate::IN_RAW)    ? "rb"
                       : VK_op->has_private(OpPrivate::IN_CRLF) ? "rt"
                                                                : "r";

    // Like every stream, the pipe is opened with the lexical default layers.
    VeskIO* f = Vesk_my_popen(command, mode);
    if (f) take_output(stack, f, gimme);
    // Only scalar context needs a value for a command that could not start; a list stays empty. $?
    // becomes -1 in every context.
    if (!f && gimme == GIMME_SCALAR) stack.push(&VK_sv_undef);
    Vesk_set_child_status(f ? Vesk_my_pclose(f) : -1);
    if (f) taint_expression();
    return stack.finish();
}

// ---- system and exec

namespace {
// The operands of system or exec: one command, or a list with or without a program to run in the place of its first.
struct Command {
    SV* program = nullptr;
    SV** mark;
    SV** top;
    const char* text = nullptr;
};
}  // namespace

static Command prepare_command(const Stack& stack, I32 mark, const char* operation) {
    std::span<SV*> operands = stack.above(mark);
    if (VK_tainting) {
        Vesk_taint_env();
        // Reading an operand that has get magic or is a reference can reveal taint, so these are
        // read before the check. One tainted operand settles it, and the loop stops.
        for (size_t i = 0; i < operands.size() && !VK_tainted; i++) {
            if (operands[i] && operands[i]->has(SvFlag::GMG | SvFlag::ROK)) operands[i]->text();
        }
        check_taint(operation);
    }
    Command command = {.mark = VK_stack_base + mark, .top = stack.sp};
    if (VK_op->has(OpFlag::STACKED)) {
        // The program lies below the list, so the mark moves past it and the list begins with the
        // next operand.
        command.program = or_undef(*++command.mark);
    } else if (operands.size() == 1) {
        command.text = mortal_string(or_undef(operands[0])->text())->pv();
    }
    // Flushes all streams, so that earlier output comes before the command's and is not lost if
    // exec replaces the process.
    Vesk_VeskIO_flush(nullptr);
    return command;
}

OP* Vesk_pp_system() {
    Stack stack;
    I32 mark = pop_mark();
    Command command = prepare_command(stack, mark, "system");
    // Reset so that a -1 found after the spawn can only have been set by the spawn itself. is_pid
    // must be taken before Vesk_set_child_status overwrites the value.
    VK_statusvalue = 0;
    int result = command.text ? os2_do_spawn(command.text) : os2_do_aspawn(command.program, command.mark, command.top);
    bool is_pid = VK_statusvalue == -1;  // the child was not waited for
    Vesk_set_child_status(result);
    Vesk_do_execfree();
    return stack.finish_list(mark, target_integer(is_pid ? result : VK_statusvalue));
}

OP* Vesk_pp_exec() {
    Stack stack;
    I32 mark = pop_mark();
    Command command = prepare_command(stack, mark, "exec");
    bool result = command.text ? Vesk_do_exec(command.text) : Vesk_do_aexec(command.program, command.mark, command.top);
    return stack.finish_list(mark, target_integer(result));
}

// ---- Children

OP* Vesk_pp_fork() {
    // Output still buffered at the fork would exist in both processes and could be written twice.
    Vesk_VeskIO_flush(nullptr);
    pid_t pid = Vesk_my_fork();
    if (pid == 0 && VK_pidstatus) Vesk_hv_clear(VK_pidstatus);
    // 0 is the child's own result, so failure has to be undef to be told apart from it.
    return Stack().finish_push(pid < 0 ? &VK_sv_undef : target_integer(pid));
}

static SV* wait_for(pid_t pid, int flags) {
    int status = 0;
    I32 result;
    // An interrupted wait is resumed once the pending handlers have run. With unsafe signals the
    // interruption is returned to the script instead.
    while ((result = Vesk_wait4pid(pid, &status, flags)) == -1 && errno == EINTR && !(VK_signals & SIGNALS_UNSAFE)) {
        check_signals();
    }
    // A result of 0, from a non-blocking wait with no child ready, also sets $? to -1, as there is
    // no status to report.
    Vesk_set_child_status(result > 0 ? status : -1);
    return target_integer(result);
}

OP* Vesk_pp_wait() {
    SV* pid = wait_for(-1, 0);
    return Stack().finish_push(pid);
}

OP* Vesk_pp_waitpid() {
    Stack stack;
    int flags = pop_integer(stack);
    pid_t pid = pop_integer(stack);
    return stack.finish_push(wait_for(pid, flags));
}

// ---- Groups and priorities

static IV pop_integer_or_zero(Stack& stack, int position) {
    SV* operand = pop_optional(stack, position);
    return operand ? operand->integer() : 0;
}

OP* Vesk_pp_getppid() { return Stack().finish_push(target_integer(getppid())); }

OP* Vesk_pp_getpgrp() {
    Stack stack;
    pid_t pid = pop_integer_or_zero(stack, 1);
    return stack.finish_push(target_integer(getpgid(pid)));
}

OP* Vesk_pp_setpgrp() {
    Stack stack;
    pid_t group = pop_integer_or_zero(stack, 2);
    pid_t pid = pop_integer_or_zero(stack, 1);
    check_taint("setpgrp");
    return stack.finish_push(target_success(setpgid(pid, group)));
}

OP* Vesk_pp_getpriority() {
    Stack stack;
    // Operands come off the stack in reverse, so the last one written in the script is popped
    // first.
    int who = pop_integer(stack);
    int which = pop_integer(stack);
    return stack.finish_push(target_integer(os2::getpriority(which, who)));
}

OP* Vesk_pp_setpriority() {
    Stack stack;
    int priority = pop_integer(stack);
    int who = pop_integer(stack);
    int which = pop_integer(stack);
    check_taint("setpriority");
    return stack.finish_push(target_success(os2::setpriority(which, who, priority)));
}

OP* Vesk_pp_syscall() { Vesk_die(VK_no_func, "syscall"); }
