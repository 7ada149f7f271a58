// The check routines of the operators on handles, files and processes.
#include "compiler/op/tree.h"

I32 VK_glob_index;

static OP* operand_of(OP* op) { return op->has(OpFlag::KIDS) ? first_operand(op) : nullptr; }

// These only look at the handle, so a copy of its glob is as good as the glob.
static OP* allow_copied_glob(OP* op) {
    OP* handle = operand_of(op);
    if (handle && handle->is(OP_RV2GV)) handle->private_bits |= OpPrivate::ALLOW_FAKE;
    return op;
}

// eof() with empty parentheses is about all the argument files.
OP* Vesk_ck_eof(OP* op) {
    if (!op->has(OpFlag::KIDS)) return op;
    if (first_of(op)->is(OP_STUB)) return rebuilt_over(op, new_glob_op(VK_argvgv), OpFlag::SPECIAL);
    return allow_copied_glob(Vesk_ck_fun(op));
}

OP* Vesk_ck_tell(OP* op) { return allow_copied_glob(Vesk_ck_fun(op)); }

OP* Vesk_ck_readline(OP* op) {
    if (!op->has(OpFlag::KIDS)) return rebuilt_over(op, new_glob_op(VK_argvgv));
    return allow_copied_glob(S_scalar_kids(op));
}

// The operand is a path, unless it is a bareword, which names a handle.
static OP* check_path_or_handle(OP* op) {
    if (OP* operand = operand_of(op); operand && is_bareword(operand)) {
        op->flags |= OpFlag::SPECIAL;
        operand->private_bits &= ~OpPrivate::STRICT;
    }
    return Vesk_ck_fun(op);
}

OP* Vesk_ck_chdir(OP* op) { return check_path_or_handle(op); }
OP* Vesk_ck_trunc(OP* op) { return check_path_or_handle(op); }

// ---- open

static U8 default_layer_bit(std::string_view key, U8 raw, U8 crlf) {
    SV* layers = VK_hintgv->hv() ? VK_hintgv->hv()->fetch(key) : nullptr;
    if (!layers || !layers->is_defined()) return 0;
    std::string_view text = layers->text();
    int mode = Vesk_mode_from_discipline(text.data(), text.size());
    return mode & host::OPEN_BINARY ? raw : mode & host::OPEN_TEXT ? crlf : 0;
}

// open(NEW, ">&", OLD) may name the old handle with a bareword.
static void allow_duplicated_bareword(OP* op) {
    OP* mode = operand_of(op) ? operand_of(op)->sibling : nullptr;
    OP* target = last_of(op);
    if (mode && mode->sibling == target && is_bareword(target) && mode->is(OP_CONST) &&
        value_of(mode)->has(SvFlag::POK) && value_of(mode)->pv_view().starts_with(">&")) {
        target->private_bits &= ~OpPrivate::STRICT;
    }
}

OP* Vesk_ck_open(OP* op) {
    op->private_bits |= default_layer_bit("open_IN", OpPrivate::IN_RAW, OpPrivate::IN_CRLF) |
                        default_layer_bit("open_OUT", OpPrivate::OUT_RAW, OpPrivate::OUT_CRLF);
    if (op->is(OP_BACKTICK)) return op->has(OpFlag::KIDS) ? S_scalar_kids(op) : rebuilt_over(op, S_new_defsv_op());
    if (op->has(OpFlag::KIDS)) allow_duplicated_bareword(op);
    return Vesk_ck_fun(op);
}

// ---- print and select

static OP* as_output_handle(OP* word) { return Vesk_newUNOP(OP_RV2GV, OpFlag::REF, Vesk_scalar(word)); }

OP* Vesk_ck_listiob(OP* op) {
    if (!op->has(OpFlag::KIDS)) return superseded(op, Vesk_convert(op->type, op->flags, nullptr));

    OP*& link = first_operand(op);
    if (link && !op->has(OpFlag::STACKED) && !link->sibling && is_bareword(link)) {
        op->flags |= OpFlag::STACKED;
        replace_kid(op, link, as_output_handle);
    }
    OP* items = link && op->has(OpFlag::STACKED) ? link->sibling : link;
    if (!items) append_kid(op, S_new_defsv_op());

    S_list_kids(op);
    return op->is(OP_PRTF) ? S_lvalue_kids(op, OP_PRTF) : op;
}

OP* Vesk_ck_select(OP* op) {
    if (OP* operand = operand_of(op); operand && operand->sibling) {
        op->retype(OP_SSELECT);
        return finish_op(Vesk_ck_fun(op));
    }
    // The handle that select returned may be a name.
    OP* handle = operand_of(Vesk_ck_fun(op));
    if (handle && handle->is(OP_RV2GV)) handle->private_bits &= ~OpPrivate::STRICT_REFS;
    return op;
}

// ---- Files

static void note_stacked_test(OP* op, OP* inner) {
    op->private_bits |= OpPrivate::FT_STACKED;
    inner->private_bits |= OpPrivate::FT_STACKING;
    bool follows_a_stat = inner->has_private(OpPrivate::FT_STACKED) && !inner->has_private(OpPrivate::FT_AFTER_TTY);
    if (inner->is(OP_FTTTY) && !follows_a_stat) op->private_bits |= OpPrivate::FT_AFTER_TTY;
}

OP* Vesk_ck_ftst(OP* op) {
    if (op->has(OpFlag::REF)) return op;
    OP* operand = op->first_kid();
    if (!operand || operand->is(OP_STUB)) {
        if (!op->is(OP_FTTTY)) return rebuilt_over(op, S_new_defsv_op());
        return superseded(op, Vesk_newGVOP(OP_FTTTY, OpFlag::REF, VK_stdingv));
    }
    if (is_bareword(operand)) {
        GV* handle = Vesk_gv_fetchsv(value_of(operand), LOOKUP_ADD, SvType::PVIO);
        return superseded(op, Vesk_newGVOP(op->type, OpFlag::REF, handle));
    }

    if ((VK_hints & Hint::FILETEST_ACCESS) && between(op->type, OP_FTRREAD, OP_FTEEXEC)) {
        op->private_bits |= OpPrivate::FT_ACCESS;
    }
    if (is_file_test(operand->type)) note_stacked_test(op, operand);
    return S_scalar_kids(op);
}

// Loading the module may install an override.
static GV* find_glob_override(OP* op) {
    bool may_override = !op->has(OpFlag::SPECIAL);
    if (GV* gv = may_override ? find_override("glob") : nullptr) return gv;

    Vesk_load_module(LOAD_MODULE_NO_IMPORT, new_string("File::Glob"), nullptr);
    return may_override ? find_override("glob") : nullptr;
}

// The op stays in front of the call, to offer the pattern to overloading. The index tells the sub which glob asks.
static OP* call_glob_override(OP* op, GV* gv) {
    op->flags |= OpFlag::SPECIAL;
    op->targ = Vesk_pad_alloc(OP_GLOB, SvFlag::PADTMP);
    append_kid(op, new_constant_op(Vesk_newSViv(VK_glob_index++)));

    OP* root = Vesk_newUNOP(OP_NULL, 0, new_sub_call(gv, op));
    root->targ = OP_GLOB;
    return root;
}

OP* Vesk_ck_glob(OP* op) {
    if (!op->has(OpFlag::KIDS)) return superseded(op, Vesk_convert(OP_GLOB, op->flags, nullptr));
    op = Vesk_ck_fun(op);
    if (!first_operand(op)) append_kid(op, S_new_defsv_op());
    if (GV* gv = find_glob_override(op)) return call_glob_override(op, gv);

    // Each glob operator reads its names through a handle of its own.
    GV* handle = Vesk_newGVgen_flags("main", 0);
    handle->ensure_io();
    handle->ensure_sv()->set_integer(VK_glob_index++);
    op->flags &= ~OpFlag::SPECIAL;
    append_kid(op, new_glob_op(handle));
    return S_scalar_kids(op);
}

// ---- Processes

// The grammar takes a program given before the list for a handle.
OP* Vesk_ck_exec(OP* op) {
    if (!op->has(OpFlag::STACKED)) return S_list_kids(op);
    OP* program = operand_of(Vesk_ck_fun(op));
    if (program && program->is(OP_RV2GV)) Vesk_op_null(program);
    return op;
}
