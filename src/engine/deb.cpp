// The run loop that watches, traces and counts, as VK_debug asks.
#include "engine/dump/dump.h"

U32 VK_debug;
char** VK_watchaddr;
char* VK_watchok;
U32* VK_profiledata;

void Vesk_deb(const char*, ...) {}
void Vesk_vdeb(const char*, va_list*) {}
I32 Vesk_debstackptrs() { return 0; }
void Vesk_deb_stack_all() {}

static bool is_hidden_statement() { return VK_curcop->stash == VK_debstash && !(VK_debug & debug_include_db); }

I32 Vesk_debstack() {
    if (!is_hidden_statement()) VeskIO_printf(debug_log(), "    =>  ");
    return 0;
}

// The sub whose pad the running code uses, if this context stack knows it.
static CV* S_current_sub_for_trace(I32 start) {
    for (I32 index = start; index >= 0; index--) {
        const CONTEXT& frame = frame_at(index);
        if (frame.is_call() && !frame.is_eval_block()) return frame.sub.cv;
    }
    return start >= 0 && VK_curstackinfo->type == StackinfoType::main ? VK_main_cv : nullptr;
}

static void trace_lexical(const Printer& out, PadOffset offset) {
    const CV* cv = S_current_sub_for_trace(top_frame_index());
    const PadName* name = cv && cv->padlist() ? pad_name_at(pad_names(cv->padlist()), offset) : nullptr;
    if (!name) return out.more("[%lu]", offset);
    out.more("(%s)", name->pv());
}

static void trace_operand(const Printer& out, OP* op) {
    switch (op->type) {
        case OP_CONST:
        case OP_HINTSEVAL: return out.more("(%s)", Vesk_sv_peek(op->as<SVOP>()->sv));
        case OP_GVSV:
        case OP_GV: {
            const GV* gv = op->as<SVOP>()->gv();
            return gv && gv->is_glob() ? out.more("(%s)", full_name_of(gv)) : out.more("(NULL)");
        }
        case OP_PADSV:
        case OP_PADAV:
        case OP_PADHV: return trace_lexical(out, op->targ);
        default: return;
    }
}

I32 Vesk_debop(OP* op) {
    if (is_hidden_statement()) return 0;
    Printer out{debug_log(), 0};
    Vesk_deb("%s", op_name(op));
    trace_operand(out, op);
    out.more("\n");
    return 0;
}

void Vesk_watch(char** word) {
    VK_watchaddr = word;
    VK_watchok = *word;
    VeskIO_printf(debug_log(), "WATCHING, %lx is currently %lx\n", address(word), address(VK_watchok));
}

static void S_count_op_execution(const OP* op) {
    if (is_hidden_statement()) return;
    if (!VK_profiledata) VK_profiledata = allocate_zeroed<U32>(OP_TYPE_COUNT);
    VK_profiledata[op->type]++;
}

void Vesk_debprofdump() {
    for (U32 type = 0; VK_profiledata && type < OP_TYPE_COUNT; type++) {
        if (VK_profiledata[type]) VeskIO_printf(debug_log(), "%5lu %s\n", VK_profiledata[type], VK_op_name[type]);
    }
}

static void report_stack() {
    if (VK_debug & debug_all_stacks) {
        VeskIO_printf(debug_log(), "\n");
        Vesk_deb_stack_all();
    } else {
        Vesk_debstack();
    }
}

static void observe(OP* op) {
    if (VK_watchaddr && *VK_watchaddr != VK_watchok) {
        VeskIO_printf(debug_log(), "WARNING: %lx changed from %lx to %lx\n", address(VK_watchaddr), address(VK_watchok),
                      address(*VK_watchaddr));
    }
    if (VK_debug & debug_stack) report_stack();
    if (VK_debug & debug_trace) Vesk_debop(op);
    if (VK_debug & debug_profile) S_count_op_execution(op);
}

int Vesk_runops_debug() {
    if (!VK_op) {
        Vesk_ck_warner_d(WARN_DEBUGGING, "NULL OP IN RUN");
        return 0;
    }
    check_stack_room();
    do {
        if (VK_debug) observe(VK_op);
    } while ((VK_op = VK_op->ppaddr()));
    VK_tainted = false;
    return 0;
}
