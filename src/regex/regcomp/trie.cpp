// Building tries out of alternations, and the failure links that make a trie a start class.
#include "regex/trie.h"

#include <numeric>

// Turns runs of literal alternatives into trie nodes, and adds failure links to a finished trie.
// build_tries walks the program for runs of branches; for each one, S_build_trie has a TrieBuilder
// collect the spellings, number the letters and lay out the states, in that order, as each step
// reads what the one before it left. Only then does replace_run overwrite the branches, because
// the words and their jumps are read from them. S_build_trie_fail works on a finished trie, and
// its table uses the same state numbers.
template <class T>
static T* host_allocate_zeroed(size_t count) {
    return static_cast<T*>(Vesk_safesyscalloc(count, sizeof(T)));
}

// The checked product keeps an overflowing count from yielding a block smaller than the caller
// will fill.
template <class T>
static T* host_reallocate(T* block, size_t count) {
    return static_cast<T*>(Vesk_safesysrealloc(block, checked_multiply(count, sizeof(T))));
}

void free_trie(re_trie* trie) {
    Vesk_safesysfree(trie->states);
    Vesk_safesysfree(trie->transitions);
    Vesk_safesysfree(trie->words);
    Vesk_safesysfree(trie);
}

// The trie that the automaton points to is left alone: S_build_trie_fail borrows it from a slot of
// the program.
void free_aho_corasick(re_aho_corasick* automaton) {
    Vesk_safesysfree(automaton->states);
    Vesk_safesysfree(automaton);
}

namespace {

// Consecutive alternatives whose words are all of one type.
struct BranchRun {
    re_node* first;
    re_node* stop;  // the branch after them, or the end of the alternation
    U32 count;
    Node word_type;
};

// The words are sorted, so the words that pass through a state are a range, and so are those of each of its children.
// States are numbered breadth first.
struct TrieBuilder {
    // Ranks into sorted, with stop excluded. The depth is the length of the prefix that leads to
    // the state, and so also the index of the next letter in its words.
    struct Range {
        U32 first;
        U32 stop;
        U32 depth;
    };

    re_trie& trie;
    U32 word_count;
    SV* spellings;       // of all words, one after the other
    U32* spelling_ends;  // by word
    U32* sorted;
    Range* ranges = nullptr;  // by state
    U32 transition_capacity = 0;
    U32 first_gap = 0;  // no entry below this one is free

    // Words count from 1, and entry 0 of spelling_ends stays zero to give the first word its
    // start. The view points into spellings, so it must not be kept across an append.
    std::string_view spelling(U32 word) const {
        return {spellings->pv() + spelling_ends[word - 1], spelling_ends[word] - spelling_ends[word - 1]};
    }
    // The word at this rank must be longer than depth.
    U32 letter_at(U32 rank, U32 depth) const { return trie.letters[static_cast<U8>(spelling(sorted[rank])[depth])]; }

    void add_word(U32 word, const re_node* literal, bool utf8);
    void number_letters();
    void note_first_byte(std::string_view word);
    U32 accept_words(U32 state);
    U32 claim_entries(U32 count);
    void add_children(U32 state, U32 rank);
    void build_states();
};

}  // namespace

// Words must come in the order of their numbers, since each starts where the last one ended. A
// branch without a literal appends nothing and becomes an empty word: for ab, nothing and c, the
// ends are 0, 2, 2, 3.
void TrieBuilder::add_word(U32 word, const re_node* literal, bool utf8) {
    if (literal->kind() == Node::EXACT) {
        const U8* end = literal->literal() + literal->literal_length();
        for (const U8* position = literal->literal(); position < end;) {
            position = trie.spell(position, end, utf8, [this](char byte) { spellings->append({&byte, 1}); });
        }
    }
    spelling_ends[word] = spellings->cur();
    note_first_byte(spelling(word));
}

// Collects the bytes that a match can start with, and may take in too many but must not miss one.
// Under folding, every high byte is let in. Otherwise a two-byte spelling of a Latin-1 character
// also adds its one-byte form, as C3 A9 adds E9, for subjects that are not in UTF-8.
void TrieBuilder::note_first_byte(std::string_view word) {
    if (word.empty()) return;
    U8 first = word[0];
    trie.first_bytes.add(first);
    if (trie.folded) {
        trie.first_bytes.add(VK_fold[first]);
        trie.first_bytes.add_range(0x80, 0xFF);
    } else if (utf8_is_latin1_start(first) && word.size() > 1) {
        trie.first_bytes.add(utf8_from_pair(first, word[1]));
    }
}

// Letters keep the order of their bytes, and so of the sorted words.
void TrieBuilder::number_letters() {
    // First marks the bytes in use, then numbers them from 1, so that 0 means a byte that is in no
    // word. The words ca and b give a, b and c the letters 1, 2 and 3.
    for (U8 byte : spellings->pv_view()) trie.letters[byte] = 1;
    for (U16& letter : trie.letters) {
        if (letter) letter = ++trie.letter_count;
    }
}

// Chains the words that end in a state, and returns the rank of the first that goes on.
U32 TrieBuilder::accept_words(U32 state) {
    // Words that end here sort before longer ones, so they lead the range. Equal words sort by
    // number, which keeps the twin chain in the order of the alternatives. The words ab, a, ab (1,
    // 2, 3) sort as 2, 1, 3: state a accepts 2 and returns rank 1, then state ab accepts 1 with 3
    // as its twin.
    auto [rank, stop, depth] = ranges[state];
    for (U32* link = &trie.states[state].word; rank < stop && spelling(sorted[rank]).size() == depth; rank++) {
        *link = sorted[rank];
        link = &trie.words[*link].twin;
    }
    return rank;
}

// A lone transition fills a gap that another state left; a row goes at the end.
U32 TrieBuilder::claim_entries(U32 count) {
    while (first_gap < trie.transition_count && trie.transitions[first_gap].owner) first_gap++;
    // first_gap is not moved past the entry handed out. The caller must set its owner before the
    // next claim, or the same entry would be given out twice.
    if (count == 1 && first_gap < trie.transition_count) return first_gap;

    U32 start = trie.transition_count;
    trie.transition_count += count;
    if (trie.transition_count > transition_capacity) {
        transition_capacity = 2 * trie.transition_count;
        trie.transitions = host_reallocate(trie.transitions, transition_capacity);
    }
    // Grown memory is not zeroed, and an entry counts as free only while its owner is zero.
    std::fill_n(trie.transitions + start, count, re_trie::Transition{});
    return start;
}

void TrieBuilder::add_children(U32 state, U32 rank) {
    U32 stop = ranges[state].stop;
    U32 depth = ranges[state].depth;
    U32 lowest = letter_at(rank, depth);
    // The first and last words hold the lowest and highest letters, because letters are numbered
    // in sorting order. With letters 3 and 5 and a row starting at entry 10, three entries are
    // claimed and base is 8, so the children land in 10 and 12. Base may wrap below zero; adding
    // the letter wraps it back.
    U32 base = claim_entries(letter_at(stop - 1, depth) - lowest + 1) - (lowest - 1);
    trie.states[state].base = base;
    while (rank < stop) {
        U32 letter = letter_at(rank, depth);
        U32 first = rank;
        while (rank < stop && letter_at(rank, depth) == letter) rank++;
        ranges[trie.state_count] = {first, rank, depth + 1};
        // Entry 11 of such a row stays free for a lone transition of another state, so only the
        // owner tells whose an entry is.
        trie.transitions[base + letter - 1] = {trie.state_count++, state};
    }
}

void TrieBuilder::build_states() {
    std::iota(sorted, sorted + word_count, 1);
    std::sort(sorted, sorted + word_count, [this](U32 a, U32 b) {
        int order = spelling(a).compare(spelling(b));
        return order ? order < 0 : a < b;
    });

    // Each letter of the spellings adds at most one state, so neither table has to grow during the
    // loop. Ranges can start uninitialised, as each is written before its state is visited.
    U32 most_states = spellings->cur() + re_trie::ROOT + 1;
    trie.states = host_allocate_zeroed<re_trie::State>(most_states);
    ranges = free_at_scope_end(allocate<Range>(most_states));
    ranges[re_trie::ROOT] = {0, word_count, 0};
    trie.state_count = re_trie::ROOT + 1;
    // The loop is its own queue: add_children raises state_count, and the new states are visited
    // in turn until none adds more.
    for (U32 state = re_trie::ROOT; state < trie.state_count; state++) {
        U32 rank = accept_words(state);
        if (rank < ranges[state].stop) add_children(state, rank);
    }
    trie.states = host_reallocate(trie.states, trie.state_count);
    trie.transitions = host_reallocate(trie.transitions, trie.transition_count);
}

// The run's branches and literals become filler. A trie for a whole alternation takes the place of its first branch;
// any other becomes that branch's operand.
static void replace_run(const BranchRun& run, re_node* node, U32 slot, const re_trie& trie) {
    re_node kept_branch = *run.first;
    for (re_node* branch = run.first; branch != run.stop;) {
        re_node* literal = branch->operand();
        // An empty alternative's own node is spared; only its branch becomes filler.
        re_node* dead_end = literal->kind() == Node::EXACT ? literal->adjacent() : literal;
        // The successor has to be read before the fill wipes the branch.
        re_node* following = branch->successor();
        std::fill(branch, dead_end, FILLER);
        branch = following;
    }
    if (node != run.first) {
        *run.first = kept_branch;
        run.first->set_successor(run.stop);
    }

    *node = {static_cast<U8>(run.word_type), Node::TRIE, 0};
    node->arg() = slot;
    // Other branches may follow the run, but a matched trie must go on after the whole
    // alternation, so they are skipped.
    re_node* tail = run.stop;
    while (tail->is_branch()) tail = tail->successor();
    node->set_successor(tail);

    auto is_filler = [](const re_node& word) { return word.is(Node::OPTIMIZED); };
    re_node* room_end = node->at(1 + info_of(Node::TRIEC).arguments);
    // The bitmap needs room after the node, and may only cover filler inside the run. An empty
    // word rules it out, since such a word matches whatever byte comes next.
    if (!trie.has_empty_word() && room_end <= run.stop && std::all_of(node->operand(), room_end, is_filler)) {
        node->type = Node::TRIEC;
        node->bitmap() = trie.first_bytes;
    }
}

static void S_build_trie(re_internal& program, const BranchRun& run, bool utf8) {
    re_trie& trie = *host_allocate_zeroed<re_trie>(1);
    U32 slot = S_add_data_slots(program, SlotType::trie, &trie);
    trie.folded = run.word_type != Node::EXACT;
    trie.words = host_allocate_zeroed<re_trie::Word>(run.count + 1);

    bool whole = run.first->flags == FIRST_BRANCH && !run.stop->is_branch();
    re_node* node = whole ? run.first : run.first->operand();

    enter_scope();
    TrieBuilder builder{trie, run.count, release_at_scope_end(new_string("")),
                        free_at_scope_end(allocate_zeroed<U32>(run.count + 1)),
                        free_at_scope_end(allocate<U32>(run.count))};
    U32 word = 0;
    for (re_node* branch = run.first; branch != run.stop; branch = branch->successor()) {
        re_node* literal = branch->operand();
        builder.add_word(++word, literal, utf8);
        // Jumps are measured from the place the trie node will take, so node must be settled
        // before this loop.
        trie.words[word].jump = skip_empty_nodes(literal->successor()) - node;
    }
    builder.number_letters();
    builder.build_states();
    // Frees the builder's scratch buffers; the trie has its own allocations and lives on.
    leave_scope();

    replace_run(run, node, slot, trie);
}

// EXACT or EXACTFU for a branch that can be in a trie, NOTHING for one that can join either, else END.
static Node word_type_of(const re_node* branch) {
    const re_node* first = branch->operand();
    switch (first->type) {
        case Node::NOTHING: return Node::NOTHING;
        case Node::EXACT: return first->literal_length() ? Node::EXACT : Node::END;
        case Node::EXACTFU:
        case Node::EXACTFU_SS:
        case Node::EXACTFU_TRICKYFOLD: return first->literal_length() ? Node::EXACTFU : Node::END;
        default: return Node::END;
    }
}

static BranchRun run_from(re_node* branch) {
    BranchRun run{branch, branch, 0, word_type_of(branch)};
    // The count stays 0, so build_tries passes over this branch. An empty alternative can
    // therefore join a run but not open one.
    if (run.word_type == Node::END || run.word_type == Node::NOTHING) return run;
    while (run.stop->is_branch() &&
           (word_type_of(run.stop) == run.word_type || word_type_of(run.stop) == Node::NOTHING)) {
        run.stop = run.stop->successor();
        run.count++;
    }
    return run;
}

// A negative ${^RE_TRIE_MAXBUF} switches tries off.
static bool tries_are_wanted() {
    constexpr IV DEFAULT_MAXBUF = 65536;
    SV* setting = Vesk_get_sv("\022E_TRIE_MAXBUF", LOOKUP_ADD);
    if (!setting->has(SvFlag::IOK)) setting->set_integer(DEFAULT_MAXBUF);
    return setting->iv() >= 0;
}

void build_tries(re_internal& program, bool utf8) {
    for (re_node* node = program.first_node(); !node->is(Node::END); node = node->adjacent()) {
        if (!node->is_branch()) continue;
        BranchRun run = run_from(node);
        if (run.count < 2) continue;
        // Asked only once a run is found, so a program without one does not touch the variable.
        if (!tries_are_wanted()) return;
        S_build_trie(program, run, utf8);
    }
}

re_node* S_build_trie_fail(re_internal& program, const re_node* trie_node) {
    const re_trie& trie = *program.slot<re_trie>(trie_node->arg());
    re_aho_corasick& automaton = *host_allocate_zeroed<re_aho_corasick>(1);
    // The copy lies inside the automaton, so the node returned at the end lives only as long as
    // the automaton does.
    std::copy(trie_node, static_cast<const re_node*>(trie_node->adjacent()), automaton.node);
    automaton.node->type = trie_node->is(Node::TRIEC) ? Node::AHOCORASICKC : Node::AHOCORASICK;
    automaton.node->arg() = S_add_data_slots(program, SlotType::aho_corasick, &automaton);
    automaton.trie = &trie;
    re_aho_corasick::State* states = automaton.states = host_allocate_zeroed<re_aho_corasick::State>(trie.state_count);

    // Letters run up to 256, and entry 0 collects the bytes that are in no word; the loop below
    // starts at 1 and does not read it.
    U8 byte_of_letter[257];
    for (U32 byte = 0; byte < 256; byte++) byte_of_letter[trie.letters[byte]] = byte;

    // In the order of their numbers, a state comes after every state with a shorter prefix.
    for (U32 state = re_trie::ROOT; state < trie.state_count; state++) {
        for (U32 letter = 1; letter <= trie.letter_count; letter++) {
            U32 child = trie.follow_letter(state, letter);
            if (!child) continue;
            U32 suffix = states[state].fail;
            while (suffix && !trie.follow_letter(suffix, letter)) suffix = states[suffix].fail;
            // The longest proper suffix that is also a prefix in the trie, or the root. With the
            // words abc and b, state ab fails to state b and so accepts, though no word ends in ab
            // itself. The characters leave out continuation bytes, so they count characters and
            // not bytes.
            U32 fail = suffix ? trie.follow_letter(suffix, letter) : re_trie::ROOT;
            states[child] = {fail, states[state].characters + !utf8_is_continuation(byte_of_letter[letter]),
                             trie.states[child].word || states[fail].accepts};
        }
    }
    return automaton.node;
}
