// Filling the stat cache, for stat and the file tests.
#pragma once

#include "io/op_support.h"

// The handle that a bareword named, when the op has no operand on the stack.
inline GV* handle_in_op() { return VK_op->has(OpFlag::REF) ? VK_op->as<SVOP>()->gv() : nullptr; }

// In `-f -w $name`, -w runs first and is stacking: it leaves the operand for -f, which is stacked.
inline bool is_stacking() { return VK_op->has_private(OpPrivate::FT_STACKING); }
inline bool is_stacked() { return VK_op->has_private(OpPrivate::FT_STACKED); }
inline bool reuses_stat() { return is_stacked() && !VK_op->has_private(OpPrivate::FT_AFTER_TTY); }

// The operand of a file test that has one on the stack.
inline SV* take_test_operand() { return or_undef(is_stacking() ? *VK_stack_sp : *VK_stack_sp--); }

// A glob or a bare IO, or null for what is a name.
inline SV* handle_in(SV* operand) {
    if (GV* gv = glob_in(operand)) return gv;
    return bare_io_in(operand);
}

inline IO* io_of_handle(SV* handle) { return handle->type() == SvType::PVIO ? handle->as<IO>() : io_of(handle); }
inline GV* glob_of_handle(SV* handle) { return handle->is_glob() ? handle->as<GV>() : nullptr; }

// Note what the cache is about to describe.
void remember_stat_handle(SV* handle);
const char* remember_stat_name(SV* name, OpType kind);
