// What must come first: at the start of a match, so that the search can pass over other positions, and after a
// quantifier, so that it backs off only to where the rest can begin.
#include "regex/regcomp/optimiser.h"

namespace {

// Exact for ASCII; all other characters count as one.
struct FirstCharacters {
    ByteSet ascii = {};
    bool other = false;

    void S_stclass_set_all() {
        ascii.add_range(0, 0x7F);
        other = true;
    }
    bool S_stclass_is_all() const {
        constexpr size_t ascii_bytes = 0x80 / 8;
        return other && std::all_of(ascii.bits, ascii.bits + ascii_bytes, [](U8 eight) { return eight == 0xFF; });
    }
    void S_stclass_or(const FirstCharacters& more) {
        for (size_t i = 0; i < sizeof ascii.bits; i++) ascii.bits[i] |= more.ascii.bits[i];
        other |= more.other;
    }

    void add_literal(const re_node* literal);
    void add_simple(const re_node* node);
    bool add_alternatives(const re_node*& node);
    bool add_lookahead(const re_node* node);
    bool add_span(const re_node* node, const re_node* stop);
};

}  // namespace

void FirstCharacters::add_literal(const re_node* literal) {
    U8 first = *literal->literal();
    bool folds = !literal->is(Node::EXACT);
    if (folds && (!is_ascii(first) || literal->is(Node::EXACTFL))) return S_stclass_set_all();
    if (is_ascii(first)) ascii.add(first);
    if (folds) ascii.add(VK_fold[first]);
    other |= folds || !is_ascii(first);
}

void FirstCharacters::add_simple(const re_node* node) {
    bool is_class = node->is(Node::ANYOF);
    if (is_class ? !is_bitmap_class(node) : is_locale_class(node->type)) return S_stclass_set_all();
    for (U8 byte = 0; is_ascii(byte); byte++) {
        if (is_class ? class_has_byte(node, byte) : members_of(node->type)[byte]) ascii.add(byte);
    }
    other = true;
}

// Leaves `node` on the end of the alternation.
bool FirstCharacters::add_alternatives(const re_node*& node) {
    bool can_be_empty = false;
    for (; node->is_branch(); node = node->successor()) can_be_empty |= add_span(node->operand(), node->successor());
    return can_be_empty;
}

// A lookahead that needs a character settles the question; one that tells nothing is passed over.
bool FirstCharacters::add_lookahead(const re_node* node) {
    FirstCharacters body;
    if (body.add_span(node->operand(), node->successor()) || body.S_stclass_is_all()) return true;
    S_stclass_or(body);
    return false;
}

// A stretch ends at `stop` or beyond, or where its chain does. Returns whether it can match without consuming anything,
// so that what follows it counts too.
bool FirstCharacters::add_span(const re_node* node, const re_node* stop) {
    check_stack_room();
    for (; node && !(stop && node >= stop); node = node->successor()) {
        if (node->is_branch() && !add_alternatives(node)) return false;
        if (node->is_simple()) {
            add_simple(node);
            return false;
        }

        using enum Node;
        switch (node->kind()) {
            case EXACT:
                if (node->literal_length() == 0) continue;
                add_literal(node);
                return false;
            case STAR: add_span(node->operand(), nullptr); continue;
            case PLUS: return add_span(node->operand(), nullptr);
            case CURLY:
                if (!add_span(node->operand(), nullptr) && node->min_count() > 0) return false;
                continue;
            case BRANCHJ:
                if (node->is(SUSPEND) && !add_span(node->operand(), nullptr)) return false;
                if (node->is(IFMATCH) && node->flags == 0 && !add_lookahead(node)) return false;
                if (!node->is(IFTHEN)) continue;
                break;
            case END:
                if (node->is(SUCCEED)) continue;
                break;
            case BOL:
            case EOL:
            case BOUND:
            case NBOUND:
            case GPOS:
            case NOTHING:
            case LONGJMP:
            case OPEN:
            case CLOSE:
            case MINMOD:
            case KEEPS:
            case WHILEM: continue;
            default: break;
        }
        S_stclass_set_all();
        return false;
    }
    return true;
}

std::optional<ByteSet> find_first_bytes(const re_node* first) {
    FirstCharacters characters;
    characters.add_span(first, nullptr);
    if (characters.S_stclass_is_all()) return {};
    if (characters.other) characters.ascii.add_range(0x80, 0xFF);
    return characters.ascii;
}

const re_node* find_follower(const re_node* node, bool groups_are_called) {
    bool after_code = false;
    while (node) {
        using enum Node;
        switch (node->kind()) {
            case EXACT: return node->literal_length() ? node : nullptr;
            case CLOSE:
                if (groups_are_called) return nullptr;
                node = node->successor();
                break;
            case EVAL: after_code = true; [[fallthrough]];
            case OPEN:
            case NOTHING:
            case LONGJMP:
            case MINMOD:
            case KEEPS: node = node->successor(); break;
            case PLUS: node = node->operand(); break;
            case CURLY: node = node->min_count() > 0 ? node->operand() : nullptr; break;
            case BRANCHJ:
                if (!node->is(SUSPEND) && !node->is(IFMATCH)) return nullptr;
                node = node->flags ? node->successor() : node->operand();
                break;
            default: return node->is_simple() && node->kind() != REG_ANY && !after_code ? node : nullptr;
        }
    }
    return nullptr;
}

namespace {

// The walk over what may come first after a run, through groups and alternations. It gives up after a few nodes.
struct RunEnd {
    const re_node* unit;
    bool groups_are_called;
    int nodes_left = 16;

    // Only asked of ASCII, which every subject holds as single bytes.
    bool unit_has(U8 byte) const {
        if (unit->is(Node::ANYOF)) return !is_bitmap_class(unit) || class_has_byte(unit, byte);
        if (unit->is_simple()) return members_of(unit->type)[byte];
        return !unit->is(Node::EXACT) || unit->literal_length() != 1 || *unit->literal() == byte;
    }
    bool is_apart(const re_node* node);
};

}  // namespace

bool RunEnd::is_apart(const re_node* node) {
    for (; node && nodes_left-- > 0; node = node->successor()) {
        if (node->is_branch()) {
            for (; node->is_branch(); node = node->successor()) {
                if (!is_apart(node->operand())) return false;
            }
            return true;
        }
        using enum Node;
        switch (node->kind()) {
            case EXACT: {
                U8 first = *node->literal();
                return node->is(EXACT) && node->literal_length() > 0 && is_ascii(first) && !unit_has(first);
            }
            case EOL: return node->is(EOS) || !unit_has('\n');
            case CLOSE:
                if (groups_are_called) return false;
                continue;
            case OPEN:
            case NOTHING: continue;
            default: return false;
        }
    }
    return false;
}

bool stands_apart_from(const re_node* unit, const re_node* node, bool groups_are_called) {
    return RunEnd{unit, groups_are_called}.is_apart(node);
}
