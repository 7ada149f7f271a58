// The life of the one interpreter, and the state that start-up gives it: switches, the main package, the special
// blocks. An embedder calls, in this order:
//
//     Vesk_sys_init3, vesk_alloc, vesk_construct, vesk_parse, vesk_run (when vesk_parse gave 0),
//     vesk_destruct, vesk_free, Vesk_sys_term
//
// VK_exit_flags and VK_vesk_destruct_level are set after vesk_construct. After a destruction at a level above 0,
// another interpreter may be constructed in the same process.
#pragma once

#include <ctime>

#include "vesk/base.h"

// The handle is only a token: all state is in the VK_ variables.
struct VeskInterpreter {
    U8 unused;
};
using ExtensionInit = void (*)();

// One whole life, for the launcher: it ends the process with the script's status.
VESK_API [[noreturn]] int dll_veskmain(int argc, char** argv, char** env);

VESK_API void Vesk_sys_init(int* argc, char*** argv);
VESK_API void Vesk_sys_init3(int* argc, char*** argv, char*** env);
VESK_API void Vesk_sys_term();
VESK_API VeskInterpreter* vesk_alloc();
VESK_API void vesk_construct(VeskInterpreter* interpreter);
// Gives 0 or the exit status. `extension_init` and `env` may be null.
VESK_API int vesk_parse(VeskInterpreter* interpreter, ExtensionInit extension_init, int argc, char** argv, char** env);
VESK_API int vesk_run(VeskInterpreter* interpreter);
VESK_API int vesk_destruct(VeskInterpreter* interpreter);
VESK_API void vesk_free(VeskInterpreter* interpreter);

VESK_API VeskInterpreter* VK_curinterp;

enum : I32 { PHASE_CONSTRUCT, PHASE_START, PHASE_CHECK, PHASE_INIT, PHASE_RUN, PHASE_END, PHASE_DESTRUCT };
VESK_API I32 VK_phase;
VESK_API const char* const VK_phase_names[PHASE_DESTRUCT + 1];
inline bool in_global_destruction() { return VK_phase == PHASE_DESTRUCT; }

// The release.
VESK_API const U8 VK_revision;
VESK_API const U8 VK_version;
VESK_API const U8 VK_subversion;
VESK_API const char VK_bincompat_options[];
VESK_API SV* VK_patchlevel;  // $^V: a string until somebody needs it as a version object
VESK_API SV* VK_apiversion;
VESK_API char* VK_osname;  // owned
VESK_API const char* const* VK_localpatches;

// The run loop: it runs ops from VK_op until one returns null.
using RunLoop = int (*)();
VESK_API RunLoop VK_runops;
VESK_API const RunLoop VK_runops_std;
VESK_API const RunLoop VK_runops_dbg;
VESK_API int Vesk_runops_standard();

// An op may run the op after it at once, sparing a turn of the loop, only under the standard loop: a loop that an
// embedder or the tracing loop puts in its place is shown every op that the standard one would run.
inline bool ops_may_run_at_once() { return VK_runops == Vesk_runops_standard; }

// Exiting.
namespace ExitFlag {
inline constexpr U8 EXPECTED = 0x01;         // the script called exit
inline constexpr U8 END_IN_DESTRUCT = 0x02;  // END blocks run in vesk_destruct, not at the end of vesk_run
}  // namespace ExitFlag
VESK_API U8 VK_exit_flags;
VESK_API I32 VK_statusvalue;  // $?
VESK_API I32 VK_statusvalue_posix;
VESK_API [[noreturn]] void Vesk_my_exit(U32 status);
VESK_API [[noreturn]] void Vesk_my_failure_exit();  // with errno, else the last child's status, else 255
VESK_API void Vesk_my_unexec();

// Destruction.
struct ExitCallback {
    void (*function)(void*);
    void* argument;
};
VESK_API ExitCallback* VK_exitlist;
VESK_API I32 VK_exitlistlen;
VESK_API void Vesk_call_atexit(void (*function)(void*), void* argument);  // the last one registered runs first
VESK_API I8 VK_vesk_destruct_level;  // 0: leave memory to the process; 1: free everything; 2: also check the stacks
VESK_API int (*VK_threadhook)();     // a result other than 0 vetoes the destruction
VESK_API int Vesk_nothreadhook();
VESK_API I32 VK_veto_cleanup;

// For an extension that shares values between threads.
VESK_API void (*VK_sharehook)(SV*);
VESK_API void (*VK_lockhook)(SV*);
VESK_API void (*VK_unlockhook)(SV*);

// The main program.
VESK_API CV* VK_main_cv;
VESK_API OP* VK_main_root;
VESK_API OP* VK_main_start;
VESK_API char* VK_origfilename;
VESK_API I32 VK_origargc;
VESK_API char** VK_origargv;
VESK_API U32 VK_origalen;  // how many bytes from argument 0 on may be overwritten by an assignment to $0
VESK_API time_t VK_basetime;
VESK_API long VK_clocktick;
VESK_API HV* VK_modglobal;  // where extensions keep data of their own
VESK_API SV VK_debug_pad[3];
VESK_API const char** VK_scopestack_name;
VESK_API U32 VK_an;

// The special blocks that wait to run. While VK_savebegin is set, those that have run are kept in the _save lists.
VESK_API AV* VK_beginav;
VESK_API AV* VK_unitcheckav;
VESK_API AV* VK_checkav;
VESK_API AV* VK_initav;
VESK_API AV* VK_endav;
VESK_API AV* VK_beginav_save;
VESK_API AV* VK_unitcheckav_save;
VESK_API AV* VK_checkav_save;
VESK_API bool VK_savebegin;
// Runs and removes each block. When one dies or exits, scopes are left down to `scope_index` and so does the caller.
VESK_API void Vesk_call_list(I32 scope_index, AV* blocks);

// The switches.
VESK_API bool VK_minus_a;
VESK_API bool VK_minus_c;
VESK_API bool VK_minus_l;
VESK_API bool VK_minus_n;
VESK_API bool VK_minus_p;
VESK_API bool VK_minus_E;
VESK_API bool VK_minus_F;
VESK_API bool VK_doswitches;       // -s
VESK_API bool VK_do_undump;        // -u
VESK_API bool VK_unsafe;           // -U
VESK_API bool VK_taint_warn;       // -t
VESK_API const char* VK_splitstr;  // owned once VK_minus_F is set
VESK_API SV* VK_e_script;          // what is still unread of the -e text
VESK_API AV* VK_preambleav;        // lines to compile before the program
// Applies the switch whose letter `text` points at. Gives the next letter, or null when the switches end.
VESK_API const char* Vesk_moreswitches(const char* text);

// The main package and its well-known globs.
VESK_API HV* VK_defstash;     // main::
VESK_API HV* VK_curstash;     // the package being compiled, counted
VESK_API SV* VK_curstname;    // its name
VESK_API SV* VK_subname;      // the name of the sub being compiled
VESK_API HV* VK_globalstash;  // CORE::GLOBAL::
VESK_API GV* VK_defgv;        // $_ and @_
VESK_API GV* VK_errgv;        // $@
VESK_API GV* VK_incgv;
VESK_API GV* VK_envgv;
VESK_API GV* VK_hintgv;  // %^H
VESK_API GV* VK_replgv;  // $^R

VESK_API void Vesk_init_stacks();
VESK_API bool Vesk_doing_taint(int argc, char** argv, char** env);
VESK_API void Vesk_init_argv_symbols(int argc, char** argv);  // argv[0] is the script
// Fills an empty @ISA. Pairs of a const char* ("Parent::") and a STRLEN follow, and then a null name.
VESK_API void Vesk_populate_isa(const char* name, STRLEN length, ...);

VESK_API void boot_DynaLoader(CV* cv);

// The debugger. The bits of VK_veskdb ($^P):
namespace DbFlag {
inline constexpr U32 SUB = 0x01;                  // calls go through DB::sub
inline constexpr U32 LINE = 0x02;                 // statements call DB::DB
inline constexpr U32 NO_OPTIMISE = 0x04;          // keep every statement and block as written
inline constexpr U32 POSTPONED = 0x08;            // call DB::postponed for each compiled file
inline constexpr U32 SUB_LINES = 0x10;            // record where each sub is defined
inline constexpr U32 SINGLE = 0x20;               // start in single-step mode
inline constexpr U32 SUB_ADDRESS = 0x40;          // $DB::sub is an address, not a name
inline constexpr U32 GOTO = 0x80;                 // call DB::goto for a tail call
inline constexpr U32 NAME_EVALS = 0x100;          // an eval's name tells its file and line
inline constexpr U32 NAME_ANON = 0x200;           // so does an anonymous sub's
inline constexpr U32 SAVE_SOURCE = 0x400;         // keep source lines
inline constexpr U32 SAVE_WITHOUT_SUBS = 0x800;   // ... also of an eval that defines no sub
inline constexpr U32 SAVE_FAILED_EVALS = 0x1000;  // ... and of one that does not compile
inline constexpr U32 KEEP_LINES = LINE | SAVE_SOURCE;
inline constexpr U32 MINUS_D =
    SUB | LINE | NO_OPTIMISE | POSTPONED | SUB_LINES | SINGLE | NAME_EVALS | NAME_ANON | SAVE_SOURCE;
}  // namespace DbFlag
VESK_API U32 VK_veskdb;
inline bool debugger_wants(U32 any) { return VK_veskdb & any; }

VESK_API HV* VK_debstash;  // DB::
VESK_API GV* VK_DBgv;      // DB::DB
VESK_API GV* VK_DBline;
VESK_API GV* VK_DBsub;
VESK_API CV* VK_DBcv;
VESK_API SV* VK_DBsingle;
VESK_API SV* VK_DBtrace;
VESK_API SV* VK_DBsignal;
VESK_API AV* VK_dbargs;
VESK_API COP* VK_curcopdb;  // the caller of a native sub that is being called through DB::sub
VESK_API void Vesk_init_debugger();
VESK_API void Vesk_init_dbargs();
