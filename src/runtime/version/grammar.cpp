// The two grammars of version numbers: the lax one of version objects, and the strict one of `package NAME VERSION`.
#include "runtime/internal.h"

// Scans a version number without converting it, and reports the first breach of the chosen
// grammar. Vesk_prescan_version sets up a scanner, whose methods advance one shared cursor and
// hand an error text straight up to the caller. Text starts as dotted if it has a leading 'v' or
// the caller says so, otherwise as decimal; a lax decimal that turns out to have a second point is
// scanned again as dotted.
static constexpr char THREE_PARTS[] = "Invalid version format (dotted-decimal versions require at least three parts)";
static constexpr char LEADING_ZERO[] = "Invalid version format (no leading zeros)";
static constexpr char NO_UNDERSCORES[] = "Invalid version format (no underscores)";
static constexpr char MULTIPLE_UNDERSCORES[] = "Invalid version format (multiple underscores)";
static constexpr char MISPLACED_UNDERSCORE[] = "Invalid version format (misplaced underscore)";
static constexpr char UNDERSCORE_BEFORE_POINT[] = "Invalid version format (underscores before decimal)";
static constexpr char NON_NUMERIC[] = "Invalid version format (non-numeric data)";

namespace {

// Each step returns the error that it met, or null.
struct VersionScanner {
    using Error = const char*;

    const char* start;
    bool strict;
    // Starts as the caller's wish and ends as the finding.
    bool dotted;
    // Initialised from start, which therefore has to be declared before it.
    const char* at = start;
    int points = 0;
    bool alpha = false;

    // Besides the end of the text, the characters that can follow a version in a package statement
    // end it.
    bool at_end() const { return !*at || *at == ';' || *at == '{' || *at == '}'; }
    // A lone "0" passes; "01" fails, in strict mode.
    bool has_leading_zero() const { return strict && at[0] == '0' && is_digit(at[1]); }

    int skip_digits() {
        int count = 0;
        for (; is_digit(*at); at++) count++;
        return count;
    }

    bool take_point() {
        if (*at != '.') return false;
        at++;
        points++;
        return true;
    }

    Error take_underscore() {
        if (strict) return NO_UNDERSCORES;
        if (alpha) return MULTIPLE_UNDERSCORES;
        alpha = true;
        at++;
        return nullptr;
    }

    // Expects the cursor after any 'v'. In "1.2.3" the loop counts the components 2 and 3, which
    // meets the strict minimum of two; "v1.2" has one and passes in lax mode only.
    Error dotted_form() {
        dotted = true;
        if (has_leading_zero()) return LEADING_ZERO;
        skip_digits();
        int later_components = 0;
        for (bool more = take_point(); more && is_digit(*at); later_components++) {
            // The digits must be skipped in both modes, so the call stands before the strict test;
            // the other way round, a lax scan would not advance.
            if (skip_digits() > COMPONENT_DIGITS && strict)
                return "Invalid version format (maximum 3 digits between decimals)";
            // After an underscore `more` stays true, so the digits behind it are read as a further
            // component: "v1.2_3" has 2 and 3. A point after that is an error.
            if (*at == '_') {
                if (Error error = take_underscore()) return error;
            } else if (*at == '.' && alpha) {
                return UNDERSCORE_BEFORE_POINT;
            } else {
                more = take_point();
            }
        }
        return strict && later_components < 2 ? THREE_PARTS : nullptr;
    }

    // Runs just after the first point. Lax mode accepts "1." with nothing behind it.
    Error fraction() {
        if (!is_digit(*at))
            return !strict && (at_end() || is_space(*at)) ? nullptr
                                                          : "Invalid version format (fractional part required)";
        for (skip_digits(); *at == '_'; skip_digits()) {
            if (Error error = take_underscore()) return error;
            if (!is_digit(*at)) return MISPLACED_UNDERSCORE;
        }
        if (*at != '.') return nullptr;
        // This check also ensures that the second scan starts with alpha unset; otherwise its
        // first underscore would count as a repeat.
        if (alpha) return UNDERSCORE_BEFORE_POINT;
        if (strict) return "Invalid version format (dotted-decimal versions must begin with 'v')";
        // A second point shows that the number was dotted after all, as in "1.2.3", so the scan
        // restarts at the first character.
        at = start;
        return dotted_form();
    }

    Error decimal_form() {
        if (strict && *at == '.') return "Invalid version format (0 before decimal required)";
        if (has_leading_zero()) return LEADING_ZERO;
        if (*at == '-') return "Invalid version format (negative version number)";
        bool has_digits = skip_digits();
        if (take_point()) return fraction();
        // Whole numbers such as "5" end here, and so does empty text, which has no digits and is
        // an error.
        if (at_end() || is_space(*at)) return has_digits ? nullptr : "Invalid version format (version required)";
        if (!has_digits || *at != '_') return NON_NUMERIC;
        if (strict) return NO_UNDERSCORES;
        return is_digit(at[1]) ? "Invalid version format (alpha without decimal)" : MISPLACED_UNDERSCORE;
    }

    Error either_form() {
        // The wish for dotted form decides for text such as "1.2", which would otherwise be read
        // as decimal.
        if (dotted && is_digit(*at)) return dotted_form();
        if (*at != 'v') return decimal_form();
        return is_digit(*++at) ? dotted_form() : THREE_PARTS;
    }

    Error version() {
        if (Error error = either_form()) return error;
        while (is_space(*at)) at++;
        return is_digit(*at) || at_end() ? nullptr : NON_NUMERIC;
    }
};

}  // namespace

// On success returns the position after the number and any blanks. On failure returns the start of
// the text and leaves every output but the error untouched; the error is not cleared on success,
// so callers that test it must set it to null beforehand.
const char* Vesk_prescan_version(const char* text, bool strict, const char** error, bool* qv, int* decimal_points,
                                 int* width, bool* alpha) {
    VersionScanner scanner{text, strict, qv && *qv};
    if (const char* problem = scanner.version()) {
        if (error) *error = problem;
        return text;
    }
    if (qv) *qv = scanner.dotted;
    if (decimal_points) *decimal_points = scanner.points;
    if (width) *width = COMPONENT_DIGITS;
    if (alpha) *alpha = scanner.alpha;
    return scanner.at;
}
