// The end of an interpreter. At level 0 only what can be noticed from outside is done: END blocks, destructors and
// output. At a higher level every byte is given back, so that another interpreter can follow.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/vesk/startup.h"

int Vesk_nothreadhook() { return 0; }

void Vesk_call_atexit(void (*function)(void*), void* argument) {
    VK_exitlist = reallocate(VK_exitlist, VK_exitlistlen + 1);
    VK_exitlist[VK_exitlistlen++] = {function, argument};
}

template <class... Values>
static void drop(Values*&... slots) {
    (replace_and_release(slots, nullptr), ...);
}

template <class... Blocks>
static void free_blocks(Blocks*&... slots) {
    (Vesk_mfree(const_cast<std::remove_cv_t<Blocks>*>(std::exchange(slots, nullptr))), ...);
}

// For what does not own its value, or leaves it to the final sweep.
template <class... Variables>
static void forget(Variables&... variables) {
    ((variables = {}), ...);
}

void free_main_program() {
    VK_curcop = &VK_compiling;
    if (VK_main_root) {
        if (VK_main_cv->padlist()) set_current_pad(pad_at(VK_main_cv->padlist(), 1));
        Vesk_op_free(std::exchange(VK_main_root, nullptr));
    }
    forget(VK_main_start, VK_op, VK_curpm);
    drop(VK_main_cv);
}

// A status that tells of a failure already is kept.
static void end_in_failure() {
    if (VK_statusvalue == 0) VK_statusvalue = VK_statusvalue_posix = 1;
}

// Output that could not be written must not pass for success, whether it was lost at this last flush or long before.
// The message is given once, though the standard output is flushed again after the destructors.
static void flush_or_fail(VeskIO* out, bool& reported) {
    if (!*out) return;
    int earlier_error = error_number_of(out);
    bool flushed = Vesk_VeskIO_flush(out) == 0;
    if ((flushed && !earlier_error) || reported) return;
    VeskIO_printf(Vesk_error_stream(), "Can't write the last of the standard output: %s\n",
                  strerror(flushed ? earlier_error : errno));
    reported = true;
    end_in_failure();
}

// STDOUT has a stream of its own once it has been reopened on a device or a socket.
static void flush_output(bool& reported) {
    flush_or_fail(Vesk_VeskIO_stdout(), reported);
    IO* handle = VK_defstash ? io_of(VK_defstash->fetch("STDOUT")) : nullptr;
    if (handle && handle->ofp() && handle->ofp() != Vesk_VeskIO_stdout()) flush_or_fail(handle->ofp(), reported);
    Vesk_my_fflush_all();
    if (take_incomplete_edit()) end_in_failure();
}

static void run_exit_callbacks() {
    while (VK_exitlistlen > 0) {
        ExitCallback callback = VK_exitlist[--VK_exitlistlen];
        callback.function(callback.argument);
    }
    free_blocks(VK_exitlist);
}

static void restore_environment() {
    if (environ == VK_origenviron || VK_use_safe_putenv) return;
    for (char** entry = environ; entry && *entry; entry++) Vesk_safesysfree(*entry);
    Vesk_safesysfree(std::exchange(environ, VK_origenviron));
}

static void forget_switches() {
    if (VK_minus_F) free_blocks(VK_splitstr);
    free_blocks(VK_inplace, VK_osname);
    forget(VK_minus_n, VK_minus_p, VK_minus_l, VK_minus_a, VK_minus_F, VK_minus_c, VK_minus_E, VK_doswitches,
           VK_dowarn);
    forget(VK_unsafe, VK_veskdb, VK_unicode, VK_sawampersand, VK_saw_match_offsets, VK_exit_flags, VK_in_eval);
    drop(VK_patchlevel, VK_apiversion, VK_e_script, VK_preambleav);
}

static void drop_handles() {
    if (VK_parser && VK_parser->source) Vesk_VeskIO_close(std::exchange(VK_parser->source, nullptr));
    drop(VK_ofsgv, VK_ors_sv, VK_rs, VK_statname, VK_argvout_stack, VK_pidstatus, VK_toptarget, VK_bodytarget,
         VK_formfeed);
    drop(VK_argvgv, VK_stdingv, VK_stderrgv, VK_defoutgv);
    forget(VK_statgv, VK_argvoutgv, VK_last_in_gv, VK_formtarget);
}

static void drop_unicode_tables() {
    drop(VK_utf8_alnum, VK_utf8_idstart, VK_utf8_xidstart, VK_utf8_vesk_idstart, VK_utf8_idcont, VK_utf8_xidcont);
    drop(VK_utf8_alpha, VK_utf8_space, VK_utf8_digit, VK_utf8_upper, VK_utf8_lower, VK_utf8_graph, VK_utf8_print);
    drop(VK_utf8_punct, VK_utf8_xdigit, VK_utf8_mark, VK_utf8_quotemeta, VK_utf8_foldclosures, VK_utf8_foldable);
    drop(VK_utf8_X_begin, VK_utf8_X_extend, VK_utf8_X_prepend, VK_utf8_X_non_hangul, VK_utf8_X_L, VK_utf8_X_LV);
    drop(VK_utf8_X_LVT, VK_utf8_X_T, VK_utf8_X_V, VK_utf8_X_LV_LVT_V);
    drop(VK_utf8_toupper, VK_utf8_totitle, VK_utf8_tolower, VK_utf8_tofold, VK_encoding);
    forget(VK_last_swash_hv);
#define CONSTANT_LIST(name) drop(VK_##name);
#include "vesk/regex/constant_lists.def"
#undef CONSTANT_LIST
}

static void drop_compiler_state() {
    drop(VK_beginav, VK_beginav_save, VK_endav, VK_checkav, VK_checkav_save, VK_unitcheckav, VK_unitcheckav_save,
         VK_initav);
    drop(VK_subname, VK_blockhooks, VK_custom_ops, VK_custom_op_names, VK_custom_op_descs, VK_op_sequence);
    drop(VK_compiling.file_gv);
    free_warnings(VK_compiling.warnings);
    Vesk_refcounted_he_free(VK_compiling.hints_hash);
    forget(VK_compiling, VK_compcv, VK_comppad, VK_comppad_name, VK_curpad);
}

static void drop_symbol_table() {
    drop(VK_DBgv, VK_DBline, VK_DBsub, VK_DBsingle, VK_DBtrace, VK_DBsignal, VK_dbargs);
    drop(VK_envgv, VK_incgv, VK_hintgv, VK_errgv, VK_replgv, VK_defgv, VK_stashcache, VK_modglobal);
    forget(VK_DBcv, VK_debstash, VK_globalstash);
    if (VK_defstash) VK_defstash->erase("main::");
    drop(VK_curstash, VK_defstash, VK_curstname, VK_errors, VK_isarev);
}

static void warn_of_unbalanced_stacks() {
    auto report = [](const char* message, I32 excess) {
        if (excess != 0) Vesk_ck_warner_d(WARN_INTERNAL, message, excess);
    };
    report("Unbalanced scopes: %ld more ENTERs than LEAVEs\n", VK_scopestack_ix);
    report("Unbalanced saves: %ld more saves than restores\n", VK_savestack_ix);
    report("Unbalanced tmps: %ld more allocs than frees\n", VK_tmps_floor + 1);
    report("Unbalanced context: %ld more PUSHes than POPs\n", top_frame_index() + 1);
}

static void free_shared_keys() {
    for (HE*& chain : chains_of(VK_strtab)) {
        while (HE* entry = chain) {
            Vesk_ck_warner_d(WARN_INTERNAL, "Unbalanced string table refcount: (%ld) for \"%s\"", entry->refcount,
                             entry->key->bytes());
            chain = entry->next;
            free_shared_key_block(entry);
        }
    }
    free_blocks(VK_strtab->buckets());
    VK_strtab->fields().KEYS = 0;
    drop(VK_strtab);
}

static void clear_static_value(SV& sv) {
    sv.REFCNT = 0;
    Vesk_sv_clear(&sv);
    sv = {};
}

static void free_all_values() {
    // The sweep spares two: the table of shared keys, and the pids, which other values need until their end.
    constexpr I32 SPARED = 2;
    while (Vesk_sv_clean_all() > SPARED) {
    }
    VK_fdpid->clear_flags(AvFlag::REAL);
    drop(VK_fdpid);
    free_shared_keys();
    clear_static_value(VK_sv_yes);
    clear_static_value(VK_sv_no);
    for (SV& scratch : VK_debug_pad) clear_static_value(scratch);
    if (VK_sv_count != 0) Vesk_ck_warner_d(WARN_INTERNAL, "Scalars leaked: %ld\n", VK_sv_count);
    VK_sv_count = 0;
}

// The message buffer of global destruction comes from no arena, so that it can outlive them.
static void free_message_buffer() {
    SV* buffer = std::exchange(VK_mess_sv, nullptr);
    if (!buffer) return;
    while (MAGIC* mg = buffer->magic()) {
        buffer->magic() = mg->next;
        if (mg->MG_TYPE != MAGIC_REGEX_GLOBAL && mg->MG_LEN >= 0) Vesk_mfree(mg->MG_PTR);
        Vesk_mfree(mg);
    }
    Vesk_sv_free_buffer(buffer);
    Vesk_mfree(buffer->body);
    Vesk_mfree(buffer);
}

static void free_native_memory() {
    free_blocks(VK_origfilename, VK_profiledata, VK_op_mask, VK_psig_name, VK_psig_pend, VK_efloatbuf,
                VK_collation_name, VK_numeric_name);
    forget(VK_psig_ptr, VK_efloatsize, VK_tainting, VK_taint_warn, VK_debug, VK_sv_undef, VK_sv_placeholder);
    free_match_buffers(VK_reg_state);
    Vesk_free_tied_hv_pool();
    S_free_stacks();
    Vesk_sv_free_arenas();
    free_message_buffer();
}

static void tear_down(I8 level) {
    forget_switches();
    drop_handles();
    drop_unicode_tables();
    drop(VK_numeric_radix_sv);
    drop_compiler_state();
    drop_symbol_table();
    free_temporaries();
    if (level >= 2) warn_of_unbalanced_stacks();
    free_all_values();
    VeskIO_cleanup();
    free_native_memory();
}

int vesk_destruct(VeskInterpreter*) {
    I8 level = VK_vesk_destruct_level;
    // An exit from an END block lands here again, and the next block runs.
    if (VK_exit_flags & ExitFlag::END_IN_DESTRUCT) {
        with_jump_env([scope_index = VK_scopestack_ix](Jump) { run_end_blocks(scope_index); });
    }
    if (VK_scopestack_ix > 0) leave_scope();
    free_temporaries();
    bool lost_output_reported = false;
    flush_output(lost_output_reported);
    if (VK_threadhook()) {
        VK_veto_cleanup = true;
        return VK_statusvalue;
    }

    free_main_program();
    release_spare_padlists();  // none is kept from here on, and a later interpreter must not find these
    VK_phase = PHASE_DESTRUCT;
    VeskIO_destruct();
    if (VK_sv_objcount) Vesk_sv_clean_objs();
    VK_sv_objcount = 0;
    drop(VK_warnhook, VK_diehook);
    run_exit_callbacks();
    drop(VK_registered_mros);
    restore_environment();
    flush_output(lost_output_reported);

    if (level != 0) {
        tear_down(level);
    } else {
        VeskIO_cleanup();
        drop(VK_compiling.file_gv);
    }
    return VK_statusvalue;
}
