// The ops that do no more than push a value they have at hand: a scalar lexical that nothing modifies, a constant, or
// an array wanted as itself for its element to be taken. A third of all ops are of these kinds, and a call would cost
// more than they do, so an op that runs the ones after it at once pushes their values itself.
#pragma once

#include "vesk/vesk.h"

[[gnu::always_inline]] inline bool pushes_container_only(const OP* op) {
    return op->ppaddr == Vesk_pp_padav && op->has(OpFlag::REF) && !op->has_private(OpPrivate::INTRO);
}

// The value that the op would push, or null when the op has to be run. Most ops are not of these kinds, so the
// question comes before the one of room on the stack. `pad` is the current pad, which a caller may hold in a register;
// it is read only for an op that has a value in it.
[[gnu::always_inline]] inline SV* simple_operand(const OP* op, SV** const& pad) {
    if (op->ppaddr == Vesk_pp_padsv)
        return op->has_private(OpPrivate::INTRO | OpPrivate::DEREF) ? nullptr : pad[op->targ];
    if (op->ppaddr == Vesk_pp_const) return op->as<SVOP>()->sv;
    return pushes_container_only(op) ? pad[op->targ] : nullptr;
}
[[gnu::always_inline]] inline SV* simple_operand(const OP* op) { return simple_operand(op, VK_curpad); }

// Whether simple_operand() gives the op's value, without reading it: a pad's slots are only filled at run time.
inline bool is_simple_operand(const OP* op) {
    if (op->ppaddr == Vesk_pp_padsv) return !op->has_private(OpPrivate::INTRO | OpPrivate::DEREF);
    return op->ppaddr == Vesk_pp_const || pushes_container_only(op);
}
