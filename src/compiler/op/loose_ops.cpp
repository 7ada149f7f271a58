// The ops of a parse that no finished tree owns yet. Any constructor may die, of a fatal warning or of one error too
// many, while its operands are in pieces; so a parse that fails ends by freeing, one by one, the ops that are still
// here.
#include "compiler/grammar.h"
#include "compiler/op/tree.h"

namespace {

// A set of addresses with linear probing, at most half full.
class OpSet {
public:
    std::span<OP*> slots() const { return {slots_, capacity_}; }
    void add(OP* op);
    bool remove(const OP* op);

private:
    static constexpr size_t FIRST_CAPACITY = 32;

    size_t wrapped(size_t index) const { return index & (capacity_ - 1); }
    size_t home_of(const OP* op) const;
    size_t place_of(const OP* op) const;
    void grow();

    OP** slots_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
};

struct Parse {
    OpSet loose;
    Parse* outer;
    bool has_succeeded;
};

}  // namespace

static Parse* innermost_parse;

// A small set stays in the caches, and each op's slot is scattered. In a large one, the set of a long program, that
// would mean a wait for memory at nearly every op made or finished; but ops made one after another lie close together,
// and so can their slots: the ops of a kilobyte of memory, a few dozen, have theirs in one run of slots, in the order
// of their addresses, and the runs are scattered by the golden ratio instead.
size_t OpSet::home_of(const OP* op) const {
    constexpr U32 GOLDEN_RATIO = 0x9E3779B9;
    constexpr size_t CACHED_CAPACITY = 1 << 14;
    constexpr int RUN_BITS = 10, GRAIN_BITS = 3;  // no two ops are closer than 8 bytes
    auto address = static_cast<U32>(reinterpret_cast<uintptr_t>(op));
    int scale = std::countl_zero(capacity_ - 1);
    if (capacity_ < CACHED_CAPACITY) return address * GOLDEN_RATIO >> scale;
    size_t run = (address >> RUN_BITS) * GOLDEN_RATIO >> scale;
    return wrapped(run + (address % (1 << RUN_BITS) >> GRAIN_BITS));
}

// Where the op is, or the gap where it would go.
size_t OpSet::place_of(const OP* op) const {
    size_t index = home_of(op);
    while (slots_[index] && slots_[index] != op) index = wrapped(index + 1);
    return index;
}

void OpSet::grow() {
    std::span<OP*> old = slots();
    capacity_ = std::max(checked_multiply(capacity_, 2), FIRST_CAPACITY);
    slots_ = static_cast<OP**>(Vesk_safesyscalloc(capacity_, sizeof(OP*)));
    for (OP* op : old) {
        if (op) slots_[place_of(op)] = op;
    }
    Vesk_safesysfree(old.data());
}

void OpSet::add(OP* op) {
    if (2 * ++count_ > capacity_) grow();
    slots_[place_of(op)] = op;
}

bool OpSet::remove(const OP* op) {
    size_t gap = count_ ? place_of(op) : 0;
    if (!count_ || !slots_[gap]) return false;
    // The entries that were pushed past this one move up, so that no search stops short of them.
    for (size_t index = wrapped(gap + 1); slots_[index]; index = wrapped(index + 1)) {
        if (wrapped(index - home_of(slots_[index])) < wrapped(index - gap)) continue;
        slots_[std::exchange(gap, index)] = slots_[index];
    }
    slots_[gap] = nullptr;
    --count_;
    return true;
}

void note_loose_op(OP* op) {
    if (innermost_parse) innermost_parse->loose.add(op);
}

void forget_loose_op(const OP* op) {
    for (Parse* parse = innermost_parse; parse && !parse->loose.remove(op);) parse = parse->outer;
}

void forget_loose_tree(OP* root) {
    if (!innermost_parse) return;
    check_stack_room();
    for_each_op_in(root, [](OP* op) {
        forget_loose_op(op);
        if (op->is(OP_SUBST) && op->as<PMOP>()->repl_root) forget_loose_tree(op->as<PMOP>()->repl_root);
    });
}

// Its kids and its replacement are loose too, or gone.
static void free_loose_op(OP* op) {
    if (op->has(OpFlag::KIDS)) first_of(op) = nullptr;
    if (op->is(OP_SUBST)) op->as<PMOP>()->repl_root = nullptr;
    op->latefree = false;
    free_stray_op(op);
}

static void end_parse(void*) {
    Parse* parse = std::exchange(innermost_parse, innermost_parse->outer);
    if (!parse->has_succeeded) {
        for (OP* op : parse->loose.slots()) {
            if (op) free_loose_op(op);
        }
    }
    Vesk_safesysfree(parse->loose.slots().data());
    Vesk_mfree(parse);
}

void collect_loose_ops_in_scope() {
    Parse* parse = allocate_zeroed<Parse>();
    parse->outer = std::exchange(innermost_parse, parse);
    call_at_scope_end(end_parse, nullptr);
}

void spare_loose_ops() { innermost_parse->has_succeeded = true; }
