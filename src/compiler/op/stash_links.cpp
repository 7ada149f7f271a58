// The weak links from ops to their package. Counting the stash would keep every package with a sub alive for ever, so
// instead a stash that is being freed finds the ops that point at it: statements in a ring, match-once ops in its
// magic.
#include <algorithm>

#include "compiler/op/tree.h"

namespace {

struct Ring {
    Ring* previous;
    Ring* following;

    void make_lone() { previous = following = this; }
    void join(Ring* head) {
        previous = head;
        following = head->following;
        following->previous = head->following = this;
    }
    void leave() {
        previous->following = following;
        following->previous = previous;
        make_lone();
    }
};

struct LinkedStatement : COP, Ring {};

// The head of a stash's ring. Heads are chained from a table, by the address of the stash.
struct StashRing : Ring {
    HV* stash;
    StashRing* next;
};

}  // namespace

static StashRing* stash_rings[1024];

static StashRing*& ring_link(const HV* stash) {
    StashRing** link = &stash_rings[reinterpret_cast<uintptr_t>(stash) / sizeof(SV) % std::size(stash_rings)];
    while (*link && (*link)->stash != stash) link = &(*link)->next;
    return *link;
}

static Ring* ring_of(HV* stash) {
    StashRing*& ring = ring_link(stash);
    if (!ring) {
        ring = static_cast<StashRing*>(Vesk_safesyscalloc(1, sizeof(StashRing)));
        ring->make_lone();
        ring->stash = stash;
    }
    stash->set_flags(STASH_HAS_LINKS);
    return ring;
}

COP* new_statement_record(OpType type, HV* stash) {
    LinkedStatement* statement = new_op_record<LinkedStatement>(type);
    statement->stash = stash;
    statement->make_lone();
    if (stash) statement->join(ring_of(stash));
    return statement;
}

// The debugger sets a breakpoint through the statement's address, which it finds in the file's source line.
static void unmark_breakable_line(COP* statement) {
    AV* lines = statement->file_gv && statement->file_gv->gp() ? statement->file_gv->av() : nullptr;
    SV* line = lines ? lines->fetch(statement->line) : nullptr;
    if (line && line->has(SvFlag::pIOK) && line->iv() == reinterpret_cast<IV>(statement)) line->iv() = 0;
}

void S_statement_op_free(COP* statement) {
    static_cast<LinkedStatement*>(statement)->leave();
    if (VK_curcop == statement) VK_curcop = &VK_compiling;
    if (!in_global_destruction()) unmark_breakable_line(statement);
    free_warnings(std::exchange(statement->warnings, WARNINGS_STANDARD));
    Vesk_refcounted_he_free(std::exchange(statement->hints_hash, nullptr));
    replace_and_release(statement->file_gv, nullptr);
}

static std::span<PMOP*> match_once_ops(const MAGIC* mg) { return {mg->payload<PMOP*>(), mg->MG_LEN / sizeof(PMOP*)}; }

void register_match_once(PMOP* op, HV* stash) {
    MAGIC* mg = find_magic(stash, MAGIC_SYMTAB);
    if (!mg) mg = Vesk_sv_magicext(stash, nullptr, MAGIC_SYMTAB, nullptr, nullptr, 0);
    mg->MG_LEN += sizeof(PMOP*);
    mg->MG_PTR = reallocate(mg->MG_PTR, mg->MG_LEN);
    match_once_ops(mg).back() = op;
    op->once_stash = stash;
    stash->set_flags(STASH_HAS_LINKS);
}

void S_pmop_unregister(PMOP* op) {
    if (!op->has_pmflag(PmFlag::ONCE) || op->is(OP_SUBST) || !op->once_stash) return;
    MAGIC* mg = find_magic(std::exchange(op->once_stash, nullptr), MAGIC_SYMTAB);
    if (!mg) return;

    std::span<PMOP*> ops = match_once_ops(mg);
    auto found = std::find(ops.rbegin(), ops.rend(), op);
    if (found == ops.rend()) return;
    *found = ops.back();
    mg->MG_LEN -= sizeof(PMOP*);
    if (mg->MG_LEN == 0) Vesk_mfree(std::exchange(mg->MG_PTR, nullptr));
}

void clear_stash_links(HV* stash) {
    stash->clear_flags(STASH_HAS_LINKS);
    if (MAGIC* mg = find_magic(stash, MAGIC_SYMTAB)) {
        while (mg->MG_LEN > 0) S_pmop_unregister(match_once_ops(mg).back());
    }

    StashRing*& link = ring_link(stash);
    StashRing* ring = link;
    if (!ring) return;
    link = ring->next;
    while (ring->following != ring) {
        static_cast<LinkedStatement*>(ring->following)->stash = nullptr;
        ring->following->leave();
    }
    Vesk_safesysfree(ring);
}
