// The shared constant tables and message texts. Each table is spelled out, at compile time, from the rule it follows.
#include <bit>
#include <string_view>

#include "runtime/byte_table.h"
#include "vesk/vesk.h"

// Builds the lookup tables the runtime indexes by byte, along with its message formats and signal
// lists. Small constexpr functions state a rule for one byte, and BYTE_TABLE turns such a rule
// into the 256 initializers of an exported array, so a table is changed by changing its rule. The
// case rules stack on one another, from the letter tests up to folding. The frequency ranks are
// worked out as a whole array first, because a rank depends on the other bytes.
const char VK_warn_uninit[] = "Use of uninitialized value%s%s%s";
// %-p takes a pointer to a scalar, as in the Vesk_croak calls of builtins.cpp, where
// VK_warn_uninit takes a C string. Such texts need the runtime's own formatter; plain printf would
// show an address.
const char VK_warn_uninit_sv[] = "Use of uninitialized value%-p%s%s";
const char VK_warn_nosemi[] = "Semicolon seems to be missing";
const char VK_warn_reserved[] = "Unquoted string \"%s\" may clash with future reserved word";
const char VK_warn_nl[] = "Unsuccessful %s on filename containing newline";
const char VK_no_wrongref[] = "Can't use %s ref as %s ref";
const char VK_no_symref[] = "Can't use string (\"%.32s\") as %s ref while \"strict refs\" in use";
// Takes three arguments against the two of VK_no_symref: the extra %s follows the closing quote.
const char VK_no_symref_sv[] = "Can't use string (\"%-32p\"%s) as %s ref while \"strict refs\" in use";
const char VK_no_usym[] = "Can't use an undefined value as %s reference";
const char VK_no_aelem[] = "Modification of non-creatable array value attempted, subscript %d";
const char VK_no_helem_sv[] = "Modification of non-creatable hash value attempted, subscript \"%-p\"";
const char VK_no_modify[] = "Modification of a read-only value attempted";
const char VK_no_mem[] = "Out of memory!\n";
const char VK_no_security[] = "Insecure dependency in %s%s";
const char VK_no_sock_func[] = "Unsupported socket function \"%s\" called";
const char VK_no_dir_func[] = "Unsupported directory function \"%s\" called";
const char VK_no_func[] = "The %s function is unimplemented";
const char VK_no_myglob[] = "\"%s\" variable %s can't be in a package";
const char VK_no_localize_ref[] = "Can't localize through a reference";
const char VK_memory_wrap[] = "panic: memory wrap";

const char VK_Yes[] = "1";
const char VK_No[] = "";
// Lowercase digits fill places 0 to 15 and uppercase ones 16 to 31, so eleven is b at place 11 and
// B at place 27.
const char VK_hexdigit[] = "0123456789abcdef0123456789ABCDEF";
// Places 1 to 63 hold the character 32 above the place, and place 0 holds a backquote instead of a
// space. The size counts the closing NUL. uudecoded() is the inverse: ! stands at place 1 and
// decodes to 1.
const char VK_uuemap[65] = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";

// A NUL byte is in no list written as a plain literal, as the view ends before the terminator. The
// cast lets bytes from 0x80 up match the hex escapes where char is signed.
static constexpr bool among(int byte, std::string_view members) {
    return members.find(static_cast<char>(byte)) != members.npos;
}

// The Latin-1 letters whose other case lies at the same distance as in ASCII.
static constexpr int CASE_DISTANCE = 'a' - 'A';
static constexpr bool is_accented_upper(int byte) { return between(byte, 0xC0, 0xDE) && byte != 0xD7; }
// Gives 0xE0 to 0xFE without the division sign 0xF7, which drops out because 0xF7 - 0x20 is the
// excluded 0xD7.
static constexpr bool is_accented_lower(int byte) { return is_accented_upper(byte - CASE_DISTANCE); }

static constexpr U32 ascii_classes(int c) {
    using namespace CharClass;
    bool alnum = is_alpha(c) || is_digit(c);
    bool graph = between(c, '!', '~');
    U32 classes = 0;
    if (alnum) classes |= ALNUM | ALNUM_L1;
    if (is_alpha(c)) classes |= ALPHA | ALPHA_L1;
    if (is_blank(c)) classes |= BLANK | BLANK_L1;
    if (alnum || among(c, " ()-:_")) classes |= CHARNAME;
    if (c < ' ' || c == 0x7F) classes |= CNTRL | CNTRL_L1;
    if (is_digit(c)) classes |= DIGIT;
    if (graph) classes |= GRAPH | GRAPH_L1;
    if (is_alpha(c) || c == '_') classes |= IDFIRST | IDFIRST_L1;
    if (is_lower(c)) classes |= LOWER | LOWER_L1;
    if (is_octal(c)) classes |= OCTAL;
    if (graph || c == ' ') classes |= PRINT | PRINT_L1;
    if (among(c, " \t\n\v\f\r")) classes |= POSIX_SPACE | POSIX_SPACE_L1;
    if (graph && !alnum) classes |= PUNCT | PUNCT_L1;
    if (among(c, " \t\n\f\r")) classes |= SPACE | SPACE_L1;
    if (is_upper(c)) classes |= UPPER | UPPER_L1;
    if (among(c, "0123456789ABCDEFabcdef")) classes |= XDIGIT;
    // Letters that also fold with characters beyond Latin-1, such as K with U+212A and S with
    // U+017F.
    if (among(c, "AFHIJKLNSTWYafhijklnstwy")) classes |= WIDE_FOLD;
    return classes | (alnum || c == '_' ? WORD | WORD_L1 : QUOTEMETA);
}

// Sets _L1 classes plus CHARNAME, WIDE_FOLD and QUOTEMETA, so a byte above 0x7F never counts as
// plain ALPHA or SPACE. 0xE9 gets PRINT_L1, GRAPH_L1, LOWER_L1, CHARNAME and the four classes
// shared by all letters here.
static constexpr U32 latin1_classes(int c) {
    using namespace CharClass;
    constexpr int NEXT_LINE = 0x85, NO_BREAK_SPACE = 0xA0;
    // These five are lowercase although no uppercase partner lies 32 below them.
    bool lower = is_accented_lower(c) || among(c, "\xAA\xB5\xBA\xDF\xFF");
    U32 classes = c < NO_BREAK_SPACE ? CNTRL_L1 : PRINT_L1;
    if (lower) classes |= LOWER_L1;
    if (is_accented_upper(c)) classes |= UPPER_L1;
    if (lower || is_accented_upper(c)) classes |= ALNUM_L1 | ALPHA_L1 | IDFIRST_L1 | WORD_L1 | CHARNAME;
    if (c == NO_BREAK_SPACE) classes |= BLANK_L1 | CHARNAME;
    if (c > NO_BREAK_SPACE) classes |= GRAPH_L1;
    if (c == NEXT_LINE || c == NO_BREAK_SPACE) classes |= POSIX_SPACE_L1 | SPACE_L1;
    if (among(c, "\xA1\xA7\xAB\xB6\xB7\xBB\xBF")) classes |= PUNCT_L1;
    if (among(c, "\xB5\xC5\xDF\xE5\xFF")) classes |= WIDE_FOLD;
    if (c <= 0xA7 || among(c, "\xA9\xAB\xAC\xAD\xAE\xB0\xB1\xB6\xBB\xBF\xD7\xF7")) classes |= QUOTEMETA;
    return classes;
}

static constexpr U32 classes_of(int c) { return is_ascii(c) ? ascii_classes(c) : latin1_classes(c); }

static constexpr U8 sequence_length(U8 first) {
    // 0xFF has eight leading ones, so it is taken out first. Bytes below 0xC0, continuation bytes
    // included, count as 1, which keeps a scan moving. 0xE2 is 11100010 and gives 3.
    return first == 0xFF ? UTF8_MAX_BYTES : first < 0xC0 ? 1 : std::countl_one(first);
}

static constexpr U8 uudecoded(int c) { return between(c, '!', '_') ? c - ' ' : 0; }
static constexpr U8 one_bits(U8 byte) { return std::popcount(byte); }

static constexpr U8 latin1_lower(int c) { return is_upper(c) || is_accented_upper(c) ? c + CASE_DISTANCE : c; }
static constexpr U8 latin1_upper(int c) { return is_lower(c) || is_accented_lower(c) ? c - CASE_DISTANCE : c; }
// Swaps case: A gives a, and a gives A. A byte without a partner, such as 0xDF, stays itself.
static constexpr U8 latin1_fold(int c) { return latin1_lower(c) != c ? latin1_lower(c) : latin1_upper(c); }
static constexpr U8 ascii_fold(int c) { return is_ascii(c) ? latin1_fold(c) : c; }
// 0xFF marks a byte whose uppercase is no single Latin-1 character. latin1_upper already leaves
// 0xFF unchanged, so the mark stands at three places: 0xB5, 0xDF and 0xFF.
static constexpr U8 marked_upper(int c) { return among(c, "\xB5\xDF") ? 0xFF : latin1_upper(c); }

// The rarest bytes and the commonest are ranked by hand; all others lie between them, the high ones lowest.
static constexpr std::string_view RAREST{"\0\1\v", 3};
static constexpr std::string_view COMMONEST_FIRST =
    "etianosrlhdc\nupmf.g,ybw_$v-()\t=;k\"'/01:xTSEAICRN2LOPD>M{}F*#BUH354W<G[]\\8697j+qzVY@%&K!?|XJQZ~^`\r";

// The three rare bytes take ranks 1 to 3, the 97 common ones 255 down to 159, and the other 155
// bytes 4 to 158, starting from 0xFF. The runs meet without overlapping, and still do when a byte
// joins or leaves a list, as long as no byte is listed twice.
static constexpr std::array<U8, 256> FREQUENCY_RANKS = [] {
    std::array<U8, 256> ranks{};
    U8 rank = 0;
    for (U8 byte : RAREST) ranks[byte] = ++rank;
    // Space shares 255 with e, because top is lowered after its value has been used.
    U8 top = ranks[' '] = 255;
    for (U8 byte : COMMONEST_FIRST) ranks[byte] = top--;
    for (int byte = 255; byte >= 0; byte--) {
        // Zero means not ranked yet, which is why the ranks start at 1.
        if (!ranks[byte]) ranks[byte] = ++rank;
    }
    return ranks;
}();

static constexpr U8 frequency_rank(int c) { return FREQUENCY_RANKS[c]; }

constinit const U32 VK_charclass[256] = {BYTE_TABLE(classes_of)};
constinit const U8 VK_utf8skip[256] = {BYTE_TABLE(sequence_length)};
constinit const U8 VK_uudmap[256] = {BYTE_TABLE(uudecoded)};
constinit const U8 VK_bitcount[256] = {BYTE_TABLE(one_bits)};
constinit const U8 VK_fold[256] = {BYTE_TABLE(ascii_fold)};
constinit const U8 VK_fold_latin1[256] = {BYTE_TABLE(latin1_fold)};
// Starts with the ASCII pairs but, unlike its neighbours, is not const, so it can be refilled at
// run time.
constinit U8 VK_fold_locale[256] = {BYTE_TABLE(ascii_fold)};
constinit const U8 VK_latin1_lc[256] = {BYTE_TABLE(latin1_lower)};
constinit const U8 VK_mod_latin1_uc[256] = {BYTE_TABLE(marked_upper)};
constinit const U8 VK_freq[256] = {BYTE_TABLE(frequency_rank)};

constinit const std::array<const char*, SIGNAL_NAME_COUNT + 1> VK_sig_name = host::signal_names();
constinit const std::array<int, SIGNAL_NAME_COUNT + 1> VK_sig_num = host::signal_numbers();

// clang-format off
//                                      NULL BIND IV NV PV PVIV PVNV PVMG REGEXP PVGV PVLV PVAV PVHV PVCV PVFM PVIO
const bool VK_valid_types_IVX[16]    = {0,   0,   1, 0, 0, 1,   1,   1,   0,     1,   1,   0,   0,   0,   0,   0};
// The subscript is the type number in the column order of the heading, so a new or moved type
// changes all six tables alike.
const bool VK_valid_types_NVX[16]    = {0,   0,   0, 1, 0, 0,   1,   1,   0,     1,   1,   0,   0,   0,   0,   0};
const bool VK_valid_types_PVX[16]    = {0,   0,   0, 0, 1, 1,   1,   1,   1,     1,   1,   0,   0,   1,   1,   1};
const bool VK_valid_types_RV[16]     = {0,   0,   1, 0, 1, 1,   1,   1,   1,     1,   1,   0,   0,   0,   0,   1};
// Allows REGEXP, PVFM and PVIO on top of the types in VK_valid_types_IVX.
const bool VK_valid_types_IV_set[16] = {0,   0,   1, 0, 0, 1,   1,   1,   1,     1,   1,   0,   0,   0,   1,   1};
const bool VK_valid_types_NV_set[16] = {0,   0,   0, 1, 0, 0,   1,   1,   1,     1,   1,   0,   0,   0,   0,   0};
// clang-format on
