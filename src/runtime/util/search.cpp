// Searching for one byte string in another, and comparing without regard to case.
#include <algorithm>
#include <cstring>

#include "runtime/internal.h"

// Finds one byte string in another and compares bytes without regard to case. Vesk_fbm_compile
// prepares a needle once, attaching a skip table and noting its rarest byte. Vesk_fbm_instr uses
// the table through find_whole, while Vesk_screaminstr follows the rarest byte through the tables
// of a studied string. A needle compiled with FBM_TAIL ends in an added newline, and both searches
// can also match it without that newline at the end of the text.
static constexpr size_t SKIP_TABLE_SIZE = 256;
// A skip is stored in one byte, so longer needles still move by at most 255.
static constexpr size_t LONGEST_SKIP = 255;
static constexpr size_t SHORTEST_WITH_TABLE = 3;
static constexpr IV INITIAL_USEFULNESS = 100;

static bool has_tail(const SV* little) { return little->has_all(SvFlag::VALID | SvFlag::TAIL); }
static char* writable(const char* position) { return const_cast<char*>(position); }

// Copies up to the first delimiter that has no backslash before it and returns where it stopped.
// With ':' as delimiter, `a\:b:c` gives `a:b` and a length of 3. The length also counts bytes for
// which there was no room, so a caller can detect truncation by comparing it with the size of the
// buffer.
char* Vesk_delimcpy(char* to, const char* to_end, const char* from, const char* from_end, int delimiter, I32* length) {
    *length = 0;
    auto put = [&](char c) {
        if (to < to_end) *to++ = c;
        ++*length;
    };
    for (; from < from_end; from++) {
        // A backslash and the character after it are consumed together, so in `\\:` the second
        // backslash does not escape the delimiter. A backslash that ends the input has nothing to
        // escape.
        if (*from == '\\' && from + 1 < from_end) {
            if (*++from != static_cast<char>(delimiter)) put('\\');
        } else if (*from == static_cast<char>(delimiter)) {
            break;
        }
        put(*from);
    }
    // The closing null is written only if there is room left for it.
    if (to < to_end) *to = '\0';
    return writable(from);
}

char* Vesk_instr(const char* text, const char* needle) { return writable(needle ? strstr(text, needle) : text); }

char* Vesk_ninstr(const char* text, const char* text_end, const char* needle, const char* needle_end) {
    // An empty needle is found at the start of the text; Vesk_rninstr finds it at the end.
    if (needle >= needle_end) return writable(text);
    if (text_end - text < needle_end - needle) return nullptr;
    return static_cast<char*>(memmem(text, text_end - text, needle, needle_end - needle));
}

// From the end backwards: the needle's first byte is looked for at the C library's speed, and the rest is compared
// only where that is found.
char* Vesk_rninstr(const char* text, const char* text_end, const char* needle, const char* needle_end) {
    if (needle >= needle_end) return writable(text_end);
    size_t length = needle_end - needle;
    if (text_end < text || static_cast<size_t>(text_end - text) < length) return nullptr;
    // `limit` is one past the last place where the needle could start. For "ab" in "abab" it
    // begins at 4 - 2 + 1 = 3, and the first 'a' found backwards is at 2. After a mismatch it
    // drops to the rejected place, which is thereby excluded.
    for (const char* limit = text_end - length + 1; limit > text;) {
        auto* found = static_cast<const char*>(memrchr(text, *needle, limit - text));
        if (!found) return nullptr;
        if (memcmp(found + 1, needle + 1, length - 1) == 0) return writable(found);
        limit = found;
    }
    return nullptr;
}

// For each byte, how far its last occurrence lies from the end.
static U8* new_skip_table(std::string_view text) {
    size_t reach = std::min(text.size(), LONGEST_SKIP);
    U8* table = allocate<U8>(SKIP_TABLE_SIZE);
    memset(table, reach, SKIP_TABLE_SIZE);
    // The distance falls towards 0, so a later occurrence overwrites an earlier one. "abab" gives
    // 1 for 'a', 0 for 'b' and 4 for every other byte.
    for (size_t distance = reach; distance-- > 0;) table[static_cast<U8>(text[text.size() - 1 - distance])] = distance;
    return table;
}

static void append_tail(SV* sv) {
    sv->append("\n");
    MAGIC* positions = sv->is_utf8() ? find_magic(sv, MAGIC_UTF8) : nullptr;
    // The newline is one character as well as one byte, so a length that is already known just
    // grows by one.
    if (positions && positions->MG_LEN >= 0) positions->MG_LEN++;
}

void Vesk_fbm_compile(SV* sv, U32 flags) {
    // A needle that is already compiled is left alone, so the newline is not appended twice.
    if (sv->has(SvFlag::ROK | SvFlag::SCREAM | SvFlag::VALID) || sv->type() > SvType::PVMG) return;
    if (!sv->has(SvFlag::POK) || sv->is_shared_key()) sv->force_string();
    if (flags & FBM_TAIL) append_tail(sv);
    if (!sv->cur()) return;

    MAGIC* mg = Vesk_sv_magicext(sv, nullptr, MAGIC_BM, builtin_vtable(MagicVtable::regexp), nullptr, 0);
    sv->clear_flags(SvFlag::INTEGER | SvFlag::NUMBER | SvFlag::TAIL);
    sv->set_flags(flags & FBM_TAIL ? SvFlag::VALID | SvFlag::TAIL : SvFlag::VALID);

    std::string_view text = sv->pv_view();
    // Shorter needles get the magic but no table, which is why find_whole tests MG_PTR as well.
    if (text.size() >= SHORTEST_WITH_TABLE) {
        mg->MG_PTR = as_chars(new_skip_table(text));
        mg->MG_LEN = SKIP_TABLE_SIZE;
    }
    // Among equally rare bytes the first is taken.
    auto rarest = std::ranges::min_element(text, {}, [](U8 byte) { return VK_freq[byte]; });
    fbm_hints_of(sv) = {INITIAL_USEFULNESS, static_cast<U32>(rarest - text.begin()), static_cast<U8>(*rarest)};
}

// `aligned` is the place in the text under the needle's last byte. For "abc" in "xxabc" it starts
// at 2, where 'a' has a skip of 2; at 4 the 'c' has a skip of 0, and the match starts at 4 - 2 =
// 2. The needle must not be empty.
static const char* boyer_moore(std::string_view text, std::string_view needle, const U8* skips) {
    size_t last = needle.size() - 1;
    for (size_t aligned = last; aligned < text.size();) {
        U8 skip = skips[static_cast<U8>(text[aligned])];
        const char* start = text.data() + aligned - last;
        // A skip of 0 means that the last byte matches already, so only the bytes before it are
        // compared.
        if (!skip && *start == needle[0] && !memcmp(start, needle.data(), last)) return start;
        // After a failed comparison the skip is 0, and without the minimum of 1 the loop would not
        // advance.
        aligned += std::max<U8>(skip, 1);
    }
    return nullptr;
}

// A needle of a few bytes: its first byte is looked for at the C library's speed, and the rest is compared only where
// that is found. For so short a needle this costs less than the general search takes to start, and stays linear.
static const char* find_short(std::string_view text, std::string_view needle) {
    if (text.size() < needle.size()) return nullptr;
    const char* last = text.end() - needle.size();
    for (const char* at = text.data(); at <= last; at++) {
        // Only places where the whole needle still fits are searched, so the comparison below
        // stays inside the text.
        at = static_cast<const char*>(memchr(at, needle[0], last - at + 1));
        if (!at) return nullptr;
        if (!memcmp(at + 1, needle.data() + 1, needle.size() - 1)) return at;
    }
    return nullptr;
}

static const char* find_whole(std::string_view text, std::string_view needle, const SV* little) {
    constexpr size_t SHORT_NEEDLE = 4;
    if (needle.size() == 1) return static_cast<const char*>(memchr(text.data(), needle[0], text.size()));
    const MAGIC* mg = little->has(SvFlag::VALID) ? find_magic(little, MAGIC_BM) : nullptr;
    if (mg && mg->MG_PTR) return boyer_moore(text, needle, mg->payload<U8>());
    if (!needle.empty() && needle.size() <= SHORT_NEEDLE) return find_short(text, needle);
    return Vesk_ninstr(text.begin(), text.end(), needle.begin(), needle.end());
}

static const char* find_at_end(std::string_view text, std::string_view needle) {
    return text.ends_with(needle) ? text.end() - needle.size() : nullptr;
}

static std::string_view without_tail(std::string_view needle) { return needle.substr(0, needle.size() - 1); }

char* Vesk_fbm_instr(const char* big, const char* big_end, SV* little, U32 flags) {
    if (big_end < big) return nullptr;
    std::string_view text(big, big_end);
    std::string_view needle = little->text(CONV_NONE);
    if (!has_tail(little)) return writable(find_whole(text, needle, little));

    // Without FBM_MULTILINE the needle counts only at the end of the text: "foo\n" is found in "a
    // foo\n" and, by the next line, in "a foo", but not in "foo\nbar".
    const char* found = flags & FBM_MULTILINE ? find_whole(text, needle, little) : find_at_end(text, needle);
    return writable(found ? found : find_at_end(text, without_tail(needle)));
}

namespace {

// The tables of a studied string: where each byte first occurs, and where the byte at each position occurs next.
class StudyTables {
public:
    static constexpr U32 END = UV_MAX;
    static constexpr size_t BYTE_VALUES = 256;  // the first table has an entry for each

    explicit StudyTables(const MAGIC* mg) : entries_(mg ? mg->MG_PTR : nullptr), size_(mg ? mg->MG_PRIVATE : 0) {
        // A string without study magic has size 0 and so stops here, before the null pointer is
        // read.
        if (size_ != 1 && size_ != 2 && size_ != 4) Vesk_croak("panic: unknown study size %u", size_);
    }
    U32 first(U8 byte) const { return entry(byte); }
    // The second table follows the 256 entries of the first: with entries of 2 bytes, next(3)
    // reads at byte 518.
    U32 next(U32 position) const { return entry(BYTE_VALUES + position); }

private:
    U32 entry(size_t index) const {
        U32 value = 0;
        memcpy(&value, entries_ + index * size_, size_);
        // The end mark is all ones in the width of the entries, so 0xFF in a table of single bytes
        // is widened to END.
        return value == END >> (32 - 8 * size_) ? END : value;
    }

    const char* entries_;
    U32 size_;
};

}  // namespace

// A `*position` of -1 starts from the first occurrence of the rarest byte; any other value
// continues after that occurrence. On success it is set to where that byte was matched, not to
// where the needle starts. `last` asks for the last match instead of the first.
char* Vesk_screaminstr(SV* big, SV* little, I32 start_shift, I32 end_shift, I32* position, I32 last) {
    StudyTables tables(find_magic(big, MAGIC_STUDY));
    std::string_view text = big->pv_view(), needle = little->pv_view();
    U32 previous = fbm_hints_of(little).PREVIOUS;
    U8 rare = fbm_hints_of(little).RARE;
    auto tail_match = [&] {
        return has_tail(little) && end_shift <= 0 ? writable(find_at_end(text, without_tail(needle))) : nullptr;
    };

    // The candidates are the occurrences of the rarest byte from `begin` up to `stop`.
    I64 begin = I64{start_shift} + previous;
    // With 10 bytes of text, a needle of 3, `previous` 1 and no end shift, this is 1 + 10 - 3 + 1
    // = 9. The last candidate is then 8, for a needle starting at 7.
    I64 stop = I64{previous} + text.size() - needle.size() - end_shift + 1;
    U32 at = *position == -1 ? tables.first(rare) : tables.next(*position);
    if (at != StudyTables::END && begin > stop) return nullptr;
    while (at != StudyTables::END && at < std::max<I64>(begin, previous)) at = tables.next(at);
    // With no candidate left, a match is still possible only if the rarest byte is the final
    // newline, which the tail match does without.
    if (at == StudyTables::END) return rare == '\n' && previous == needle.size() - 1 ? tail_match() : nullptr;

    const char* found = nullptr;
    for (; at != StudyTables::END && at < stop && (last || !found); at = tables.next(at)) {
        if (!text.substr(at - previous).starts_with(needle)) continue;
        *position = at;
        found = text.data() + at - previous;
    }
    return found ? writable(found) : tail_match();
}

// A length of zero or less counts as equal. Only the right byte goes through the table, so the
// table has to lead from either case to the other.
static bool equal_under_fold(const char* a, const char* b, I32 length, const U8* fold) {
    return length <= 0 || std::equal(as_bytes(a), as_bytes(a) + length, as_bytes(b),
                                     [fold](U8 left, U8 right) { return left == right || left == fold[right]; });
}

I32 Vesk_foldEQ(const char* a, const char* b, I32 length) { return equal_under_fold(a, b, length, VK_fold); }
I32 Vesk_foldEQ_latin1(const char* a, const char* b, I32 length) {
    return equal_under_fold(a, b, length, VK_fold_latin1);
}
I32 Vesk_foldEQ_locale(const char* a, const char* b, I32 length) {
    return equal_under_fold(a, b, length, VK_fold_locale);
}
