// The tables that describe programs, the built-in engine's table, and the copying and freeing of compiled patterns.
#include "regex/program.h"

#include "regex/trie.h"

// Indexed by node type. A STATE takes two consecutive entries, its name and the name with _fail,
// so it uses up two numbers. This table and the next expand the same list, which keeps their
// indices in step.
const char* const VK_reg_name[] = {
#define NODE(name, kind, arguments, traits) #name,
#define STATE(name, kind) #name, #name "_fail",
#include "regex/nodes.def"
#undef NODE
#undef STATE
};

// Both entries of a STATE give the same kind, so a failed state is classed with the one it belongs
// to.
const U8 VK_regkind[] = {
#define NODE(name, kind, arguments, traits) static_cast<U8>(Node::kind),
#define STATE(name, kind) static_cast<U8>(Node::kind), static_cast<U8>(Node::kind),
#include "regex/nodes.def"
#undef NODE
#undef STATE
};

// Lists the matching types in ascending order and leaves unused entries zero. It runs at compile
// time, so a list too short for its types stops the build instead of overrunning.
template <class List>
static consteval List types_with(U8 trait) {
    List types{};
    for (U32 type = 0, count = 0; type < NODE_TYPE_COUNT; type++) {
        if (NodeTrait::table[type].traits & trait) types[count++] = type;
    }
    return types;
}

// One bit per type, lowest bit first: type 10 is bit 2 of byte 1. The 15 bytes used below have
// room for types 0 to 119.
template <class Mask>
static consteval Mask mask_of_types_with(U8 trait) {
    Mask mask{};
    for (U32 type = 0; type < NODE_TYPE_COUNT; type++) {
        if (NodeTrait::table[type].traits & trait) mask[type / 8] |= 1 << type % 8;
    }
    return mask;
}

const std::array<U8, 25> VK_varies = types_with<std::array<U8, 25>>(NodeTrait::VARIES);
const std::array<U8, 31> VK_simple = types_with<std::array<U8, 31>>(NodeTrait::SIMPLE);
const std::array<U8, 15> VK_varies_bitmask = mask_of_types_with<std::array<U8, 15>>(NodeTrait::VARIES);
const std::array<U8, 15> VK_simple_bitmask = mask_of_types_with<std::array<U8, 15>>(NodeTrait::SIMPLE);

// The position is the bit number, as UNUSED_BIT_8 at index 8 shows. CHARSET stands three times
// because it covers bits 5 to 7. The last entry is the text "NULL", not a null pointer.
const char* const VK_reg_extflags_name[32] = {
    "MULTILINE",       "SINGLELINE",      "FOLD",        "EXTENDED",  "KEEPCOPY",  "CHARSET",      "CHARSET",
    "CHARSET",         "UNUSED_BIT_8",    "ANCH_BOL",    "ANCH_MBOL", "ANCH_SBOL", "ANCH_GPOS",    "GPOS_SEEN",
    "GPOS_FLOAT",      "LOOKBEHIND_SEEN", "EVAL_SEEN",   "CANY_SEEN", "NOSCAN",    "CHECK_ALL",    "MATCH_UTF8",
    "USE_INTUIT_NOML", "USE_INTUIT_ML",   "INTUIT_TAIL", "SPLIT",     "COPY_DONE", "TAINTED_SEEN", "TAINTED",
    "START_ONLY",      "SKIPWHITE",       "WHITE",       "NULL",
};

const re_engine VK_core_reg_engine = {
    .compile = Vesk_re_compile,
    .exec = Vesk_regexec_flags,
    .intuit_start = Vesk_re_intuit_start,
    .intuit_string = Vesk_re_intuit_string,
    .free = Vesk_regfree_internal,
    .numbered_buff_fetch = Vesk_reg_numbered_buff_fetch,
    .numbered_buff_store = Vesk_reg_numbered_buff_store,
    .numbered_buff_length = Vesk_reg_numbered_buff_length,
    .named_buff = Vesk_reg_named_buff,
    .named_buff_iter = Vesk_reg_named_buff_iter,
    .qr_package = Vesk_reg_qr_package,
};

const char* VK_colors[6];
bool VK_colorset;

// Splits the setting at tabs, in a private copy because the split writes terminators into it. The
// colours point into that copy, so it must stay allocated. Missing fields become empty strings:
// "a\tb" gives "a", "b" and four empty ones. Text after a sixth tab is dropped.
void Vesk_reginitcolors() {
    const char* setting = getenv("VESK_RE_COLORS");
    char* rest = setting ? Vesk_savepv(setting) : nullptr;
    for (const char*& color : VK_colors) {
        color = rest ? rest : "";
        if (rest && (rest = strchr(rest, '\t'))) *rest++ = '\0';
    }
    VK_colorset = true;
}

// Null passes through, so a caller can follow a chain without testing first. A type above PSEUDO
// croaks before its link is read.
re_node* Vesk_regnext(re_node* node) {
    if (!node) return nullptr;
    if (node->type > Node::PSEUDO) {
        Vesk_croak("Corrupted regexp opcode %d > %d", static_cast<int>(node->type), static_cast<int>(Node::PSEUDO));
    }
    return node->successor();
}

// This engine has no debugging output.
void Vesk_regdump(const REGEXP_body*) {}
void Vesk_regprop(const REGEXP_body*, SV*, const re_node*) {}

// Needs SUBSTRS to be set. The result is null when neither encoding of the check string exists.
SV* Vesk_re_intuit_string(REGEXP* rx) {
    const re_substr& check = rx->fields().SUBSTRS->check;
    return check.substr ? check.substr : check.utf8_substr;
}

SV* Vesk_reg_qr_package(REGEXP*) { return new_string("Regexp"); }

// Returns the index of the new slot. Keep that and not an address, since growth can move both
// arrays. Capacity goes 0, 4, 12, 28. What the slot holds is from then on disposed of by type in
// Vesk_regfree_internal.
U32 S_add_data_slots(re_internal& program, SlotType type, void* content) {
    re_data& data = program.data;
    if (data.count == data.capacity) {
        data.capacity = 2 * data.capacity + 4;
        data.types = reallocate(data.types, data.capacity);
        data.slots = reallocate(data.slots, data.capacity);
    }
    data.types[data.count] = type;
    data.slots[data.count] = content;
    return data.count++;
}

// A block's ops give their slots back to the block's own pad.
static void free_code_block(OP* root, AV* pad) {
    if (!pad) Vesk_croak("panic: pregfree comppad");
    AV* outer_pad = VK_comppad;
    // The pad is current only while the ops are freed. One that is no longer an array is replaced
    // by none.
    set_current_pad(pad->type() == SvType::PVAV ? pad : nullptr);
    Vesk_op_free(root);
    set_current_pad(outer_pad);
    release(pad);
}

void Vesk_regfree_internal(REGEXP* rx) {
    // Clearing the field first makes a second call do nothing.
    re_internal* program = std::exchange(rx->fields().PPRIVATE, nullptr);
    if (!program) return;
    const re_data& data = program->data;
    AV* block_pad = nullptr;
    // Runs backwards because a block's pad has a higher index than its root: the pad is met first
    // and held until the root needs it. The exchange below then clears it, so a root without a pad
    // of its own panics.
    for (U32 index = data.count; index-- > 0;) {
        switch (data.types[index]) {
            case SlotType::value:
            case SlotType::class_data: release(program->slot<SV>(index)); break;
            case SlotType::trie: free_trie(program->slot<re_trie>(index)); break;
            case SlotType::aho_corasick: free_aho_corasick(program->slot<re_aho_corasick>(index)); break;
            case SlotType::start_class: Vesk_mfree(program->slot<re_node>(index)); break;
            case SlotType::block_pad: block_pad = program->slot<AV>(index); break;
            case SlotType::block_root:
                free_code_block(program->slot<OP>(index), std::exchange(block_pad, nullptr));
                break;
            case SlotType::block_start: break;
            default: Vesk_croak("panic: regfree data code '%c'", static_cast<char>(data.types[index]));
        }
    }
    Vesk_mfree(data.types);
    Vesk_mfree(data.slots);
    Vesk_mfree(program);
}

void forget_subject(REGEXP_body& pattern) {
    // Without COPY_DONE the buffer belongs to someone else and only the pointer is dropped.
    if (pattern.EXTFLAGS & RegexFlag::COPY_DONE) Vesk_mfree(pattern.SUBBEG);
    pattern.EXTFLAGS &= ~RegexFlag::COPY_DONE;
    pattern.SUBBEG = nullptr;
    pattern.SUBLEN = 0;
    replace_and_release(pattern.SUBJECT_COPY, nullptr);
}

// The check entry is left out: it holds no reference of its own, neither here nor when a pattern
// is copied.
static std::array<SV*, 4> owned_substrings(const re_substrs& all) {
    return {all.anchored.substr, all.anchored.utf8_substr, all.floating.substr, all.floating.utf8_substr};
}

void Vesk_pregfree(REGEXP* rx) { release(rx); }

void Vesk_pregfree2(REGEXP* rx) {
    REGEXP_body& pattern = rx->fields();
    // A light copy shares its program and group names with its mother, so only a pattern without a
    // mother frees them. Substrings and offsets are each copy's own to give up.
    if (!pattern.MOTHER_RE) {
        if (pattern.ENGINE) pattern.ENGINE->free(rx);
        release(pattern.PAREN_NAMES);
    }
    if (re_substrs* substrings = std::exchange(pattern.SUBSTRS, nullptr)) {
        for (SV* substring : owned_substrings(*substrings)) release(substring);
        Vesk_mfree(substrings);
    }
    forget_subject(pattern);
    Vesk_mfree(std::exchange(pattern.OFFS, nullptr));
    pattern.ENGINE = nullptr;
    pattern.PAREN_NAMES = nullptr;
    replace_and_release(pattern.MOTHER_RE, nullptr);
}

// A value that becomes a light copy keeps its blessing and its magic, and nothing else.
static void empty_for_copy(REGEXP* target) {
    Vesk_pregfree2(target);
    // The offset has to be undone before the free, which needs the start of the buffer. A length
    // of zero marks a borrowed buffer, as in light copies, and that is not freed.
    if (target->has(SvFlag::OOK)) Vesk_sv_backoff(target);
    if (target->len()) Vesk_mfree(target->pv());
    target->clear_flags(SvFlag::CONTENT);
}

REGEXP* Vesk_reg_temp_copy(REGEXP* target, REGEXP* rx) {
    // Emptying the target below would otherwise destroy the source.
    if (target == rx) return target;
    // Every copy hangs from the original, which no script can reach and overwrite.
    REGEXP* mother = retain(rx->fields().MOTHER_RE ? rx->fields().MOTHER_RE : rx);
    if (target) {
        empty_for_copy(target);
    } else {
        target = Vesk_newSV_type(SvType::REGEXP)->as<REGEXP>();
    }

    const REGEXP_body& source = rx->fields();
    // Takes every field first, then replaces those that the copy must not share.
    REGEXP_body copy = source;
    copy.STASH = target->fields().STASH;
    copy.MAGIC = target->fields().MAGIC;
    // Marks the pattern text, whose pointer is shared below, as not owned. The mother keeps it
    // alive.
    copy.LEN = 0;
    copy.MOTHER_RE = mother;
    // The copy starts with no subject, so forget_subject cannot free the source's buffer through
    // it.
    copy.EXTFLAGS &= ~RegexFlag::COPY_DONE;
    copy.SUBJECT_COPY = nullptr;
    copy.SUBBEG = nullptr;
    copy.SUBLEN = 0;
    if (source.OFFS) {
        // One entry more than there are groups: two groups need three.
        copy.OFFS = allocate<re_offs>(source.NPARENS + 1);
        std::copy_n(source.OFFS, source.NPARENS + 1, copy.OFFS);
    }
    if (source.SUBSTRS) {
        copy.SUBSTRS = allocate<re_substrs>();
        *copy.SUBSTRS = *source.SUBSTRS;
        // The struct is duplicated but its strings are shared, so each gains a reference for
        // Vesk_pregfree2 to release.
        for (SV* substring : owned_substrings(*copy.SUBSTRS)) retain(substring);
    }

    target->fields() = copy;
    target->pv() = rx->pv();
    target->set_flags(rx->FLAGS & (SvFlag::UTF8 | SvFlag::STRING));
    return target;
}
