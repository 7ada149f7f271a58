// The program of a compiled pattern: a vector of words, holding nodes. A node is a header word and its arguments, and
// its operand, if it has one, follows directly. `next` leads to what must match after it, and is 0 at the end of a
// chain. Whatever does not fit in a node lies in a data slot, which the node names by index.
//
// The program can always be read from end to end, node by node: what the optimiser removes it overwrites with filler.
#pragma once

#include <algorithm>

#include "vesk/vesk.h"

enum class Node : U8 {
#define NODE(name, kind, arguments, traits) name,
#define STATE(name, kind) name, name##_fail,
#include "regex/nodes.def"
#undef NODE
#undef STATE
};
inline constexpr U32 NODE_TYPE_COUNT = static_cast<U32>(Node::PSEUDO) + 1;
static_assert(NODE_TYPE_COUNT == 113 && static_cast<U32>(Node::KEEPS_next_fail) == 152);

struct NodeInfo {
    Node kind;
    U8 arguments;
    U8 traits;
};

namespace NodeTrait {
inline constexpr U8 PLAIN = 0;
inline constexpr U8 SIMPLE = 0x1;
inline constexpr U8 VARIES = 0x2;
inline constexpr U8 LONG_NEXT = 0x4;

inline constexpr NodeInfo table[] = {
#define NODE(name, kind, arguments, traits) {Node::kind, arguments, traits},
#define STATE(name, kind)
#include "regex/nodes.def"
#undef NODE
#undef STATE
};
}  // namespace NodeTrait

constexpr const NodeInfo& info_of(Node type) { return NodeTrait::table[static_cast<U8>(type)]; }
constexpr Node operator+(Node type, int distance) { return static_cast<Node>(static_cast<int>(type) + distance); }

inline constexpr U32 REPEAT_UNBOUNDED = 0x7FFF;  // as a quantifier's maximum
inline constexpr U32 NEXT_MAX = 0xFFFF;          // the longest short jump
inline constexpr U32 FLAGS_MAX = 0xFF;
inline constexpr U32 NO_SLOT = UV_MAX;
inline constexpr U8 PROGRAM_MAGIC = 156;
inline constexpr U8 SHARP_S = 0xDF;

// A pattern's INTFLAGS.
namespace ProgramFlag {
inline constexpr U32 SKIP_RUN = 0x1;         // starts with a PLUS: one attempt does for a whole run of its operand
inline constexpr U32 IMPLICIT_ANCHOR = 0x2;  // anchored only by a leading .*
inline constexpr U32 COSTLY = 0x4;
inline constexpr U32 HAS_VERB = 0x8;
inline constexpr U32 HAS_CUTGROUP = 0x10;
inline constexpr U32 RECURSES = 0x20;    // calls a group
inline constexpr U32 LINE_START = 0x40;  // has an MBOL, which looks at the byte before it
inline constexpr U32 UPGRADED = 0x80;    // was given as bytes, and needed UTF-8
// Is one node that matches a character and that the start class or \G finds, with nothing around it but what the
// others say.
inline constexpr U32 WHOLE_CLASS = 0x200;
inline constexpr U32 WHOLE_CLASS_RUN = 0x400;       // the node is a greedy run of one or more
inline constexpr U32 WHOLE_CLASS_TAIL = 0x2000;     // the node is followed by its successor, a STAR of another one
inline constexpr U32 WHOLE_CLASS_GROUP = 0x800;     // in the only group
inline constexpr U32 WHOLE_CLASS_AT_GPOS = 0x1000;  // after \G, which is the only place where it is tried
}  // namespace ProgramFlag

// The flags byte of a class node.
namespace ClassFlag {
inline constexpr U8 LOCALE = 0x01;
inline constexpr U8 FOLD = 0x02;  // some folding is left to the match
inline constexpr U8 INVERT = 0x04;
inline constexpr U8 CLASS_WORD = 0x08;      // POSIX classes of the locale follow the bitmap
inline constexpr U8 BYTES_TOO = 0x20;       // the data slot has a say below 256, and for byte subjects
inline constexpr U8 ABOVE_LATIN1 = 0x40;    // all characters above 255 match
inline constexpr U8 ALL_HIGH_BYTES = 0x80;  // in a byte subject, all from 128 match
}  // namespace ClassFlag

// The elements of the array in a class's data slot.
enum ClassData : I32 { CLASS_TEXT, CLASS_SWASH, CLASS_ALTERNATES, CLASS_INVLIST, CLASS_USER_DEFINED };

// Bit 2k of a class word stands for class k, and bit 2k + 1 for its complement. The last two have no bit.
enum class NamedClass : U8 {
    word,
    space,
    digit,
    alnum,
    alpha,
    ascii,
    cntrl,
    graph,
    lower,
    print,
    punct,
    upper,
    xdigit,
    posix_space,
    blank,
    vertical,
    horizontal,
};

// The flags byte of LOGICAL.
enum class Logical : U8 { none, condition, postponed };

inline constexpr U8 FIRST_BRANCH = 1;  // the flags byte of the branch that opens an alternation
// Also on that branch, when the alternation is the whole body of a loop and a single path through it: each branch is a
// run of nodes that each match one character or literal, and no two branches can begin with the same character.
inline constexpr U8 SINGLE_PATH_BODY = 2;
inline constexpr U8 UNNAMED_VERB = 1;  // and of a verb without an argument
// The flags byte of STAR, PLUS and CURLY: in its low bits the distance to the node that must match where the run ends,
// 0 when there is no telling; and a bit that says that nothing that can match there begins with a character of the
// run, so that a greedy run, once counted, is never given back.
inline constexpr U8 FOLLOWER_DISTANCE = 0x7F;
inline constexpr U8 SEALED_RUN = 0x80;

struct ByteSet {
    U8 bits[32];

    bool has(U8 byte) const { return bits[byte >> 3] >> (byte & 7) & 1; }
    // The first byte from `position` on that is not in the set, or `limit`. The test is written out: through has() the
    // compiler keeps the answer in a register and tests it again, at two instructions a byte.
    // Four bytes are tested for each look at the limit.
    const U8* skip(const U8* position, const U8* limit) const {
        auto stops = [this](const U8* at) { return !(bits[*at >> 3] >> (*at & 7) & 1); };
        for (; limit - position >= 4; position += 4) {
            if (stops(position)) return position;
            if (stops(position + 1)) return position + 1;
            if (stops(position + 2)) return position + 2;
            if (stops(position + 3)) return position + 3;
        }
        while (position < limit && !stops(position)) position++;
        return position;
    }
    void add(U8 byte) { bits[byte >> 3] |= 1 << (byte & 7); }
    void add_range(U32 first, U32 last) {
        for (U32 byte = first; byte <= last; byte++) add(byte);
    }
    void invert() {
        for (U8& eight : bits) eight = ~eight;
    }
};

struct alignas(4) re_node {
    static constexpr U32 CLASS_WORDS = 11;  // and one more with CLASS_WORD

    U8 flags;
    Node type;
    U16 next;

    Node kind() const { return info_of(type).kind; }
    bool is(Node which) const { return type == which; }
    bool is_simple() const { return info_of(type).traits & NodeTrait::SIMPLE; }
    bool is_branch() const { return is(Node::BRANCH) || is(Node::BRANCHJ); }
    bool has_long_next() const { return info_of(type).traits & NodeTrait::LONG_NEXT; }

    re_node* at(I32 words) const { return const_cast<re_node*>(this) + words; }
    U32& arg() const { return *reinterpret_cast<U32*>(at(1)); }
    U16& min_count() const { return reinterpret_cast<U16*>(at(1))[0]; }
    U16& max_count() const { return reinterpret_cast<U16*>(at(1))[1]; }
    I32& call_offset() const { return *reinterpret_cast<I32*>(at(2)); }  // from GOSUB to its group's OPEN
    U8* literal() const { return reinterpret_cast<U8*>(at(1)); }
    U32 literal_length() const { return flags; }
    std::string_view literal_text() const { return {as_chars(literal()), literal_length()}; }
    ByteSet& bitmap() const { return *reinterpret_cast<ByteSet*>(at(2)); }
    U32& class_word() const { return *reinterpret_cast<U32*>(at(10)); }

    re_node* operand() const { return at(1 + info_of(type).arguments); }
    U32 next_offset() const { return has_long_next() ? arg() : next; }
    re_node* successor() const { return next_offset() ? at(next_offset()) : nullptr; }

    // False when the jump is too long for this node.
    bool set_successor(const re_node* target) {
        U32 offset = target - this;
        if (has_long_next()) {
            arg() = offset;
            return true;
        }
        if (offset <= NEXT_MAX) next = offset;
        return offset <= NEXT_MAX;
    }

    static constexpr U32 literal_words(U32 length) { return 1 + (length + 3) / 4; }

    U32 words() const {
        if (kind() == Node::EXACT) return literal_words(literal_length());
        if (kind() == Node::ANYOF) return CLASS_WORDS + (flags & ClassFlag::CLASS_WORD ? 1 : 0);
        return 1 + info_of(type).arguments;
    }
    re_node* adjacent() const { return at(words()); }

    // What follows a CURLYX loop; its WHILEM is the word before. In a long program a LONGJMP leads there.
    re_node* loop_exit() const { return at(next)->is(Node::LONGJMP) ? at(next)->successor() : at(next); }

    // A WHILEM whose failures are cached holds how many loops share the cache, and its own place among them counted
    // from 1; one that is not cached holds 0.
    void set_cache_slot(U32 loops, U32 index) { flags = static_cast<U8>(loops << 4 | (index + 1)); }
    bool has_cache_slot() const { return flags != 0; }
    U32 cached_loops() const { return flags >> 4; }
    U32 cache_index() const { return (flags & 0xFu) - 1; }
};
static_assert(sizeof(re_node) == 4);

inline constexpr re_node FILLER{0, Node::OPTIMIZED, 0};

// The first node from here on that does anything.
inline re_node* skip_empty_nodes(re_node* node) {
    while ((node->kind() == Node::NOTHING || node->is(Node::LONGJMP)) && node->successor()) node = node->successor();
    return node;
}

// What a data slot holds.
enum class SlotType : char {
    value = 'S',       // the groups of a name, or a verb's argument
    class_data = 's',  // a reference to an array: see ClassData
    trie = 't',
    aho_corasick = 'T',
    start_class = 'f',  // a class node that is not in the program
    block_start = 'n',  // a code block has these three, in this order
    block_root = 'o',
    block_pad = 'p',
};

struct re_data {
    U32 count;
    U32 capacity;
    SlotType* types;
    void** slots;
};

// The head of a program. Its words follow, the first of them magic.
struct re_internal {
    U32 length;
    re_node* start_class;  // what a match must begin with, if that is known
    re_node* run_operand;  // with SKIP_RUN: the operand of the leading PLUS
    I32 float_usefulness;  // falls while the floating substring rules nothing out; below 0 it is not searched
    re_node* at_gpos;      // the node of a scanner that starts with \G that one byte there can rule out, if it has one
    re_data data;

    re_node* magic_word() { return reinterpret_cast<re_node*>(this + 1); }
    re_node* first_node() { return magic_word() + 1; }

    template <class Content>
    Content* slot(U32 index) const {
        return static_cast<Content*>(data.slots[index]);
    }
};

// Appends a slot, which from then on owns its content, and returns its index.
U32 S_add_data_slots(re_internal& program, SlotType type, void* content);

// The groups that bear a name, from its entry in PAREN_NAMES.
inline std::span<const I32> groups_of_name(const SV* entry) {
    return {reinterpret_cast<const I32*>(entry->pv()), static_cast<size_t>(entry->iv())};
}

// The literal or one-character node that must match first from `node` on; null when there is no telling.
const re_node* find_follower(const re_node* node, bool groups_are_called);
// Whether nothing that can match first from `node` on begins with a character that `unit` matches. A run of the unit
// stops at a character that it does not match, or at the end; a shorter run would leave one that it does.
bool stands_apart_from(const re_node* unit, const re_node* node, bool groups_are_called);

// For a pattern whose matches start at \G, the node that must match right there; null when there is no telling.
inline const re_node* node_at_gpos(const REGEXP_body& pattern) {
    if (!(pattern.EXTFLAGS & RegexFlag::ANCH_GPOS) || pattern.GOFS != 0) return nullptr;
    const re_node* first = skip_empty_nodes(pattern.PPRIVATE->first_node());
    if (!first->is(Node::GPOS)) return nullptr;
    return find_follower(first->successor(), pattern.INTFLAGS & ProgramFlag::RECURSES);
}

// For \w, the dot and their kin: the characters that each matches in a byte subject. The locale may allow any.
extern bool node_members[NODE_TYPE_COUNT][256];
void init_node_members();

inline const bool* members_of(Node type) { return node_members[static_cast<U8>(type)]; }

constexpr bool is_locale_class(Node type) {
    using enum Node;
    return type == ALNUML || type == NALNUML || type == SPACEL || type == NSPACEL || type == DIGITL || type == NDIGITL;
}

// Whether a class node's answer for a byte subject, and for ASCII in any subject, is that of class_has_byte.
inline bool is_bitmap_class(const re_node* node) { return !(node->flags & (ClassFlag::LOCALE | ClassFlag::BYTES_TOO)); }

inline bool class_has_byte(const re_node* node, U8 byte) {
    static_assert(ClassFlag::ALL_HIGH_BYTES == 0x80);
    bool member = node->bitmap().has(byte) || (byte & node->flags & ClassFlag::ALL_HIGH_BYTES);
    return member != bool(node->flags & ClassFlag::INVERT);
}

// The full case fold of a character, in UTF-8.
struct FoldedChar {
    U8 bytes[UTF8_MAX_CASE_BYTES + 1];
    STRLEN length;

    explicit FoldedChar(UV code, bool full = true) { Vesk__to_uni_fold_flags(code, bytes, &length, full); }

    std::string_view text() const { return {as_chars(bytes), length}; }
    bool is_single() const { return length == utf8_skip(bytes); }
    bool has_ascii() const { return std::any_of(bytes, bytes + length, utf8_is_invariant); }
    bool has_latin1() const { return has_ascii() || std::any_of(bytes, bytes + length, utf8_is_latin1_start); }
};

// Lets go of the text that the pattern kept for its match variables.
void forget_subject(REGEXP_body& pattern);
