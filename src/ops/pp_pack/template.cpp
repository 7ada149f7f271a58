// Reading and measuring pack templates.
#include "ops/pp_pack/template.h"

#include <algorithm>

static constexpr char ORDERED_LETTERS[] = "sSiIlLqQjJfFdDpP(";
static constexpr char NATIVE_LETTERS[] = "sSiIlLxXnNvV@.";
static constexpr I32 MAX_GROUP_LEVEL = 100;

const char* S_pack_action_name(const pack_cursor& cursor) { return cursor.has(PackFlag::PACKING) ? "pack" : "unpack"; }

pack_cursor pack_cursor::group(bool character_mode) {
    U32 inherited = (flags & ~PackFlag::CHARACTER_MODE) | (code & PackCode::BYTE_ORDER_BITS);
    return {.pattern = group_begin,
            .pattern_end = group_end,
            .level = level + 1,
            .flags = character_mode ? inherited | PackFlag::CHARACTER_MODE : inherited,
            .previous = this};
}

STRLEN pack_cursor::origin(STRLEN position) const {
    if (has_star()) return 0;
    if (count == 0) return position;
    const pack_cursor* level_out = this;
    for (I32 steps = count - 1; steps > 0 && level_out; steps--) level_out = level_out->previous;
    return level_out ? level_out->start_offset : 0;
}

static char peek(const pack_cursor& cursor) { return cursor.pattern < cursor.pattern_end ? *cursor.pattern : '\0'; }
static bool is_at_count(const pack_cursor& cursor) {
    return is_digit(peek(cursor)) || peek(cursor) == '*' || peek(cursor) == '[';
}

static void skip_space_and_comments(pack_cursor& cursor) {
    while (is_space(peek(cursor)) || peek(cursor) == '#') {
        cursor.pattern = peek(cursor) == '#' ? std::find(cursor.pattern, cursor.pattern_end, '\n') : cursor.pattern + 1;
    }
}

static const char* S_template_group_end(const char* position, const char* end, char closing) {
    check_stack_room();
    while (position < end && *position != closing) {
        char c = *position++;
        if (c == '#') position = std::find(position, end, '\n');
        if (c == '(' || c == '[') position = S_template_group_end(position, end, c == '(' ? ')' : ']') + 1;
    }
    if (position == end) Vesk_croak("No group ending character '%c' found in template", closing);
    return position;
}

[[noreturn]] static void refuse_count() { Vesk_croak("pack/unpack repeat count overflow"); }

static I32 S_parse_count(pack_cursor& cursor) {
    I32 count = 0;
    while (is_digit(peek(cursor))) {
        if (count >= IV_MAX / 10) refuse_count();
        count = count * 10 + (*cursor.pattern++ - '0');
    }
    return count;
}

static I32 S_template_size(pack_cursor& cursor);

// What an item adds to the total so far.
static I64 measure_item(pack_cursor& item, I64 total) {
    const char* action = S_pack_action_name(item);
    if (item.has_star()) Vesk_croak("Within []-length '*' not allowed in %s", action);
    I64 count = item.count;
    if (item.item_size()) return count * item.item_size();

    I64 multiple = std::max<I64>(count, 1);
    switch (item.letter()) {
        case '%': return 0;
        case 'A':
        case 'Z':
        case 'a': return count;
        case 'B':
        case 'b': return (count + CHAR_BIT - 1) / CHAR_BIT;
        case 'H':
        case 'h': return (count + 1) / 2;
        case 'P': return sizeof(char*);
        case 'x': return item.is_native() ? (multiple - total % multiple) % multiple : count;
        case 'X':
            if (item.is_native()) return -(total % multiple);
            if (total < count) Vesk_croak("'X' outside of string in %s", action);
            return -count;
        case '(': {
            pack_cursor group = item.group(false);
            return count * S_template_size(group);
        }
        case '@':
        case '.':
        case '/':
        case 'u': Vesk_croak("Within []-length '%c' not allowed in %s", item.letter(), action);
        default: Vesk_croak("Invalid type '%c' in %s", item.letter(), action);
    }
}

static I32 S_template_size(pack_cursor& cursor) {
    check_stack_room();
    I64 total = 0;
    while (S_next_template_item(cursor)) {
        total += measure_item(cursor, total);
        if (total > IV_MAX) refuse_count();
    }
    return static_cast<I32>(total);
}

static bool read_letter(pack_cursor& cursor) {
    for (skip_space_and_comments(cursor); peek(cursor) == ','; skip_space_and_comments(cursor)) {
        cursor.pattern++;
        if (cursor.has(PackFlag::COMMA_WARNED) || !Vesk_ckwarn(WARN_UNPACK)) continue;
        cursor.flags |= PackFlag::COMMA_WARNED;
        Vesk_warner(WARN_UNPACK, "Invalid type ',' in %s", S_pack_action_name(cursor));
    }
    if (cursor.pattern == cursor.pattern_end) return false;
    cursor.code = static_cast<U8>(*cursor.pattern++);
    return true;
}

static void read_group(pack_cursor& cursor) {
    if (is_at_count(cursor)) Vesk_croak("()-group starts with a count in %s", S_pack_action_name(cursor));
    cursor.group_begin = cursor.pattern;
    cursor.group_end = S_template_group_end(cursor.pattern, cursor.pattern_end, ')');
    if (cursor.level >= MAX_GROUP_LEVEL) Vesk_croak("Too deeply nested ()-groups in %s", S_pack_action_name(cursor));
    cursor.pattern = cursor.group_end + 1;
}

static U32 modifier_bit(char c) {
    return c == '!' ? PackCode::NATIVE : c == '>' ? PackCode::BIG : c == '<' ? PackCode::LITTLE : 0;
}

static void read_modifiers(pack_cursor& cursor) {
    const char* action = S_pack_action_name(cursor);
    U32 inherited = cursor.is_one_of(ORDERED_LETTERS) ? cursor.flags & PackCode::BYTE_ORDER_BITS : 0;
    while (U32 bit = modifier_bit(peek(cursor))) {
        char modifier = *cursor.pattern++;
        const char* allowed = bit == PackCode::NATIVE ? NATIVE_LETTERS : ORDERED_LETTERS;
        if (!cursor.is_one_of(allowed)) Vesk_croak("'%c' allowed only after types %s in %s", modifier, allowed, action);
        if (((cursor.code | bit) & PackCode::BYTE_ORDER_BITS) == PackCode::BYTE_ORDER_BITS) {
            Vesk_croak("Can't use both '<' and '>' after type '%c' in %s", cursor.letter(), action);
        }
        if (((inherited | bit) & PackCode::BYTE_ORDER_BITS) == PackCode::BYTE_ORDER_BITS) {
            Vesk_croak("Can't use '%c' in a group with different byte-order in %s", modifier, action);
        }
        if (cursor.code & bit)
            Vesk_ck_warner(WARN_UNPACK, "Duplicate modifier '%c' after '%c' in %s", modifier, cursor.letter(), action);
        cursor.code |= bit;
    }
    cursor.code |= inherited;
}

// A number, or the size of a template.
static I32 read_bracketed_count(pack_cursor& cursor) {
    pack_cursor inside = cursor;
    inside.pattern++;
    inside.pattern_end = S_template_group_end(inside.pattern, cursor.pattern_end, ']');
    cursor.pattern = inside.pattern_end + 1;
    if (!is_digit(peek(inside))) return S_template_size(inside);
    I32 count = S_parse_count(inside);
    if (inside.pattern != inside.pattern_end) Vesk_croak("Malformed integer in [] in %s", S_pack_action_name(cursor));
    return count;
}

static void read_count(pack_cursor& cursor) {
    cursor.count = 1;
    cursor.count_kind = CountKind::none;
    if (peek(cursor) == '*') {
        cursor.pattern++;
        cursor.count_kind = CountKind::star;
    } else if (is_at_count(cursor)) {
        cursor.count = peek(cursor) == '[' ? read_bracketed_count(cursor) : S_parse_count(cursor);
        cursor.count_kind = CountKind::number;
    }
}

static void read_slash(pack_cursor& cursor) {
    skip_space_and_comments(cursor);
    if (peek(cursor) != '/') return;
    cursor.pattern++;
    cursor.flags |= PackFlag::SLASH_FOLLOWS;
    if (is_at_count(cursor)) Vesk_croak("'/' does not take a repeat count in %s", S_pack_action_name(cursor));
}

bool S_next_template_item(pack_cursor& cursor) {
    cursor.flags &= ~PackFlag::SLASH_FOLLOWS;
    if (!read_letter(cursor)) return false;
    if (cursor.letter() == '(') read_group(cursor);
    read_modifiers(cursor);
    read_count(cursor);
    read_slash(cursor);
    return true;
}

const char* skip_characters(const char* position, const char* end, STRLEN count) {
    for (; count > 0; count--, position += utf8_skip(position)) {
        if (position >= end) return nullptr;
    }
    return position;
}

const char* back_characters(const char* position, const char* start, STRLEN count) {
    for (; count > 0; count--, position = as_chars(utf8_previous(as_bytes(position), as_bytes(start)))) {
        if (position <= start) return nullptr;
    }
    return position;
}

std::optional<UV> decode_character(const char*& position, const char* end) {
    if (position >= end) return std::nullopt;
    if (utf8_is_invariant(*position)) return *position++;
    STRLEN length;
    UV code = Vesk_utf8n_to_uvchr(as_bytes(position), end - position, &length,
                                  Vesk_ckwarn(WARN_UTF8) ? 0u : DECODE_ALLOW_ANY);
    if (length == UTF8_MALFORMED || length == 0) return std::nullopt;
    position = std::min(position + length, end);
    return code;
}

bool S_utf8_run_to_bytes(const char*& position, const char* end, std::span<char> bytes, const pack_cursor& item) {
    if (!skip_characters(position, end, bytes.size())) return false;
    bool wrapped = false;
    for (char& byte : bytes) {
        const char* character = position;
        position = std::min(position + utf8_skip(position), end);
        UV code = decode_character(character, end).value_or(0);
        wrapped |= code > UINT8_MAX;
        byte = static_cast<char>(code);
    }
    if (wrapped) {
        Vesk_ck_warner(item.has(PackFlag::PACKING) ? WARN_PACK : WARN_UNPACK,
                       "Character(s) in '%c' format wrapped in %s", item.letter(), S_pack_action_name(item));
    }
    return true;
}
