// Starting the process's part of the system, and constructing an empty interpreter in it.
#include <unistd.h>

#include <cstdlib>

#include "engine/vesk/startup.h"

static constexpr I32 FIRST_STACK_ITEMS = 128, FIRST_FRAMES = 169, FIRST_TEMPORARIES = 128;
static constexpr I32 FIRST_MARKS = 32, FIRST_SCOPES = 32, FIRST_SAVES = 128;
static constexpr IV FIRST_KEY_BUCKETS = 512;
static constexpr long USUAL_CLOCK_TICKS = 100;

static bool runs_with_borrowed_ids() { return getuid() != 0 && (geteuid() != getuid() || getegid() != getgid()); }

bool Vesk_doing_taint(int argc, char** argv, char**) {
    return runs_with_borrowed_ids() || (argc > 1 && argv[1][0] == '-' && to_lower(argv[1][1]) == 't');
}

void S_read_process_ids() {
    if (VK_tainting || !runs_with_borrowed_ids()) return;
    if (MallocCfg_ptr[MALLOC_ENVIRONMENT_READ]) {
        fputs("panic: tainting with $ENV{VESK_MALLOC_OPT}\n", stderr);
        exit(EXIT_FAILURE);
    }
    VK_tainting = true;
}

void Vesk_sys_init(int*, char***) { Vesk_OS2_init3(nullptr, nullptr, 0); }

void Vesk_sys_init3(int* argc, char*** argv, char*** env) {
    if (Vesk_doing_taint(*argc, *argv, *env)) MallocCfg_ptr[MALLOC_SKIP_ENVIRONMENT] = true;
    Vesk_OS2_init3(*env, nullptr, 0);
}

void Vesk_sys_term() {
    if (VK_veto_cleanup) return;
    Vesk_OS2_term();
    VeskIO_teardown();
}

static VeskInterpreter* S_set_current_interp(VeskInterpreter* interpreter) {
    if (!VK_curinterp) VK_curinterp = interpreter;
    return interpreter;
}

VeskInterpreter* vesk_alloc() {
    return S_set_current_interp(static_cast<VeskInterpreter*>(calloc(1, sizeof(VeskInterpreter))));
}

void vesk_free(VeskInterpreter* interpreter) {
    if (VK_veto_cleanup) return;
    if (interpreter == VK_curinterp) VK_curinterp = nullptr;
    free(interpreter);
}

void Vesk_init_stacks() {
    VK_curstackinfo = Vesk_new_stackinfo(FIRST_STACK_ITEMS, FIRST_FRAMES);
    VK_curstackinfo->type = StackinfoType::main;
    VK_curstack = VK_mainstack = VK_curstackinfo->stack;
    VK_stack_base = VK_stack_sp = VK_curstack->array();
    VK_stack_max = VK_stack_base + VK_curstack->max();

    VK_tmps_stack = allocate<SV*>(VK_tmps_max = FIRST_TEMPORARIES);
    VK_tmps_ix = VK_tmps_floor = -1;
    VK_markstack_ptr = VK_markstack = allocate_zeroed<I32>(FIRST_MARKS);
    VK_markstack_max = VK_markstack + FIRST_MARKS;
    VK_scopestack = allocate<I32>(VK_scopestack_max = FIRST_SCOPES);
    VK_scopestack_ix = 0;
    VK_savestack = allocate<SaveEntry>(VK_savestack_max = FIRST_SAVES);
    VK_savestack_ix = 0;
}

// The argument stacks themselves are values, and go with the other values.
void S_free_stacks() {
    while (VK_curstackinfo->next) VK_curstackinfo = VK_curstackinfo->next;
    while (stackinfo* info = VK_curstackinfo) {
        VK_curstackinfo = info->prev;
        Vesk_mfree(info->contexts);
        Vesk_mfree(info);
    }
    Vesk_mfree(std::exchange(VK_tmps_stack, nullptr));
    Vesk_mfree(std::exchange(VK_markstack, nullptr));
    Vesk_mfree(std::exchange(VK_scopestack, nullptr));
    Vesk_mfree(std::exchange(VK_savestack, nullptr));
}

static void make_immortal(SV& sv) {
    sv.REFCNT = IMMORTAL_REFCNT;
    sv.set_flags(SvFlag::READONLY);
}

static void make_truth_value(SV& sv, const char* text, IV number) {
    sv.set_text(text);
    sv.upgrade(SvType::PVNV);
    sv.nv() = sv.iv() = number;
    sv.set_flags(SvFlag::INTEGER | SvFlag::NUMBER);
    make_immortal(sv);
}

static void make_tables() {
    VK_strtab = new_hash();
    VK_strtab->clear_flags(HvFlag::SHAREKEYS);
    Vesk_hv_ksplit(VK_strtab, FIRST_KEY_BUCKETS);

    VK_pidstatus = new_hash();
    VK_fdpid = new_array();
    VK_modglobal = new_hash();
    VK_stashcache = new_hash();
    forget_cached_stashes();  // what an interpreter before this one found
    VK_registered_mros = new_hash();
    VK_registered_mros->fields().MAX = 0;  // it hardly ever holds more than one
    VK_errors = new_string("");
    for (SV& scratch : VK_debug_pad) scratch.set_text("");
}

static void record_release() {
    static const char* const no_patches[] = {nullptr};
    VK_localpatches = no_patches;
    VK_patchlevel = new_string("v5.16.3");
    VK_apiversion = new_string("v5.16.0");
    VK_osname = Vesk_savepv("os2");
}

void vesk_construct(VeskInterpreter*) {
    if (VK_vesk_destruct_level > 0) S_reset_interp_vars();
    init_stack_room();
    VK_curcop = &VK_compiling;
    make_immortal(VK_sv_undef);
    make_truth_value(VK_sv_no, VK_No, 0);
    make_truth_value(VK_sv_yes, VK_Yes, 1);
    make_immortal(VK_sv_placeholder);

    VK_sighandlerp = Vesk_sighandler;
    VK_rs = new_string("\n");
    Vesk_init_stacks();
    S_read_process_ids();
    VK_start_env = {.ret = Jump::BOTTOM, .must_catch = true};
    VK_top_env = &VK_start_env;
    VK_statusvalue = VK_statusvalue_posix = 0;

    Vesk_init_i18nl10n(true);
    Vesk_set_numeric_standard();
    VeskIO_init();
    make_tables();
    record_release();
    VK_origenviron = environ;
    VK_clocktick = sysconf(_SC_CLK_TCK);
    if (VK_clocktick <= 0) VK_clocktick = USUAL_CLOCK_TICKS;
    enter_scope();
}
