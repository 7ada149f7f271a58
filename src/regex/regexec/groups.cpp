// The groups of an attempt: the room for them, saving and restoring them, and back-references. Also the buffers that
// matches share.
#include "regex/regexec/matcher.h"

// A matcher without a code session works in these buffers, so they must be set aside before code
// that may start another such match runs during one.
match_buffers VK_reg_state;

void free_match_buffers(match_buffers& buffers) {
    // S_free_state_slabs spares the slab it is given and reads its link, hence the null test and
    // the separate release below.
    if (buffers.slabs) S_free_state_slabs(buffers.slabs);
    Vesk_mfree(buffers.slabs);
    Vesk_mfree(buffers.offs);
    Vesk_mfree(buffers.paren_start_scratch);
    Vesk_mfree(buffers.cache);
    // The sizes must return to zero with the pointers, or a later match would count on room that
    // is gone.
    buffers = {};
}

// The match under way may be reading the string of one of these variables.
static void localise_capture_variables(U32 group_count) {
    for (U32 group = 1; group <= group_count; group++) {
        DecimalBuffer digits;
        SV* glob = VK_defstash->fetch(integer_to_decimal(digits, group, true));
        if (glob && glob->is_glob() && glob->as<GV>()->sv()) Vesk_save_scalar(glob->as<GV>());
    }
}

// Moves the buffers whole onto the save stack and leaves VK_reg_state empty, so that a match begun
// meanwhile allocates its own. The type word goes on top, where unwinding meets it first.
void Vesk_save_re_context() {
    save_variable(VK_curcop);
    constexpr I32 words = sizeof(match_buffers) / sizeof(SaveEntry);
    // The type word needs a place too, so exactly that many free places are too few.
    if (VK_savestack_max - VK_savestack_ix <= words) Vesk_savestack_grow_cnt(words + 1);
    *reinterpret_cast<match_buffers*>(VK_savestack + VK_savestack_ix) = std::exchange(VK_reg_state, {});
    VK_savestack_ix += words;
    VK_savestack[VK_savestack_ix++].word = SAVE_RE_STATE;

    if (VK_curpm && VK_curpm->regex) localise_capture_variables(VK_curpm->regex->group_count());
}

void PatternMatcher::grow_group_buffers(U32 count) {
    // A count of 10 gives 10 + 5 + 3 = 18 entries. Both arrays may move, which leaves pointers
    // into the old ones stale.
    U32 size = count + count / 2 + 3;
    buffers.offs = reallocate(buffers.offs, size);
    buffers.paren_start_scratch = reallocate(buffers.paren_start_scratch, size);
    std::fill(buffers.paren_start_scratch + buffers.scratch_size, buffers.paren_start_scratch + size, nullptr);
    buffers.scratch_size = size;
}

namespace {

// An entry on the save stack is a SavedGroup for each group above the floor, then this. Leaving a scope skips it.
struct SavedCaptures {
    U32 floor;
    U32 parens_touched;
    LastGroups last_groups;
    // This must stay the last member, since the save stack is read from its top.
    U32 type_word;
};

struct SavedGroup {
    re_offs offs;
    const U8* opened_at;
};

constexpr U32 entry_words(U32 groups) {
    return (groups * sizeof(SavedGroup) + sizeof(SavedCaptures)) / sizeof(SaveEntry);
}

}  // namespace

void PatternMatcher::S_save_captures(U32 floor) {
    // For floor 2 and parens_touched 5 the entry holds groups 3, 4 and 5. Without the limit, a
    // floor above parens_touched would make the unsigned count wrap round.
    floor = std::min(floor, parens_touched);
    U32 words = entry_words(parens_touched - floor);
    if (words > SaveWord::VALUE_MAX) [[unlikely]] {
        Vesk_croak("panic: paren_elems_to_push offset %lu out of range (%lu-%ld)", words, parens_touched, floor);
    }
    if (VK_savestack_max - VK_savestack_ix < static_cast<I32>(words)) [[unlikely]]
        Vesk_savestack_grow_cnt(words);

    auto* saved = reinterpret_cast<SavedGroup*>(VK_savestack + VK_savestack_ix);
    for (U32 group = floor + 1; group <= parens_touched; group++)
        *saved++ = {offs[group], buffers.paren_start_scratch[group]};
    *reinterpret_cast<SavedCaptures*>(saved) = {floor, parens_touched, last_groups,
                                                (words - 1) << SaveWord::VALUE_SHIFT | SAVE_SKIP};
    VK_savestack_ix += words;
}

// Returns where the entry starts.
I32 PatternMatcher::S_restore_captures(I32 entry_end) {
    const SavedCaptures& entry = reinterpret_cast<const SavedCaptures*>(VK_savestack + entry_end)[-1];
    // Taken before parens_touched is overwritten, because groups touched since the save must be
    // unset too.
    U32 ever_touched = std::min(std::max(parens_touched, entry.parens_touched), group_count);
    parens_touched = entry.parens_touched;
    last_groups = entry.last_groups;

    const auto* saved = reinterpret_cast<const SavedGroup*>(&entry);
    for (U32 group = parens_touched; group > entry.floor; group--) {
        offs[group] = (--saved)->offs;
        buffers.paren_start_scratch[group] = saved->opened_at;
    }
    // With last_groups.highest 1 and groups up to 3 touched, 2 and 3 become unset, even if the
    // entry has just restored them.
    for (U32 group = last_groups.highest + 1; group <= ever_touched; group++)
        offs[group] = {re_offs::UNSET, re_offs::UNSET};
    return entry_end - entry_words(parens_touched - entry.floor);
}

// The order of the list decides between groups that share a name. A result of 0 means none is set,
// and serves a condition as false.
U32 PatternMatcher::S_first_set_named_group(const re_node* node) const {
    for (I32 group : groups_of_name(program->slot<SV>(node->arg()))) {
        if (has_group(group)) return group;
    }
    return 0;
}

const U8* PatternMatcher::match_back_reference(const re_node* node, const U8* position) {
    // By the node's distance from REF or NREF.
    static constexpr Node literal_types[] = {Node::EXACT, Node::EXACTF, Node::EXACTFL, Node::EXACTFU_SS, Node::EXACTFA};
    bool is_named = node->type >= Node::NREF;
    // Both families must keep the same order: a node 1 past REF or NREF compares as EXACTF.
    Node type = literal_types[static_cast<U8>(node->type) - static_cast<U8>(is_named ? Node::NREF : Node::REF)];

    // What follows now depends on more than the position.
    postpone_cache();
    U32 group = is_named ? S_first_set_named_group(node) : node->arg();
    if (group == 0 || !has_group(group)) return nullptr;
    auto [start, end] = offs[group];
    if (start > end || end > subject_end - subject_start) return nullptr;

    std::string_view text(as_chars(subject_start) + start, end - start);
    if (type != Node::EXACT) return match_folded(type, text, subject_utf8, 0, position);
    // An empty group matches at once and gives back the position itself, which is not null.
    return std::string_view(as_chars(position), subject_end - position).starts_with(text) ? position + text.size()
                                                                                          : nullptr;
}
