// A trie stands in for a run of alternatives that each begin with a literal, their "words". It reads the UTF-8 bytes of
// characters, folded first if the words are, whatever the encodings of pattern and subject: one automaton with an
// alphabet of at most 256 serves all four combinations. Words are numbered from 1 in the order of their branches.
//
// The transitions of all states are packed into one vector, in which an entry counts only for the state that owns it.
// The tables come from the host's allocator.
#pragma once

#include "regex/program.h"

struct re_trie {
    static constexpr U32 ROOT = 1;  // state 0 is "no state"

    struct State {
        U32 word;  // the first word that ends here, or 0
        U32 base;  // its transition on letter c is entry base + c - 1; wraps around
    };
    struct Transition {
        U32 target;
        U32 owner;
    };
    struct Word {
        U32 twin;  // the next word with the same text, or 0
        I32 jump;  // from the trie's node to the rest of the branch
    };

    State* states;
    Transition* transitions;
    Word* words;
    U32 state_count;
    U32 transition_count;
    U32 letter_count;
    bool folded;
    ByteSet first_bytes;  // of a match, in a subject of either encoding
    U16 letters[256];     // from a byte to its letter; 0 when no word has it

    bool has_empty_word() const { return states[ROOT].word; }

    U32 follow_letter(U32 state, U32 letter) const {
        U32 index = states[state].base + letter - 1;
        return letter && index < transition_count && transitions[index].owner == state ? transitions[index].target : 0;
    }
    U32 follow(U32 state, U8 byte) const { return follow_letter(state, letters[byte]); }

    // Passes the bytes of the character at `position` to read(), and returns the position after it.
    template <class Reader>
    const U8* spell(const U8* position, const U8* end, bool utf8, Reader read) const;
};

// What lets a trie search a subject in one pass.
struct re_aho_corasick {
    struct State {
        U32 fail;        // the state of the longest proper suffix that is also a prefix of a word
        U32 characters;  // the length of this state's own prefix
        bool accepts;    // some word ends here, maybe one that began later than the prefix
    };

    re_node node[10];  // the start class
    const re_trie* trie;
    State* states;
};

// Turns each run of literal alternatives in the program into a trie.
void build_tries(re_internal& program, bool utf8);
// The start class that searches for the words of a trie node.
re_node* S_build_trie_fail(re_internal& program, const re_node* trie_node);

void free_trie(re_trie* trie);
void free_aho_corasick(re_aho_corasick* automaton);

template <class Reader>
const U8* re_trie::spell(const U8* position, const U8* end, bool utf8, Reader read) const {
    if (utf8_is_invariant(*position)) [[likely]] {
        read(folded ? to_lower(*position) : *position);
        return position + 1;
    }
    if (folded) {
        FoldedChar fold(utf8 ? utf8_next(position, end) : *position++);
        for (U8 byte : fold.text()) read(byte);
        return position;
    }
    if (!utf8) {
        read(utf8_lead_byte(*position));
        read(utf8_trail_byte(*position));
        return position + 1;
    }
    for (const U8* stop = std::min(position + utf8_skip(position), end); position < stop;) read(*position++);
    return position;
}
