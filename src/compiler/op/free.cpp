// Freeing op trees, and what single ops own.
#include "compiler/op/tree.h"

void S_op_release(OP* op) {
    if (op->latefree) {
        op->latefreed = true;
    } else {
        forget_loose_op(op);
        Vesk_safesysfree(op);
    }
}

static void release_value(OP* op) { replace_and_release(value_of(op), nullptr); }

// A glob that only its stash still holds may have been made just for this op.
static void release_named_glob(OP* op) {
    SV* gv = std::exchange(value_of(op), nullptr);
    bool leaves_only_stash = gv && gv->REFCNT == 2 && gv->is_glob();
    release(gv);
    if (leaves_only_stash) Vesk_gv_try_downgrade(gv->as<GV>());
}

static void free_text(OP* op) { Vesk_safesysfree(std::exchange(op->as<PVOP>()->pv, nullptr)); }

static void clear_pattern_op(PMOP* op) {
    OP* owned = std::exchange(op->repl_root, nullptr);
    if (op->is(OP_SUBST)) Vesk_op_free(owned);
    if (op->is(OP_PUSHRE)) release(reinterpret_cast<GV*>(owned));
    S_pmop_unregister(op);
    if (VK_curpm == op) VK_curpm = nullptr;
    replace_and_release(op->regex, nullptr);
}

static void release_payload(OP* op) {
    switch (op->type) {
        case OP_GV:
        case OP_GVSV: return release_named_glob(op);
        case OP_CONST:
        case OP_METHOD_NAMED:
        case OP_HINTSEVAL:
        case OP_COREARGS:
        case OP_ANONCODE:
        case OP_AELEMFAST:
        case OP_RCATLINE: return release_value(op);
        case OP_LAST:
        case OP_NEXT:
        case OP_REDO:
        case OP_GOTO:
        case OP_DUMP:
            if (!op->has(OpFlag::SPECIAL | OpFlag::STACKED | OpFlag::KIDS)) free_text(op);
            return;
        case OP_TRANS:
        case OP_TRANSR:
            return op->has_private(OpPrivate::FROM_UTF | OpPrivate::TO_UTF) ? release_value(op) : free_text(op);
        case OP_MATCH:
        case OP_QR:
        case OP_SUBST:
        case OP_PUSHRE: return clear_pattern_op(op->as<PMOP>());
        default:
            if (is_file_test_or_stat(op->type) && op->has(OpFlag::REF) && !op->has(OpFlag::KIDS)) release_value(op);
    }
}

void Vesk_op_clear(OP* op) {
    release_payload(op);
    PadOffset slot = std::exchange(op->targ, 0);
    if (slot && !is_any(op, OP_NULL, OP_ENTEREVAL, OP_ENTERTRY)) Vesk_pad_free(slot);
}

void Vesk_op_null(OP* op) {
    if (op->is(OP_NULL)) return;
    Vesk_op_clear(op);
    op->targ = op->type;
    op->retype(OP_NULL);
}

static bool is_counted_root(const OP* op) {
    return op->has_private(OpPrivate::REFCOUNTED) &&
           is_any(op, OP_LEAVESUB, OP_LEAVESUBLV, OP_LEAVEEVAL, OP_LEAVE, OP_SCOPE, OP_LEAVEWRITE);
}

// Gives up one claim on an op, and says whether its subtree is now to be freed.
static bool begin_freeing(OP* op) {
    if (op->latefreed) {
        S_op_release(op);
        return false;
    }
    // The others who share the tree still run its match-once patterns, which a reset must still reach.
    if (is_counted_root(op) && --op->targ != 0) return false;
    if (VK_opfreehook) VK_opfreehook(op);
    return true;
}

static void free_record(OP* op) {
    if (has_statement_fields(op)) S_statement_op_free(op->as<COP>());
    Vesk_op_clear(op);
    S_op_release(op);
}

// Freeing must not fail, however deep the tree: on the way down each op's `next` is made to point at its parent.
static void free_tree(OP* root) {
    if (!begin_freeing(root)) return;
    root->next = nullptr;
    OP* parent = root;
    OP* kid = root->first_kid();
    while (parent) {
        if (!kid) {
            kid = parent->sibling;
            free_record(std::exchange(parent, parent->next));
        } else if (OP* sibling = kid->sibling; begin_freeing(kid)) {
            kid->next = std::exchange(parent, kid);
            kid = kid->first_kid();
        } else {
            kid = sibling;
        }
    }
}

void Vesk_op_free(OP* op) {
    if (!op) return;
    if (!is_counted_root(op)) return free_tree(op);
    // A closure that goes leaves the tree to the others, and needs no pad for that. Its claim is given up as
    // begin_freeing() gives up one on a root that others still share.
    if (op->targ > 1 && !op->latefreed) {
        --op->targ;
        return;
    }

    // A finished tree's targets go with its own pad, which need not be the current one.
    AV* pad = VK_comppad;
    set_current_pad(nullptr);
    free_tree(op);
    set_current_pad(pad);
}

// There is one thread, so a root's count needs no lock.
void Vesk_op_refcnt_lock() {}
void Vesk_op_refcnt_unlock() {}
