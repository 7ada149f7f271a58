// The run loop, its registers, and the jump environments that carry a die or an exit out of it.
#include <cstdlib>

#include "vesk/vesk.h"

OP* VK_op;
COP* VK_curcop;
PMOP* VK_curpm;

RunLoop VK_runops = Vesk_runops_standard;
const RunLoop VK_runops_std = Vesk_runops_standard;
const RunLoop VK_runops_dbg = Vesk_runops_debug;

JMPENV VK_start_env = {.ret = Jump::BOTTOM, .must_catch = true};
JMPENV* VK_top_env = &VK_start_env;
OP* VK_restartop;
JMPENV* VK_restartjmpenv;

int Vesk_runops_standard() {
    check_stack_room();
    OP* op = VK_op;
    while ((VK_op = op = op->ppaddr())) {
    }
    VK_tainted = false;
    return 0;
}

// The optimiser must not see through this call: a handler's captured variables have to be in memory when a jump comes.
[[gnu::noipa]] void Vesk_with_jump_env(void (*handler)(Jump, void*), void* data) {
    JMPENV env;
    env.prev = VK_top_env;
    env.ret = static_cast<Jump>(sigsetjmp(env.buf, false));
    env.must_catch = false;
    VK_top_env = &env;
    handler(env.ret, data);
    VK_top_env = env.prev;
}

void Vesk_jump(Jump code) {
    if (VK_top_env->prev) siglongjmp(VK_top_env->buf, static_cast<int>(code));
    if (code != Jump::EXIT) {
        VeskIO_printf(Vesk_VeskIO_stderr(), "panic: top_env, v=%d\n", static_cast<int>(code));
        std::exit(EXIT_FAILURE);
    }
    Vesk_my_fflush_all();
    std::exit(VK_statusvalue);
}
