// Keeping track of the ops that a parse has made and no finished tree owns, so that a failed parse leaks none.
#pragma once

#include "vesk/base.h"

// The ops made from now on that are still loose when the present scope ends are freed then, unless they are spared.
void collect_loose_ops_in_scope();
void spare_loose_ops();

void note_loose_op(OP* op);
void forget_loose_op(const OP* op);  // it has been freed, or has found an owner
void forget_loose_tree(OP* root);
