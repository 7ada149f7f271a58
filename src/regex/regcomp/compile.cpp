// The compile driver: from a pattern's text, through the parser's passes and the optimiser, to a REGEXP value.
#include "regex/inversion_list.h"
#include "regex/regcomp/compiler.h"

// Turns pattern text into a REGEXP by running one PatternCompiler over it repeatedly. Sizing
// passes continue until encoding and default character set settle; one emitting pass then writes
// the nodes into a block of the counted size. The order matters: the wrapped text needs the
// settled flags, the program needs the final size, and the optimiser and the split shortcut read
// the finished nodes. Temporaries live in a scope that Vesk_re_compile opens, and the result
// outlives it through an extra reference.
I32 VK_reginterp_cnt;

REGEXP* Vesk_pregcomp(SV* pattern, U32 flags) {
    HV* hints = VK_hintgv ? VK_hintgv->hv() : nullptr;
    SV* engine = hints ? hints->fetch("regcomp") : nullptr;
    // The hint holds an engine's address as an integer; a missing, non-integer or zero value means
    // the built-in compiler.
    if (engine && engine->has(SvFlag::IOK) && engine->iv()) {
        return reinterpret_cast<const re_engine*>(engine->iv())->compile(pattern, flags);
    }
    return Vesk_re_compile(pattern, flags);
}

static void upgrade_text(PatternCompiler& compiler) {
    STRLEN length = compiler.end - compiler.start;
    // The call updates length to the UTF-8 byte count, so end must be worked out afterwards: byte
    // E9 becomes C3 A9.
    compiler.start = as_chars(free_at_scope_end(Vesk_bytes_to_utf8(as_bytes(compiler.start), &length)));
    compiler.end = compiler.start + length;
    compiler.utf8 = true;
}

// Returns the flags with the character set that the pattern turns out to need.
static U32 size_pattern(PatternCompiler& compiler, U32 flags) {
    for (auto pass = PatternCompiler::Pass::first_sizing;; pass = PatternCompiler::Pass::further_sizing) {
        // Read before the parse, which may itself switch on Unicode rules. If the default then
        // differs, what was counted rests on a wrong character set and another pass is due. An
        // upgrade to UTF-8 also forces one, since literals change length.
        Charset assumed = compiler.default_charset();
        if (charset_of(flags) == Charset::depends) flags = with_charset(flags, assumed);
        compiler.parse(pass, flags);
        if (compiler.needs_utf8 && !compiler.utf8) {
            upgrade_text(compiler);
        } else if (compiler.default_charset() == assumed) {
            break;
        }
    }
    compiler.long_jumps = compiler.size > NEXT_MAX;
    if (compiler.long_jumps) compiler.size = checked_add(compiler.size, compiler.long_jump_words);
    return flags;
}

// The value's string is a group that means the same as the pattern wherever it is interpolated.
static void write_wrapped_text(REGEXP* rx, const PatternCompiler& compiler, U32 flags) {
    // The caret stands for the defaults, so it is dropped only when no standard flag is off and
    // the character set is explicit.
    bool states_everything =
        (flags & PatternFlag::STANDARD) == PatternFlag::STANDARD && charset_of(flags) != Charset::depends;
    char prefix[16];
    char* filled = stpcpy(stpcpy(prefix, states_everything ? "(?" : "(?^"), charset_letters(charset_of(flags)));
    if (flags & PatternFlag::KEEPCOPY) *filled++ = 'p';
    for (U32 bit = 0; PatternFlag::STANDARD >> bit; bit++) {
        if (flags >> bit & 1) *filled++ = PatternFlag::LETTERS[bit];
    }
    *filled++ = ':';
    // Without the newline, the closing parenthesis would become part of the unfinished comment:
    // under /x, "a #b" must end as "a #b\n)".
    std::string_view suffix = compiler.seen & Seen::OPEN_COMMENT ? "\n)" : ")";

    STRLEN length = checked_add(compiler.end - compiler.start, filled - prefix + suffix.size());
    rx->pv() = allocate<char>(length + 1);
    rx->len() = length + 1;
    std::ranges::copy(suffix, std::copy(compiler.start, compiler.end, std::copy(prefix, filled, rx->pv())));
    rx->set_length(length);
    rx->set_flags(SvFlag::STRING | utf8_flag(compiler.utf8));
    rx->fields().PRE_PREFIX = filled - prefix;
}

static void emit_program(PatternCompiler& compiler, REGEXP_body& pattern, U32 flags) {
    // The size counts only the program's words; the additional re_node makes room for the magic
    // word.
    STRLEN bytes = checked_add(sizeof(re_internal) + sizeof(re_node), checked_multiply(compiler.size, sizeof(re_node)));
    auto* program = static_cast<re_internal*>(Vesk_malloc(bytes));
    if (!program) compiler.fail_pattern("Regexp out of space");
    *program = {.length = compiler.size};
    *program->magic_word() = {PROGRAM_MAGIC};
    // The compiler needs the program during the parse, because verbs and code blocks add data
    // slots to it.
    pattern.PPRIVATE = compiler.program = program;

    compiler.emit_point = program->first_node();
    // reserve croaks before a node would cross this bound.
    compiler.emit_bound = compiler.emit_point + compiler.size;
    compiler.parse(PatternCompiler::Pass::emitting, flags);
}

static void describe_what_was_seen(const PatternCompiler& compiler, REGEXP_body& pattern) {
    constexpr U32 COSTLY_FROM = 10;
    auto if_seen = [&](U32 construct, U32 flag) { return compiler.seen & construct ? flag : 0; };
    pattern.EXTFLAGS |= if_seen(Seen::GPOS, RegexFlag::GPOS_SEEN) |
                        if_seen(Seen::LOOKBEHIND, RegexFlag::LOOKBEHIND_SEEN) |
                        if_seen(Seen::EVAL, RegexFlag::EVAL_SEEN) | if_seen(Seen::CANY, RegexFlag::CANY_SEEN) |
                        if_seen(Seen::KEEPCOPY, RegexFlag::KEEPCOPY);
    pattern.INTFLAGS |=
        if_seen(Seen::VERB, ProgramFlag::HAS_VERB) | if_seen(Seen::CUTGROUP, ProgramFlag::HAS_CUTGROUP) |
        if_seen(Seen::RECURSION, ProgramFlag::RECURSES) | if_seen(Seen::LINE_START, ProgramFlag::LINE_START);
    if (compiler.costly >= COSTLY_FROM) pattern.INTFLAGS |= ProgramFlag::COSTLY;

    pattern.NPARENS = compiler.group_count;
    pattern.SEEN_EVALS = compiler.code_blocks;
    // The compiler's own reference to the names goes when the scope ends, so the pattern takes
    // another.
    pattern.PAREN_NAMES = retain(compiler.names);
    // Entry 0 is for the whole match, so two groups need three entries.
    pattern.OFFS = allocate<re_offs>(pattern.NPARENS + 1);
    std::fill_n(pattern.OFFS, pattern.NPARENS + 1, re_offs{re_offs::UNSET, re_offs::UNSET});
    pattern.SUBSTRS = allocate_zeroed<re_substrs>();
}

// The patterns for which split has loops of its own.
static U32 split_shortcut(REGEXP* rx) {
    if (rx->has_extflag(RegexFlag::SPLIT) && rx->pattern_text() == " ") return RegexFlag::SKIPWHITE | RegexFlag::WHITE;
    re_node* first = skip_empty_nodes(rx->fields().PPRIVATE->first_node());
    if (first->is(Node::END)) return RegexFlag::NULL_PATTERN;
    // The remaining shortcuts require a single construct with END straight after it.
    if (!first->successor() || !first->successor()->is(Node::END)) return 0;
    if (first->kind() == Node::BOL) return RegexFlag::START_ONLY;
    return first->is(Node::PLUS) && first->operand()->is(Node::SPACE) ? RegexFlag::WHITE : 0;
}

REGEXP* Vesk_re_compile(SV* source, U32 flags) {
    if (!VK_AboveLatin1) init_constant_lists();
    init_node_members();

    // A warning's handler or a code block's BEGIN may change the source, so the parser has a copy.
    std::string_view text = source->text();
    bool utf8 = source->is_utf8() && !text.empty();
    enter_scope();
    const char* copy = free_at_scope_end(Vesk_savepvn(text.data(), text.size()));
    // Taking the allowance resets it to 0, so it cannot carry over to a later or nested
    // compilation.
    PatternCompiler compiler{copy, copy + text.size(), utf8, std::exchange(VK_reginterp_cnt, 0)};
    flags = size_pattern(compiler, flags);

    // Owned by the scope until the end, so that a pattern error does not leak it; the retain below
    // must come before leave_scope.
    REGEXP* rx = release_at_scope_end(Vesk_newSV_type(SvType::REGEXP)->as<REGEXP>());
    REGEXP_body& pattern = rx->fields();
    pattern.ENGINE = &VK_core_reg_engine;
    pattern.EXTFLAGS = flags & (PatternFlag::COMPILE_TIME | PatternFlag::SPLIT);
    pattern.INTFLAGS = compiler.utf8 != utf8 ? ProgramFlag::UPGRADED : 0;
    write_wrapped_text(rx, compiler, flags);
    emit_program(compiler, pattern, flags);
    describe_what_was_seen(compiler, pattern);
    optimise_pattern(compiler, pattern);
    pattern.EXTFLAGS |= split_shortcut(rx);

    retain(rx);
    leave_scope();
    return rx;
}
