// The interpreter variables of the engine's start-up, and the values that a new interpreter must find in everybody's.
#include <unistd.h>

#include "engine/vesk/startup.h"

VeskInterpreter* VK_curinterp;
I32 VK_phase;
const char* const VK_phase_names[] = {"CONSTRUCT", "START", "CHECK", "INIT", "RUN", "END", "DESTRUCT"};

const U8 VK_revision = 5;
const U8 VK_version = 16;
const U8 VK_subversion = 3;
const char VK_bincompat_options[] =
    " MYMALLOC VESKIO_LAYERS VESK_USES_VK_PIDSTATUS USE_LARGE_FILES USE_LOCALE_COLLATE USE_LOCALE_NUMERIC USE_VESKIO";
SV* VK_patchlevel;
SV* VK_apiversion;
char* VK_osname;
const char* const* VK_localpatches;

U8 VK_exit_flags;
I32 VK_statusvalue;
I32 VK_statusvalue_posix;
ExitCallback* VK_exitlist;
I32 VK_exitlistlen;
I8 VK_vesk_destruct_level;
int (*VK_threadhook)() = Vesk_nothreadhook;
I32 VK_veto_cleanup;
void (*VK_sharehook)(SV*) = Vesk_sv_nosharing;
void (*VK_lockhook)(SV*) = Vesk_sv_nosharing;
void (*VK_unlockhook)(SV*) = Vesk_sv_nounlocking;

CV* VK_main_cv;
OP* VK_main_root;
OP* VK_main_start;
char* VK_origfilename;
I32 VK_origargc;
char** VK_origargv;
U32 VK_origalen;
time_t VK_basetime;
long VK_clocktick;
HV* VK_modglobal;
SV VK_debug_pad[3];
const char** VK_scopestack_name;
U32 VK_an;
SV* VK_subname;

AV* VK_beginav;
AV* VK_unitcheckav;
AV* VK_checkav;
AV* VK_initav;
AV* VK_endav;
AV* VK_beginav_save;
AV* VK_unitcheckav_save;
AV* VK_checkav_save;
bool VK_savebegin;

bool VK_minus_a;
bool VK_minus_c;
bool VK_minus_l;
bool VK_minus_n;
bool VK_minus_p;
bool VK_minus_E;
bool VK_minus_F;
bool VK_doswitches;
bool VK_do_undump;
bool VK_unsafe;
bool VK_taint_warn;
const char* VK_splitstr = " ";
SV* VK_e_script;
AV* VK_preambleav;

HV* VK_defstash;
HV* VK_curstash;
SV* VK_curstname;
HV* VK_globalstash;
GV* VK_defgv;
GV* VK_errgv;
GV* VK_incgv;
GV* VK_envgv;
GV* VK_hintgv;
GV* VK_replgv;

U32 VK_veskdb;
HV* VK_debstash;
GV* VK_DBgv;
GV* VK_DBline;
GV* VK_DBsub;
CV* VK_DBcv;
SV* VK_DBsingle;
SV* VK_DBtrace;
SV* VK_DBsignal;
AV* VK_dbargs;

template <class... Variables>
static void zero(Variables&... variables) {
    ((variables = {}), ...);
}

static void reset_hooks() {
    VK_peepp = Vesk_peep;
    VK_rpeepp = Vesk_rpeep;
    VK_runops = Vesk_runops_standard;
    VK_sharehook = VK_lockhook = Vesk_sv_nosharing;
    VK_unlockhook = Vesk_sv_nounlocking;
    VK_threadhook = Vesk_nothreadhook;
    VK_destroyhook = Vesk_sv_destroyable;
    VK_signalhook = Vesk_despatch_signals;
    zero(VK_opfreehook, VK_globhook);
}

static void reset_settings() {
    VK_tmps_ix = VK_tmps_floor = -1;
    VK_chopset = " \n-";
    VK_dumpindent = 4;
    VK_splitstr = " ";
    VK_maxsysfd = STDERR_FILENO;
    VK_sub_generation = 1;
    VK_laststype = OP_STAT;
    VK_laststatval = -1;
    VK_generation = 100;
    VK_maxo = OP_TYPE_COUNT;
    VK_collxfrm_mult = 2;
    VK_utf8cache = 1;
    VK_collation_standard = VK_numeric_standard = VK_numeric_local = true;
}

void S_reset_interp_vars() {
    reset_hooks();
    reset_settings();
    VK_sig_pending = 0;
    zero(VK_phase, VK_vesk_destruct_level, VK_exitlist, VK_exitlistlen, VK_clocktick, VK_scopestack_name, VK_an);
    zero(VK_savebegin, VK_beginav_save, VK_checkav_save, VK_unitcheckav_save, VK_evalseq, VK_curcopdb);
    zero(VK_errors, VK_op_mask, VK_cv_has_eval, VK_cop_seqmax, VK_breakable_sub_gen, VK_glob_index, VK_encoding);
    zero(VK_hash_seed, VK_rehash_seed, VK_rehash_seed_set, VK_in_clean_objs, VK_in_clean_all);
    zero(VK_gensym, VK_amagic_generation, VK_isarev, VK_collation_ix, VK_watchaddr, VK_profiledata);
    zero(VK_statname, VK_in_load_module, VK_veskio, VK_known_layers, VK_def_layerlist);
    zero(VK_reg_state, VK_reginterp_cnt, VK_utf8_foldclosures, VK_utf8_foldable);
}
